// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-bench: how fast the loader moves a package, how little it spends
// while it waits, and how fast it lists packages, each against the plainest
// code that does the same work on this machine, in the same run.
//
// Only loopback is ever used: the fake devices listen on 127.0.0.40 and
// 127.0.0.41, port 9933, each on a thread of its own. scripts/bench runs this
// inside a network namespace that has nothing but loopback.
//
// The last line printed is
//   block_phase_ratio=R per_block_us=U floor_per_block_us=F wait_cpu_share=P listing_ratio=L settle_cost=S
//   settle_cpu_ratio=C
#include "bench/BenchClock.h"
#include "bench/BenchProgram.h"
#include "bench/Floors.h"
#include "bench/QtBenchHost.h"
#include "platform/qt/Application.h"
#include "platform/posix/Sockets.h"
#include "fakedevice/FakeDevice.h"
#include "upload/PackageFile.h"
#include "upload/Protocol.h"
#include "upload/UdpLink.h"
#include "upload/UploadSequence.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace KelvoUpload;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* BlockDeviceAddress = "127.0.0.40";
constexpr const char* SilentDeviceAddress = "127.0.0.41";
// The password wait is cut to this for the block-phase measure only.
constexpr milliseconds ShortPasswordWait{1};

struct TOptions {
    std::string Scratch;       // a directory of ours for the package files
    int Rounds = 150;          // of each block-phase upload kind
    int ListingFiles = 10000;
    int ListingRuns = 9;       // of each listing kind
    bool Waits = true;         // measure the real 7000 ms and 5 s waits
    std::string Only;          // one block-phase path alone, for profiling
    bool Explore = false;      // price single calls of the Qt host's event processing
};

using Bench::Die;

const char* Usage =
    "Usage: kelvo-bench --scratch DIR [--rounds N] [--listing-files N] [--listing-runs N] [--no-waits]\n"
    "       kelvo-bench --scratch DIR --only qt|poll|bar|floor [--rounds N]\n"
    "       kelvo-bench --scratch DIR --explore [--rounds N]\n"
    "Measures the upload's block phase, the processor time used while waiting\n"
    "and the package listing, each against a minimal POSIX loop. The package\n"
    "files are made in DIR, an existing directory, and removed at the end.\n"
    "--only runs one kind of upload alone, N times, and prints its figures (to\n"
    "profile it with perf or strace). --explore sets the Qt host beside the floor\n"
    "and prices single calls of its event processing. Sends datagrams only to\n"
    "127.0.0.40 and 127.0.0.41, port 9933.\n";

// The upload kinds --only knows.
const std::vector<std::string> Paths = {"qt", "poll", "bar", "floor"};

[[noreturn]] void UsageError(const std::string& Text) { Bench::UsageError("kelvo-bench", Usage, Text); }

enum class TOpt { Scratch, Rounds, ListingFiles, ListingRuns, Only, Explore, NoWaits };

constexpr KelvoTool::TOption Known[] = {
    KelvoTool::Value(TOpt::Scratch, "--scratch"),         KelvoTool::Value(TOpt::Rounds, "--rounds"),
    KelvoTool::Value(TOpt::ListingFiles, "--listing-files"), KelvoTool::Value(TOpt::ListingRuns, "--listing-runs"),
    KelvoTool::Value(TOpt::Only, "--only"),               KelvoTool::Flag(TOpt::Explore, "--explore"),
    KelvoTool::Flag(TOpt::NoWaits, "--no-waits"),         KelvoTool::Help,
};

TOptions ParseOptions(int argc, char** argv)
{
    TOptions options;
    Bench::ReadOptions("kelvo-bench", Usage, Known, argc, argv, [&](const KelvoTool::TGiven& Given) {
        const auto number = [&] { return static_cast<int>(KelvoTool::Number(Given.Name, Given.Value, 1, 1000000)); };
        switch (Given.As<TOpt>()) {
        case TOpt::Scratch: options.Scratch = Given.Value; break;
        case TOpt::Rounds: options.Rounds = number(); break;
        case TOpt::ListingFiles: options.ListingFiles = number(); break;
        case TOpt::ListingRuns: options.ListingRuns = number(); break;
        case TOpt::Only:
            options.Only = Given.Value;
            if (std::find(Paths.begin(), Paths.end(), options.Only) == Paths.end())
                UsageError("--only takes qt, poll, bar or floor, not '" + options.Only + "'");
            break;
        case TOpt::Explore: options.Explore = true; break;
        case TOpt::NoWaits: options.Waits = false; break;
        }
    });
    if (options.Scratch.empty())
        UsageError("--scratch DIR is required");
    return options;
}

// ---------------------------------------------------------------- figures

struct TSamples {
    std::vector<double> Values;
    std::vector<double> Cpu;  // block phase: the uploading thread's processor time per block

    double Quantile(double Q) const
    {
        if (Values.empty())
            return 0;
        std::vector<double> sorted = Values;
        std::sort(sorted.begin(), sorted.end());
        const double at = Q * static_cast<double>(sorted.size() - 1);
        const auto low = static_cast<std::size_t>(at);
        const std::size_t high = std::min(low + 1, sorted.size() - 1);
        return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
    }
    double Median() const { return Quantile(0.5); }
    double CpuMedian() const { return TSamples{Cpu, {}}.Median(); }
};

void PrintRow(const char* Name, const char* Unit, const TSamples& Samples)
{
    std::printf("  %-44s %-9s %9.2f %9.2f %9.2f %6zu", Name, Unit, Samples.Median(), Samples.Quantile(0.1),
                Samples.Quantile(0.9), Samples.Values.size());
    if (!Samples.Cpu.empty())
        std::printf(" %9.2f", Samples.CpuMedian());
    std::printf("\n");
}

// Processor time of the calling thread, in microseconds.
double ThreadCpuUs() { return Bench::CpuMs(RUSAGE_THREAD) * 1e3; }

// Processor time that the whole machine spent busy so far, in seconds, from
// /proc/stat (time taken by the hypervisor included); -1 when unknown.
double MachineBusySeconds()
{
    std::ifstream stat("/proc/stat");
    std::string cpu;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (!(stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) || cpu != "cpu")
        return -1;
    return static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double MsSince(Clock::time_point Start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
}

// ---------------------------------------------------------------- scratch files

// Files made in the scratch directory, removed again when it goes.
class TScratch {
public:
    explicit TScratch(std::string Directory) : FDirectory(std::move(Directory)) {}
    ~TScratch() { RemoveAll(); }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;

    std::string Path(const std::string& Name) const { return FDirectory + "/" + Name; }

    std::string MakeDirectory(const std::string& Name)
    {
        const std::string path = Path(Name);
        if (mkdir(path.c_str(), 0700) != 0)
            Die("cannot make " + path + ": " + std::strerror(errno));
        FMade.push_back({path, true});
        return path;
    }

    // Writes Bytes at Offset into a new file (a sparse one when Offset > 0).
    void MakeFile(const std::string& PathName, const void* Bytes, std::size_t Size, off_t Offset)
    {
        const int fd = open(PathName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            Die("cannot make " + PathName + ": " + std::strerror(errno));
        FMade.push_back({PathName, false});
        const bool written = pwrite(fd, Bytes, Size, Offset) == static_cast<ssize_t>(Size);
        if (close(fd) != 0 || !written)
            Die("cannot write " + PathName + ": " + std::strerror(errno));
    }

    // Newest first, so that a directory is empty when its turn comes.
    void RemoveAll()
    {
        for (auto it = FMade.rbegin(); it != FMade.rend(); ++it)
            if ((it->Directory ? rmdir(it->Path.c_str()) : unlink(it->Path.c_str())) != 0)
                std::fprintf(stderr, "kelvo-bench: cannot remove %s: %s\n", it->Path.c_str(), std::strerror(errno));
        FMade.clear();
    }

private:
    struct TMade {
        std::string Path;
        bool Directory;
    };
    std::string FDirectory;
    std::vector<TMade> FMade;
};

// ---------------------------------------------------------------- block phase

// The poll() host (the engine's own sleep), telling before each sleep what it
// waits on, as TQtBenchHost does.
struct TPollBenchHost : TUploadHost {
    std::vector<std::string> Errors;
    std::function<void(int Fd)> OnWait;
    void SocketError(int Code) override { Errors.push_back("Error = " + std::to_string(Code)); }
    void RunEnding(TRunEnding Ending) override
    {
        if (Ending != TRunEnding::Ok)
            Errors.emplace_back(EndingName(Ending));
    }
    void WaitForActivity(int Fd, Clock::time_point Deadline) override
    {
        if (OnWait)
            OnWait(Fd);
        TUploadHost::WaitForActivity(Fd, Deadline);
    }
};

std::vector<std::string> ErrorsOf(const TQtBenchHost& Host) { return Host.Errors; }
std::vector<std::string> ErrorsOf(const TPollBenchHost& Host) { return Host.Errors; }
void ClearErrors(TQtBenchHost& Host) { Host.Errors.clear(); }
void ClearErrors(TPollBenchHost& Host) { Host.Errors.clear(); }

TUploadRequest BenchRequest(const char* Address, const std::string& PackagePath)
{
    TUploadRequest request;
    request.Address = Sockets::ParseAddress(Address);
    request.Password = "bench";
    request.FileName = PackagePath;
    return request;
}

std::string Joined(const std::vector<std::string>& Texts)
{
    std::string all;
    for (const std::string& text : Texts)
        all += (all.empty() ? "\"" : ", \"") + text + "\"";
    return all;
}

// The block phase as the device saw it: from the arrival of block 1 to the
// arrival of block 256, on the kernel's receive time stamps, divided by the
// 255 exchanges between them. Each exchange is one whole turn: the device's
// answer, the uploader taking it, reading the next 128 bytes and sending the
// next block. The password, its wait, opening and closing are all outside
// it, and the uploader is timed the same way whatever it is. Checks that the
// device got every block once, answered it, and got the package's bytes.
double BlockPhaseUs(const TFakeDevice& Device, const std::vector<unsigned char>& Package, const char* Who)
{
    const std::vector<TDeviceDatagram> datagrams = Device.Datagrams();
    const std::vector<TDeviceImage> images = Device.Images();
    std::vector<const TDeviceDatagram*> blocks;
    for (const TDeviceDatagram& datagram : datagrams)
        if (datagram.Kind == TDatagramKind::Block)
            blocks.push_back(&datagram);
    if (blocks.size() != static_cast<std::size_t>(Protocol::BlockLimit) ||
        !std::all_of(blocks.begin(), blocks.end(), [](const TDeviceDatagram* b) { return b->Answered; }))
        Die(std::string(Who) + ": the device got " + std::to_string(blocks.size()) + " blocks, not 256 answered ones");
    if (images.size() != 1 || images[0].Bytes != Package)
        Die(std::string(Who) + ": the image the device received differs from the package");
    return std::chrono::duration<double, std::micro>(blocks.back()->Arrived - blocks.front()->Arrived).count() /
           (Protocol::BlockLimit - 1);
}

// One upload's block phase as the device saw it, and the uploading thread's
// processor time for the whole upload (the password wait of 1 ms included)
// per block.
struct TUploadFigures {
    double BlockUs = 0;
    double CpuUs = 0;
};

// The block-phase measures against the floor run without a settle time;
// the settle's own cost is measured apart (settle_cost).
constexpr std::chrono::microseconds NoSettle{0};

template <class THost>
TUploadFigures EngineUpload(THost& Host, TFakeDevice& Device, const std::string& PackagePath,
                    const std::vector<unsigned char>& Package, const char* Who,
                    std::chrono::microseconds Settle = NoSettle)
{
    Device.Clear();
    ClearErrors(Host);
    TUdpLink link;
    TUploadSequence sequence(Host, link, ShortPasswordWait, Protocol::ReplyTimeout, Settle);
    const TUploadRequest request = BenchRequest(BlockDeviceAddress, PackagePath);
    const double cpu = ThreadCpuUs();
    sequence.Upload(request);
    const double cpuPerBlock = (ThreadCpuUs() - cpu) / Protocol::BlockLimit;
    const TRunResult& result = sequence.Result();
    if (result.Ending != TRunEnding::Ok || !result.SocketErrors.empty() ||
        result.BlocksAnswered != Protocol::BlockLimit)
        Die(std::string(Who) + ": the upload did not finish: " + Joined(ErrorsOf(Host)) + ", progress " +
            std::to_string(sequence.ProgressCount()));
    if (!Device.Drain(std::chrono::seconds(5)))
        Die("the fake device did not settle");
    return {BlockPhaseUs(Device, Package, Who), cpuPerBlock};
}

TUploadFigures FloorUpload(TFakeDevice& Device, const std::string& PackagePath, const std::vector<unsigned char>& Package)
{
    Device.Clear();
    std::string why;
    const double cpu = ThreadCpuUs();
    if (!Floor::Upload(BlockDeviceAddress, PackagePath, why))
        Die("floor loop: " + why);
    const double cpuPerBlock = (ThreadCpuUs() - cpu) / Protocol::BlockLimit;
    if (!Device.Drain(std::chrono::seconds(5)))
        Die("the fake device did not settle");
    return {BlockPhaseUs(Device, Package, "floor loop"), cpuPerBlock};
}

struct TBlockFigures {
    TSamples Qt, QtBar, Poll, Floor;
    // The Qt event loop with the default settle time, and the floor taken
    // in turn with it.
    TSamples QtSettle, PollSettle, SettleFloor;
};

TBlockFigures MeasureBlockPhase(const TOptions& Options, TScratch& Scratch)
{
    std::vector<unsigned char> package(Protocol::ImageLimit);
    std::mt19937 random(20260101);
    for (unsigned char& byte : package)
        byte = static_cast<unsigned char>(random());
    const std::string path = Scratch.Path("bench-32768.upg");
    Scratch.MakeFile(path, package.data(), package.size(), 0);

    TDeviceOptions deviceOptions;
    deviceOptions.Address = BlockDeviceAddress;
    TFakeDevice device(deviceOptions);
    device.Start();

    TQtBenchHost qtHost;
    TQtBenchHost barHost(true);
    TPollBenchHost pollHost;
    TBlockFigures figures;
    struct TPath {
        std::string Key;
        TSamples* Samples;
        std::function<TUploadFigures()> Run;
    };
    const auto floor = [&] { return FloorUpload(device, path, package); };
    std::vector<TPath> paths = {
        {"qt", &figures.Qt, [&] { return EngineUpload(qtHost, device, path, package, "engine on the Qt event loop"); }},
        {"floor", &figures.Floor, floor},
        {"poll", &figures.Poll, [&] { return EngineUpload(pollHost, device, path, package, "engine on the poll() host"); }},
        {"floor", &figures.Floor, floor},
        {"bar", &figures.QtBar, [&] { return EngineUpload(barHost, device, path, package, "engine on Qt with a visible bar"); }},
    };
    if (Options.Explore)
        paths.resize(2);  // the Qt host and the floor
    if (!Options.Only.empty()) {
        std::erase_if(paths, [&](const TPath& p) { return p.Key != Options.Only; });
        paths.resize(1);
    }
    // Warm up every path, then take them in turn so that whatever else the
    // machine does falls on all of them alike.
    const int warmUp = 3;
    for (int round = -warmUp; round < Options.Rounds; ++round)
        for (TPath& p : paths) {
            const TUploadFigures upload = p.Run();
            if (round >= 0) {
                p.Samples->Values.push_back(upload.BlockUs);
                p.Samples->Cpu.push_back(upload.CpuUs);
            }
        }
    if (Options.Only.empty() && !Options.Explore) {
        // A settle upload takes 256 settle times: a tenth of the rounds.
        const int settleRounds = std::max(3, Options.Rounds / 10);
        for (int round = -1; round < settleRounds; ++round) {
            const TUploadFigures settled = EngineUpload(qtHost, device, path, package, "engine on Qt, default settle",
                                                        Protocol::SettleTime);
            const TUploadFigures bare = floor();
            const TUploadFigures polled = EngineUpload(pollHost, device, path, package,
                                                       "engine on the poll() host, default settle",
                                                       Protocol::SettleTime);
            if (round >= 0) {
                figures.QtSettle.Values.push_back(settled.BlockUs);
                figures.QtSettle.Cpu.push_back(settled.CpuUs);
                figures.PollSettle.Values.push_back(polled.BlockUs);
                figures.PollSettle.Cpu.push_back(polled.CpuUs);
                figures.SettleFloor.Values.push_back(bare.BlockUs);
                figures.SettleFloor.Cpu.push_back(bare.CpuUs);
            }
        }
    }
    device.Stop();
    return figures;
}

// ---------------------------------------------------------------- waiting

// Processor time and wall time of the two waits of one real upload: the
// 7000 ms password wait and the 5 s reply time-out against a device that
// never answers. The readings are taken on the uploading thread as the run
// goes to sleep for the password wait, then for a reply, and as the run ends. The process's whole
// processor time is counted (the device thread is idle, blocked in poll(),
// all the while).
struct TWaitFigures {
    double PasswordWallMs = 0, PasswordCpuMs = 0;
    double ReplyWallMs = 0, ReplyCpuMs = 0;
    double PasswordShare() const { return 100.0 * PasswordCpuMs / PasswordWallMs; }
    double ReplyShare() const { return 100.0 * ReplyCpuMs / ReplyWallMs; }
};

template <class THost>
TWaitFigures MeasureWaits(THost& Host, const std::string& PackagePath, const char* Who)
{
    TDeviceOptions deviceOptions;
    deviceOptions.Address = SilentDeviceAddress;
    deviceOptions.Fault = TDeviceFault::Silent;
    deviceOptions.FaultBlock = 1;
    TFakeDevice device(deviceOptions);
    device.Start();

    TWaitFigures figures;
    enum { Before, Password, Reply, Done } phase = Before;
    Clock::time_point start;
    double cpu = 0;
    Host.OnWait = [&](int Fd) {
        if (phase == Before && Fd < 0) {
            phase = Password;
        } else if (phase == Password && Fd >= 0) {
            figures.PasswordWallMs = MsSince(start);
            figures.PasswordCpuMs = Bench::CpuMs() - cpu;
            phase = Reply;
        } else {
            return;
        }
        start = Clock::now();
        cpu = Bench::CpuMs();
    };
    ClearErrors(Host);
    TUdpLink link;
    TUploadSequence sequence(Host, link);  // the real waits
    sequence.Upload(BenchRequest(SilentDeviceAddress, PackagePath));
    if (phase == Reply) {
        figures.ReplyWallMs = MsSince(start);
        figures.ReplyCpuMs = Bench::CpuMs() - cpu;
        phase = Done;
    }
    Host.OnWait = nullptr;
    device.Stop();
    const TRunResult& result = sequence.Result();
    if (phase != Done || result.Ending != TRunEnding::TimeOut || !result.SocketErrors.empty())
        Die(std::string(Who) + ": the upload to a silent device did not end with \"Time Out\" alone: " +
            Joined(ErrorsOf(Host)));
    return figures;
}

// ---------------------------------------------------------------- listing

struct TListingFigures {
    TSamples Ours, Floor;
};

TListingFigures MeasureListing(const TOptions& Options, TScratch& Scratch)
{
    const std::string directory = Scratch.MakeDirectory("packages");
    for (int i = 0; i < Options.ListingFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "fw-%05d.upg", i);
        char description[DescriptionSize] = {};
        std::snprintf(description, sizeof description, "Kelvo v3 firmware, build %05d", i);
        Scratch.MakeFile(directory + "/" + name, description, sizeof description, DescriptionOffset);
    }

    // The loader lists its working directory: so do both loops here.
    const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || chdir(directory.c_str()) != 0)
        Die("cannot change to " + directory + ": " + std::strerror(errno));
    struct TGoHome {
        int Fd;
        ~TGoHome()
        {
            if (fchdir(Fd) != 0)
                std::fprintf(stderr, "kelvo-bench: cannot go back to the first working directory\n");
            close(Fd);
        }
    } goHome{home};

    TListingFigures figures;
    const auto ours = [&] {
        const Clock::time_point start = Clock::now();
        const std::vector<TPackageEntry> list = ListPackages();
        const double ms = MsSince(start);
        // The list keeps the directory's order: the first package may stand anywhere.
        const auto first = std::find_if(list.begin(), list.end(), [](const TPackageEntry& entry) {
            return entry.FileName == "fw-00000.upg";
        });
        if (list.size() != static_cast<std::size_t>(Options.ListingFiles) || first == list.end() ||
            first->Description != "Kelvo v3 firmware, build 00000")
            Die("ListPackages gave " + std::to_string(list.size()) + " entries, or the wrong text");
        return ms;
    };
    const auto floor = [&] {
        const Clock::time_point start = Clock::now();
        const auto list = Floor::ListDescriptions();
        const double ms = MsSince(start);
        if (list.size() != static_cast<std::size_t>(Options.ListingFiles))
            Die("the listing floor found " + std::to_string(list.size()) + " packages");
        return ms;
    };
    ours();  // both warm: the directory and the files are in the page cache
    floor();
    for (int run = 0; run < Options.ListingRuns; ++run) {
        figures.Ours.Values.push_back(ours());
        figures.Floor.Values.push_back(floor());
    }
    return figures;
}

// What one call of the event processing costs, against the one system call
// that it cannot do without (--explore).
void MeasureEventCalls()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
        Die(std::string("cannot make a socket pair: ") + std::strerror(errno));
    const auto perCall = [](int calls, const std::function<void()>& call) {
        TSamples samples;
        for (int run = 0; run < 7; ++run) {
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < calls; ++i)
                call();
            samples.Values.push_back(1000.0 * MsSince(start) / calls);
        }
        return samples;
    };
    PrintRow("call: ProcessMessages, nothing pending", "us/call", perCall(20000, [] { Application::ProcessMessages(); }));
    const char byte = 1;
    if (send(pair[1], &byte, 1, 0) != 1)
        Die(std::string("cannot send on the socket pair: ") + std::strerror(errno));
    PrintRow("call: WaitForActivity, socket readable", "us/call", perCall(5000, [&] {
                 Application::WaitForActivity(pair[0], Clock::now() + std::chrono::seconds(5));
             }));
    PrintRow("call: poll() of the socket, 0 ms", "us/call", perCall(20000, [&] {
                 pollfd watched{pair[0], POLLIN, 0};
                 poll(&watched, 1, 0);
             }));
    close(pair[0]);
    close(pair[1]);
}

// The table and the last line; throws Bench::TFailure when a measure fails.
void RunBench(const TOptions& Options)
{
    char* real = realpath(Options.Scratch.c_str(), nullptr);
    if (real == nullptr)
        Die("cannot find the scratch directory " + Options.Scratch + ": " + std::strerror(errno));
    TScratch scratch(real);
    std::free(real);

    std::printf("Kelvo Loader benchmarks (fake devices on %s and %s, port 9933, each on its own thread)\n",
                BlockDeviceAddress, SilentDeviceAddress);
    std::printf("  %-44s %-9s %9s %9s %9s %6s %9s\n", "measure", "unit", "median", "p10", "p90", "runs", "cpu/block");
    std::fflush(stdout);

    // The block phase keeps two processors busy (uploader and device): any
    // other work on the machine slows every path alike and pulls the ratio
    // towards 1, so the table tells how much of it there was.
    // The machine's figure is sampled at each clock tick, ours is exact: the
    // difference can come out a little below zero on an idle machine.
    const double busyBefore = MachineBusySeconds();
    const double ownBefore = Bench::CpuMs() / 1e3;
    const Clock::time_point blockStart = Clock::now();
    const TBlockFigures block = MeasureBlockPhase(Options, scratch);
    const double busyAfter = MachineBusySeconds();
    const bool knowOtherWork = busyBefore >= 0 && busyAfter >= 0;
    const double otherWork =
        std::max(0.0, ((busyAfter - busyBefore) - (Bench::CpuMs() / 1e3 - ownBefore)) / (MsSince(blockStart) / 1e3));
    const auto blockRow = [](const char* Name, const TSamples& Samples) {
        if (!Samples.Values.empty())
            PrintRow(Name, "us/block", Samples);
    };
    blockRow("block phase: engine on Qt event loop", block.Qt);
    blockRow("block phase: engine on poll() host", block.Poll);
    blockRow("block phase: engine on Qt + visible bar", block.QtBar);
    blockRow("block phase: floor, bare poll() loop", block.Floor);
    blockRow("block phase: engine on Qt, default settle", block.QtSettle);
    blockRow("block phase: engine on poll(), default settle", block.PollSettle);
    blockRow("block phase: floor, in turn with the settle", block.SettleFloor);
    if (knowOtherWork) {
        std::printf("  other work on the machine during the block phase: %.2f of its %ld processors\n",
                    otherWork, sysconf(_SC_NPROCESSORS_ONLN));
        if (otherWork > 0.25)
            std::printf("  NOTE: the block-phase paths competed with that work, which slows them all and pulls\n"
                        "        the ratio towards 1; run again on an idle machine for figures that mean more\n");
    }
    std::fflush(stdout);
    if (Options.Explore)
        MeasureEventCalls();
    if (!Options.Only.empty() || Options.Explore)
        return;

    double share = 0;
    if (Options.Waits) {
        const std::string path = scratch.Path("bench-32768.upg");
        TQtBenchHost qtHost;
        TPollBenchHost pollHost;
        const TWaitFigures qt = MeasureWaits(qtHost, path, "Qt host");
        const TWaitFigures poll = MeasureWaits(pollHost, path, "poll() host");
        const auto row = [](const char* name, double cpuMs, double wallMs) {
            std::printf("  %-44s %-9s %9.3f   (%.2f ms processor time in %.1f ms)\n", name, "% cpu",
                        100.0 * cpuMs / wallMs, cpuMs, wallMs);
        };
        row("password wait 7000 ms: Qt event loop", qt.PasswordCpuMs, qt.PasswordWallMs);
        row("reply time-out 5 s: Qt event loop", qt.ReplyCpuMs, qt.ReplyWallMs);
        row("password wait 7000 ms: poll() host", poll.PasswordCpuMs, poll.PasswordWallMs);
        row("reply time-out 5 s: poll() host", poll.ReplyCpuMs, poll.ReplyWallMs);
        share = std::max({qt.PasswordShare(), qt.ReplyShare(), poll.PasswordShare(), poll.ReplyShare()});
        // Not a processor-time figure, but seen here first: the wait must
        // last its whole 7000 ms.
        const auto early = [](const char* name, double wallMs) {
            const double wait = static_cast<double>(Protocol::PasswordWait.count());
            if (wallMs < wait - 0.5)
                std::printf("  NOTE: the %s's password wait ended %.1f ms early (%.1f ms, not %.0f)\n", name,
                            wait - wallMs, wallMs, wait);
        };
        early("Qt host", qt.PasswordWallMs);
        early("poll() host", poll.PasswordWallMs);
        std::fflush(stdout);
    }

    const TListingFigures listing = MeasureListing(Options, scratch);
    const std::string listingName = "listing " + std::to_string(Options.ListingFiles) + " packages: ";
    PrintRow((listingName + "ListPackages").c_str(), "ms", listing.Ours);
    PrintRow((listingName + "floor loop").c_str(), "ms", listing.Floor);
    scratch.RemoveAll();

    const double perBlock = block.Qt.Median();
    const double floorPerBlock = block.Floor.Median();
    const double ratio = perBlock / floorPerBlock;
    const double listingRatio = listing.Ours.Median() / listing.Floor.Median();
    // The settle's own floor: each of the 255 gaps between block 1 and block
    // 256 holds one settle time and one round trip of the bare loop.
    const double settleUs = std::chrono::duration<double, std::micro>(Protocol::SettleTime).count();
    const double settleCost = block.QtSettle.Median() / (settleUs + block.SettleFloor.Median());
    const double settleCpuRatio = block.QtSettle.CpuMedian() / block.Qt.CpuMedian();
    std::printf("  the uploading thread's processor time per block: %.2f us with the default settle, %.2f us "
                "without (%.2f)\n",
                block.QtSettle.CpuMedian(), block.Qt.CpuMedian(), settleCpuRatio);
    std::printf("  targets: block_phase_ratio <= 1.5 %s; wait_cpu_share < 1 %s; listing_ratio <= 1.5 %s\n",
                ratio <= 1.5 ? "met" : "NOT MET", !Options.Waits ? "not measured" : share < 1 ? "met" : "NOT MET",
                listingRatio <= 1.5 ? "met" : "NOT MET");
    std::printf("  (per_block_us is the Qt event loop's without a settle time; wait_cpu_share the largest of the\n"
                "  four waits, in %%; settle_cost the block phase with the default settle over 255 settle times\n"
                "  and the floor's round trips, and settle_cpu_ratio its processor time per block over the one\n"
                "  without, both shown without a target)\n");
    std::printf("block_phase_ratio=%.2f per_block_us=%.1f floor_per_block_us=%.1f wait_cpu_share=%.3f "
                "listing_ratio=%.2f settle_cost=%.2f settle_cpu_ratio=%.2f\n",
                ratio, perBlock, floorPerBlock, share, listingRatio, settleCost, settleCpuRatio);
}

}  // namespace

int main(int argc, char** argv)
{
    const TOptions options = ParseOptions(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    return Bench::Run("kelvo-bench", [&] { RunBench(options); });
}
