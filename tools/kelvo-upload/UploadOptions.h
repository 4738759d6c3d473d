// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of kelvo-upload: one parse function from the arguments to
// the options, and the --help text.
#pragma once

#include "tools/common/ExitStatus.h"
#include "tools/common/ToolOptions.h"
#include "upload/Protocol.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace KelvoUploadTool {

// Exit statuses: 0 every device got the package (or was skipped); 1 some
// device did not, or the package could not be read; 2 a wrong command line,
// device list or password; 3 the package refused before anything was sent
// (its signature, the keys to check it, an unreadable package or an empty
// image); 128 + the signal's number after a stop.
using KelvoTool::ExitFailed;
using KelvoTool::ExitOk;
using KelvoTool::ExitRefused;
using KelvoTool::ExitSignalBase;
using KelvoTool::ExitUsage;

// Arguments that make no upload. The message says what is wrong.
using KelvoTool::EUsage;

// The most uploads that run at once (each holds one descriptor, its
// socket); fewer when the descriptor limit is lower.
constexpr int ParallelLimit = 4096;
// The most threads (event loops) that share the runs.
constexpr int ThreadsLimit = 1024;
// The most devices one invocation takes, from its arguments and lists.
constexpr std::size_t DeviceLimit = 100000;
constexpr int RetriesLimit = 100;
constexpr long long WaitLimitMs = 600000;
// The pause before a retry's password: a device keeps a failed upload for a
// while after its last block (the fake device 5.5 s) and ignores a new
// loader until then.
constexpr long long DefaultRetryDelayMs = 10000;
// The longest settle time after a reply that --settle takes.
constexpr long long SettleLimitMs = 1000;
constexpr int CanaryLimit = 1 << 20;
constexpr int MaxFailuresLimit = 1 << 20;

// How the report is written: a table for people, JSON lines for scripts.
enum class TReportFormat { Table, Json };

// A device address as given, and where it was given, for messages.
struct TDeviceArg {
    std::string Text;
    std::string Origin;  // "argument 3", "list.txt line 4", "standard input line 2"
};

struct TUploadOptions {
    bool Help = false;
    bool Version = false;
    std::optional<TReportFormat> Format;       // --format, or --json; default: by where stdout goes
    bool AllowEmpty = false;                   // --allow-empty: an image of 0 bytes is meant
    std::string Package;
    std::vector<TDeviceArg> Devices;           // from the command line, in order
    std::vector<std::string> DeviceFiles;      // --devices, "-" for standard input
    std::optional<std::string> PasswordFile;   // --password-file
    std::optional<int> Parallel;               // --parallel; default all
    std::optional<int> Threads;                // --threads; default the online processors
    std::chrono::milliseconds Wait = KelvoUpload::Protocol::PasswordWait;  // --wait
    int Retries = 0;                           // --retries
    std::chrono::milliseconds RetryDelay{DefaultRetryDelayMs};  // --retry-delay
    std::chrono::microseconds Settle = KelvoUpload::Protocol::SettleTime;  // --settle
    std::optional<std::string> History;        // --history FILE
    bool NoHistory = false;                    // --no-history
    bool SkipCurrent = false;                  // --skip-current
    int Canaries = 0;                          // --canary N; 0: no canary stage
    std::optional<int> MaxFailures;            // --max-failures K
    bool DryRun = false;                       // --dry-run
    std::vector<std::string> TrustedKeys;      // --trusted-key, in order
    bool RequireSignature = false;             // --require-signature
    bool NoVerify = false;                     // --no-verify
    std::optional<std::string> MetricsFile;    // --metrics-file FILE
    std::optional<std::string> Capture;        // --capture FILE
    bool Check = false;                        // --check: the link to each device, no upload
};

// Args are the arguments after the program name. Throws EUsage.
TUploadOptions ParseUploadArgs(const std::vector<std::string>& Args);

// The report's format: the one asked for, else the table on a terminal and
// JSON lines anywhere else (a pipe, a file).
TReportFormat ReportFormat(const TUploadOptions& Options, bool OutputIsTerminal);

const std::string& HelpText();

}  // namespace KelvoUploadTool
