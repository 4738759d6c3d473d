// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-upload: uploads one firmware package to many devices at once, on the
// loader's own upload engine.
#include "tools/kelvo-pkg/PkgText.h"
#include "tools/kelvo-upload/DeviceList.h"
#include "tools/ToolText.h"
#include "tools/kelvo-upload/Fleet.h"
#include "tools/kelvo-upload/Password.h"
#include "tools/kelvo-upload/Report.h"
#include "tools/kelvo-upload/StopSignals.h"
#include "tools/kelvo-upload/UploadOptions.h"
#include "upload/PackageFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sys/resource.h>
#include <unistd.h>

using namespace KelvoUpload;

namespace {

constexpr std::chrono::milliseconds RedrawInterval{100};
constexpr std::chrono::milliseconds QuietInterval{1000};

// A message for the terminal: no byte of a file name or list line can move
// the cursor.
void Complain(const std::string& Text)
{
    std::fprintf(stderr, "kelvo-upload: %s\n", KelvoPkg::ForTerminal(KelvoPkg::FromUtf8(Text)).c_str());
}

std::vector<TDeviceArg> AllDevices(const TUploadOptions& Options)
{
    std::vector<TDeviceArg> devices;
    std::vector<std::string> files = Options.DeviceFiles;
    for (const TDeviceArg& device : Options.Devices) {
        if (device.Text == "-")
            files.push_back("-");  // a device list on standard input
        else
            devices.push_back(device);
    }
    for (const std::string& file : files) {
        std::vector<TDeviceArg> listed;
        if (file == "-") {
            listed = ReadDeviceList(std::cin, "standard input");
        } else {
            std::ifstream in(file);
            if (!in)
                throw EUsage("cannot read the device list '" + file + "': " + std::strerror(errno));
            listed = ReadDeviceList(in, "'" + file + "'");
        }
        devices.insert(devices.end(), listed.begin(), listed.end());
    }
    if (devices.empty())
        throw EUsage("the device lists name no device");
    return devices;
}

struct TPrepared {
    std::vector<std::string> Addresses;
    TFleetSettings Settings;
};

// Everything that can be refused before anything is sent. Throws EUsage.
TPrepared Prepare(const TUploadOptions& Options)
{
    TPrepared prepared;
    if (!IsPackageName(Options.Package))
        throw EUsage("'" + Options.Package + "' is no package: the package comes first and its name ends in .upg");
    prepared.Addresses = CheckDevices(AllDevices(Options));
    prepared.Settings.Wait = Options.Wait;
    prepared.Settings.Retries = Options.Retries;
    prepared.Settings.Parallel =
        Options.Parallel.value_or(std::min<int>(static_cast<int>(prepared.Addresses.size()), ParallelLimit));
    return prepared;
}

int StoppedStatus() { return ExitSignalBase + StopSignal().load(); }

// Each run holds a socket and two descriptors of its image: ask for the
// hard limit of descriptors when the soft one is short of that.
void RaiseDescriptorLimit(int Parallel)
{
    constexpr rlim_t PerRun = 3, Spare = 64;
    rlimit limit{};
    const rlim_t needed = static_cast<rlim_t>(Parallel) * PerRun + Spare;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < needed) {
        limit.rlim_cur = std::min(needed, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int Upload(TPrepared& Prepared, const TPackageImage& Image, bool Json)
{
    TJsonReport json(stdout);
    TTerminalReport terminal(stdout);
    TFleetObserver& observer = Json ? static_cast<TFleetObserver&>(json) : terminal;
    TFleet fleet(Prepared.Addresses, Image, Prepared.Settings, observer, StopSignal(), StopWakeFd());
    if (Json)
        fleet.Run(nullptr, QuietInterval);
    else
        fleet.Run([&] { terminal.Draw(fleet); }, RedrawInterval);

    const std::vector<TDeviceView> results = fleet.Results();
    const TTally tally = Tally(results);
    const int status = StopSignal().load() != 0 ? StoppedStatus() : tally.Failed > 0 ? ExitFailed : ExitDone;
    if (Json)
        json.Finish(results, status);
    else
        terminal.Finish(fleet, results, status);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    TUploadOptions options;
    TPrepared prepared;
    try {
        options = ParseUploadArgs(std::vector<std::string>(argv + 1, argv + argc));
        if (options.Help) {
            std::printf("%s\n%s", HelpText(), ToolText::BugReport);
            return ExitDone;
        }
        if (options.Version) {
            std::fputs(ToolText::Version("kelvo-upload").c_str(), stdout);
            return ExitDone;
        }
        prepared = Prepare(options);
    } catch (const EUsage& error) {
        Complain(error.Message());
        std::fputs(ToolText::TryHelp("kelvo-upload").c_str(), stderr);
        return ExitUsage;
    }
    if (!InstallStopSignals()) {
        Complain(std::string("cannot make the stop pipe: ") + std::strerror(errno));
        return ExitFailed;
    }

    TPackageImage image;
    std::string why;
    if (!image.Load(options.Package, why)) {
        Complain("cannot read the package '" + options.Package + "': " + why);
        return ExitFailed;
    }
    try {
        prepared.Settings.Password = TakePassword(options.PasswordFile);
    } catch (const EUsage& error) {
        Complain(error.Message());
        return ExitUsage;
    } catch (const EInterrupted&) {
        return StoppedStatus();
    }
    if (StopSignal().load() != 0)
        return StoppedStatus();

    RaiseDescriptorLimit(prepared.Settings.Parallel);
    const bool json = options.Json || isatty(STDOUT_FILENO) == 0;
    const int status = Upload(prepared, image, json);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        Complain(std::string("cannot write the report: ") + std::strerror(errno));
        return status == ExitDone ? ExitFailed : status;
    }
    return status;
}
