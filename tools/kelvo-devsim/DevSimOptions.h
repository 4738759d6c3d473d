// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of kelvo-devsim.
#pragma once

#include "fakedevice/FakeDevice.h"

#include <chrono>
#include <string>
#include <vector>

struct TDevSimOptions {
    TDeviceOptions Device;
    std::string Output;  // where finished images go; "{n}" becomes the upload's number
    int Uploads = 0;     // exit after this many finished uploads; 0: serve until interrupted
    bool Quiet = false;
    bool Timestamps = false;  // each datagram's line begins with its arrival time
    bool Help = false;
    bool Version = false;
};

// Reads the arguments after the program name. Throws KelvoTool::EUsage with
// a message for the user on a wrong command line.
TDevSimOptions ParseDevSimOptions(const std::vector<std::string>& Args);

// The --help text.
std::string DevSimHelp();

// The output file name of an upload: every "{n}" replaced by its number.
std::string ImagePath(const std::string& Pattern, int Upload);

// A time as seconds and nanoseconds since 1970-01-01 UTC, such as
// "1765807900.123456789": how a datagram's line gives its arrival time.
std::string ArrivalStamp(std::chrono::system_clock::time_point Time);
