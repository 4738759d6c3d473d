// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-devsim: a fake device on a loopback address for trying the loader.
#include "text/Latin1.h"
#include "text/Terminal.h"
#include "tools/common/ExitStatus.h"
#include "tools/common/ToolMain.h"
#include "tools/common/ToolOptions.h"
#include "tools/common/ToolText.h"
#include "tools/kelvo-devsim/DevSimOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace {

// Writes the image's bytes over whatever the file held before. Success is judged once, at the end:
// a failed open or write leaves the stream in a failed state that the last line reads.
bool WriteImage(const std::string& path, const TDeviceImage& image)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.Bytes.data()), static_cast<std::streamsize>(image.Bytes.size()));
    // Closed by hand and before the result is read, because buffered bytes may reach the disk only
    // now, and a full disk may show only here. The destructor would close the file too late to
    // report it.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

// Parses the options, answers help or version, or else runs the device until enough uploads are
// finished. A wrong command line and a failure at work have separate try blocks, since they end
// with different exit statuses.
static int Main(int argc, char** argv)
{
    TDevSimOptions options;
    try {
        options = ParseDevSimOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const KelvoTool::EUsage& error) {
        // No byte of an argument can move the cursor.
        std::cerr << "kelvo-devsim: " << KelvoText::ForTerminal(KelvoText::FromUtf8(error.what())) << "\n"
                  << KelvoTool::TryHelp("kelvo-devsim");
        return KelvoTool::ExitUsage;
    }
    if (options.Help)
        return KelvoTool::Answer("kelvo-devsim", KelvoTool::HelpAnswer(DevSimHelp()));
    if (options.Version)
        return KelvoTool::Answer("kelvo-devsim", KelvoTool::VersionAnswer("kelvo-devsim"));
    // Line buffering makes each line appear at once even when the output goes to a pipe or a file.
    // It has to be set before anything is printed to stdout.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The program keeps nothing it does not need: a long session stays small.
    options.Device.KeepRecords = false;
    try {
        TFakeDevice device(options.Device);
        int finished = 0;
        bool writeFailed = false;
        // The callbacks capture locals of this block by reference, so they are of use only while
        // the block runs.
        device.OnDatagram = [&](const TDeviceDatagram& datagram) {
            if (options.Quiet)
                return;
            const std::string line = TFakeDevice::Describe(datagram);
            if (options.Timestamps)
                std::printf("%s %s\n", ArrivalStamp(datagram.Arrived).c_str(), line.c_str());
            else
                std::printf("%s\n", line.c_str());
        };
        // The upload is counted before its image is written, so a failed write still counts toward
        // --uploads. It does not stop the device either; it is remembered in writeFailed for the
        // exit status.
        device.OnImage = [&](const TDeviceImage& image) {
            ++finished;
            if (options.Output.empty())
                return;
            const std::string path = ImagePath(options.Output, image.Upload);
            if (WriteImage(path, image)) {
                if (!options.Quiet)
                    std::printf("upload %d: image of %zu bytes written to %s\n", image.Upload,
                                image.Bytes.size(), path.c_str());
            } else {
                std::fprintf(stderr, "kelvo-devsim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
                writeFailed = true;
            }
        };
        device.OnUploadEnd = [&](const TDeviceUploadEnd& end) {
            // An upload that the device's own fault ended has been served
            // as asked; one whose loader went away has not.
            if (end.AfterFault)
                ++finished;
            // --quiet hides the line but not the counting above it, so the loop below ends after
            // the same uploads either way.
            if (!options.Quiet)
                std::printf("%s\n", TFakeDevice::Describe(end).c_str());
        };
        std::printf("Fake device listening on %s port %u. Point the loader at %s.\n",
                    options.Device.Address.c_str(), TFakeDevice::Port, options.Device.Address.c_str());
        // The callbacks raise finished, and it is looked at again after each call. With --uploads
        // 2, one completed image and one upload ended by the device's own fault are enough. With 0
        // the loop has no end of its own.
        while (options.Uploads == 0 || finished < options.Uploads)
            device.ServeOne(std::chrono::milliseconds(1000));
        return writeFailed ? KelvoTool::ExitFailed : KelvoTool::ExitOk;
    } catch (const std::exception& error) {
        // Exceptions from setting up the device or from serving arrive here and end the program
        // with the status for failure, not the one for wrong usage.
        std::cerr << "kelvo-devsim: " << error.what() << "\n";
        return KelvoTool::ExitFailed;
    }
}

int main(int argc, char** argv) { return KelvoTool::RunMain("kelvo-devsim", Main, argc, argv); }
