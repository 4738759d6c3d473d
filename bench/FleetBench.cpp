// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-fleet-bench: kelvo-upload's own cost when it uploads to many devices
// at once. The built program is run as a user runs it, against fake devices
// on 127.0.7.1 to 127.0.7.64 (each on a thread of its own, answering at
// once), and set against a bare poll() loop doing the same exchanges.
//
// The last line printed is
//   fleet_ratio=R fleet_cpu_share=P fleet_floor_ratio=F fleet_overhead=O fleet_cpu_ratio=C history_overhead=H
//   fleet_process_floor=Q fleet_process_overhead=V fleet_process_cpu_ratio=U verify_ms=M signature_overhead=S
//   fleet_settle_cpu_ratio=T fleet_threads_ratio=W fleet_threads_cpu_ratio=X fleet_threads_spread_ms=Y
// fleet_threads_ratio: kelvo-upload's wall time for 4096 devices with the
// real 7000 ms wait (its runs over every core) over one device's;
// fleet_threads_cpu_ratio: its processor time over that of the bare poll()
// loop on one thread, as a program of its own (kelvo-fleet-floor), for the
// same 4096 devices (median of the per-round ratios); fleet_threads_spread_ms: the most time, in any round, from the
// first password's arrival at the devices to the last's (-1: not measured,
// --no-threads).
// fleet_ratio: the wall time of a 32768-byte upload with --wait 50 to 64
// devices over that to one device (medians, taken in turn); fleet_cpu_share:
// kelvo-upload's processor time during the 64 real 7000 ms password waits,
// in percent of the wall time; fleet_floor_ratio: the same 64-over-1 ratio
// of the bare poll() loop, which shows what the machine itself allows;
// fleet_overhead and fleet_cpu_ratio: kelvo-upload's wall time and processor
// time for the 64 devices over the bare loop's for the same exchanges, in
// the same rounds (medians of the per-round ratios); history_overhead:
// kelvo-upload's wall time for the 64 devices with the upload history on (a
// file in the scratch folder, on its disk) over that with it off, in the
// same rounds (median of the per-round ratios); fleet_process_floor: the
// bare loop run as a program of its own (kelvo-fleet-floor) over the loop in
// this process, which is what starting a program and running it beside the
// devices costs by itself; fleet_process_overhead and fleet_process_cpu_ratio:
// kelvo-upload's wall time and processor time over that program's (medians of
// the per-round ratios); verify_ms: the time to check the signature of a
// full-size package (262401 bytes) in this process (median);
// signature_overhead: kelvo-upload's wall time for the 64 devices with that
// package signed and its key trusted over that with --no-verify, in the same
// rounds as history_overhead (median of the per-round ratios).
#include "bench/BenchClock.h"
#include "bench/BenchProgram.h"
#include "bench/FleetFloor.h"
#include "fakedevice/FakeDevice.h"
#include "signature/Minisign.h"
#include "upload/PackageFile.h"
#include "upload/Protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace KelvoUpload;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int FleetSize = 64;
constexpr int BigFleetSize = 256;
// The fleet spread over every core: this many devices, the real wait.
constexpr int ThreadsFleetSize = 4096;
constexpr int ThreadsRounds = 3;
constexpr double ThreadsRatioTarget = 1.25;
constexpr double ThreadsCpuRatioTarget = 1.3;
constexpr double PasswordSpreadTargetMs = 100;
constexpr milliseconds BenchWait{50};
constexpr const char* Password = "bench";

struct TOptions {
    std::string Scratch;
    std::string Program = KELVO_UPLOAD_PROGRAM;
    std::string FloorProgram = KELVO_FLEET_FLOOR_PROGRAM;
    int Rounds = 7;
    bool CpuShare = true;  // the 7 s of real password waits
    bool Big = false;      // one upload to 256 devices as well
    bool Threads = true;   // 4096 devices with the real wait, over every core
    int Many = 0;          // only one upload to this many devices at once (--many N)
    int ManyWait = 1000;   // its --wait
};

using Bench::Die;

const char* Usage =
    "Usage: kelvo-fleet-bench --scratch DIR [--rounds N] [--no-cpu-share] [--no-threads] [--big]\n"
    "                         [--program PATH]\n"
    "                         [--floor-program PATH]\n"
    "       kelvo-fleet-bench --scratch DIR --many N [--many-wait MS] [--program PATH]\n"
    "Runs kelvo-upload against 64 fake devices on 127.0.7.1 to 127.0.7.64 (and, with\n"
    "--big, 256 on 127.0.7.1 to 127.0.7.254, 127.0.8.1 and 127.0.8.2), and a bare\n"
    "poll() loop against the same devices, in this process and as a program of\n"
    "its own (kelvo-fleet-floor). The package is made in DIR. --many N\n"
    "runs only one upload to N devices at once (127.0.7.1 on, up to 4096) and\n"
    "reports its wall time, processor time, peak memory and threads.\n";

[[noreturn]] void UsageError(const std::string& Text) { Bench::UsageError("kelvo-fleet-bench", Usage, Text); }

enum class TOpt { Scratch, Program, FloorProgram, Rounds, NoCpuShare, NoThreads, Big, Many, ManyWait };

constexpr KelvoTool::TOption Known[] = {
    KelvoTool::Value(TOpt::Scratch, "--scratch"),    KelvoTool::Value(TOpt::Program, "--program"),
    KelvoTool::Value(TOpt::FloorProgram, "--floor-program"), KelvoTool::Value(TOpt::Rounds, "--rounds"),
    KelvoTool::Flag(TOpt::NoCpuShare, "--no-cpu-share"), KelvoTool::Flag(TOpt::NoThreads, "--no-threads"),
    KelvoTool::Flag(TOpt::Big, "--big"),
    KelvoTool::Value(TOpt::Many, "--many"),          KelvoTool::Value(TOpt::ManyWait, "--many-wait"),
    KelvoTool::Help,
};

TOptions ParseOptions(int argc, char** argv)
{
    TOptions options;
    Bench::ReadOptions("kelvo-fleet-bench", Usage, Known, argc, argv, [&](const KelvoTool::TGiven& Given) {
        const auto number = [&](long long Low, long long High) {
            return static_cast<int>(KelvoTool::Number(Given.Name, Given.Value, Low, High));
        };
        switch (Given.As<TOpt>()) {
        case TOpt::Scratch: options.Scratch = Given.Value; break;
        case TOpt::Program: options.Program = Given.Value; break;
        case TOpt::FloorProgram: options.FloorProgram = Given.Value; break;
        case TOpt::Rounds: options.Rounds = number(1, 1000); break;
        case TOpt::NoCpuShare: options.CpuShare = false; break;
        case TOpt::NoThreads: options.Threads = false; break;
        case TOpt::Big: options.Big = true; break;
        case TOpt::Many: options.Many = number(1, 4096); break;
        case TOpt::ManyWait: options.ManyWait = number(0, 600000); break;
        }
    });
    if (options.Scratch.empty())
        UsageError("--scratch DIR is required");
    return options;
}

double Ms(Clock::duration Time) { return std::chrono::duration<double, std::milli>(Time).count(); }

std::string DeviceAddress(int Index)  // 0-based: 127.0.7.1 to 127.0.7.254, then 127.0.8.1, ...
{
    return "127.0." + std::to_string(7 + Index / 254) + "." + std::to_string(Index % 254 + 1);
}

// ---------------------------------------------------------------- devices

class TFleetOfDevices {
public:
    explicit TFleetOfDevices(int Count)
    {
        for (int i = 0; i < Count; ++i) {
            TDeviceOptions options;
            options.Address = DeviceAddress(i);
            FDevices.push_back(std::make_unique<TFakeDevice>(options));
            FDevices.back()->OnDatagram = [this](const TDeviceDatagram& Datagram) { Seen(Datagram); };
            FDevices.back()->Start();
        }
    }

    TFakeDevice& operator[](int Index) { return *FDevices[static_cast<std::size_t>(Index)]; }

    void Clear()
    {
        for (auto& device : FDevices)
            device->Clear();
        std::lock_guard lock(FMutex);
        FPasswords = 0;
        FFirstPassword = FLastPassword = FFirstBlock = {};
        FFirstArrival = FLastArrival = {};
    }

    // Checks that devices 0..Count-1 each got exactly one whole image equal to
    // Package, and the others nothing.
    void Check(int Count, const std::vector<unsigned char>& Package, const char* Who)
    {
        for (std::size_t i = 0; i < FDevices.size(); ++i) {
            TFakeDevice& device = *FDevices[i];
            if (!device.Drain(std::chrono::seconds(10)))
                Die("a fake device did not settle");
            const std::vector<TDeviceImage> images = device.Images();
            const bool addressed = static_cast<int>(i) < Count;
            if (addressed && (images.size() != 1 || images[0].Bytes != Package))
                Die(std::string(Who) + ": device " + DeviceAddress(static_cast<int>(i)) +
                    " did not get the package exactly once");
            if (!addressed && !device.Datagrams().empty())
                Die(std::string(Who) + ": a device that was not addressed got datagrams");
        }
    }

    // Waits until Count passwords have arrived; the first and last arrival.
    bool WaitForPasswords(int Count, Clock::time_point& First, Clock::time_point& Last)
    {
        std::unique_lock lock(FMutex);
        const bool all = FChanged.wait_for(lock, std::chrono::seconds(30), [&] { return FPasswords >= Count; });
        First = FFirstPassword;
        Last = FLastPassword;
        return all;
    }
    // From the first password's arrival to the last's, by the kernel's
    // stamps at the devices, in ms.
    double PasswordSpreadMs()
    {
        std::lock_guard lock(FMutex);
        return std::chrono::duration<double, std::milli>(FLastArrival - FFirstArrival).count();
    }
    Clock::time_point FirstBlock()
    {
        std::lock_guard lock(FMutex);
        return FFirstBlock;
    }

private:
    void Seen(const TDeviceDatagram& Datagram)
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(FMutex);
        if (Datagram.Kind == TDatagramKind::Password) {
            if (FPasswords++ == 0) {
                FFirstPassword = now;
                FFirstArrival = FLastArrival = Datagram.Arrived;
            }
            FLastPassword = now;
            FFirstArrival = std::min(FFirstArrival, Datagram.Arrived);
            FLastArrival = std::max(FLastArrival, Datagram.Arrived);
            FChanged.notify_all();
        } else if (Datagram.Kind == TDatagramKind::Block && FFirstBlock == Clock::time_point{}) {
            FFirstBlock = now;
        }
    }

    std::vector<std::unique_ptr<TFakeDevice>> FDevices;
    std::mutex FMutex;
    std::condition_variable FChanged;
    int FPasswords = 0;
    Clock::time_point FFirstPassword{}, FLastPassword{}, FFirstBlock{};
    std::chrono::system_clock::time_point FFirstArrival{}, FLastArrival{};  // the kernel's stamps
};

// ---------------------------------------------------------------- kelvo-upload

struct TProgramRun {
    double WallMs = 0;
    double CpuMs = 0;
    long PeakKb = 0;
};

class TUploadProcess {
public:
    // History: the upload history's file; "" for none. Extra: more options.
    // First: the index of the first device (DeviceAddress).
    TUploadProcess(const TOptions& Options, const std::string& Package, int Devices, milliseconds Wait,
                   const std::string& History = "", const std::vector<std::string>& Extra = {}, int First = 0)
        : FName(Options.Program.substr(Options.Program.rfind('/') + 1))
    {
        std::vector<std::string> args = {Options.Program, "--json", "--wait", std::to_string(Wait.count())};
        // The measures against the floor run without a settle time, unless
        // Extra asks for one.
        if (std::find(Extra.begin(), Extra.end(), "--settle") == Extra.end())
            args.insert(args.end(), {"--settle", "0"});
        args.insert(args.end(), Extra.begin(), Extra.end());
        args.push_back(Package);
        for (int i = First; i < First + Devices; ++i)
            args.push_back(DeviceAddress(i));
        // The system's trusted keys are never read: an empty folder instead.
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", std::string("KELVO_PASSWORD=") + Password,
                                        "KELVO_HISTORY=" + (History.empty() ? std::string("off") : History),
                                        "KELVO_TRUSTED_KEYS=" + Options.Scratch + "/no-trusted-keys"};
        std::vector<char*> argp, envp;
        for (std::string& arg : args)
            argp.push_back(arg.data());
        argp.push_back(nullptr);
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        // Its warnings (the empty key folder's, every run) are kept, not shown.
        const std::string errors = Options.Scratch + "/kelvo-upload.err";
        posix_spawn_file_actions_addopen(&files, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        FStart = Clock::now();
        const int failed = posix_spawn(&FPid, argp[0], &files, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        if (failed != 0)
            Die("cannot start " + Options.Program + ": " + std::strerror(failed));
    }
    ~TUploadProcess()
    {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
    }
    TUploadProcess(const TUploadProcess&) = delete;
    TUploadProcess& operator=(const TUploadProcess&) = delete;

    // The processor time of every thread alive now, in ms, from the
    // scheduler's nanosecond counters.
    double ThreadsCpuMs() const
    {
        const std::string tasks = "/proc/" + std::to_string(FPid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (dir == nullptr)
            Die("cannot read " + tasks);
        double total = 0;
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
            unsigned long long ns = 0;
            if (stat >> ns)
                total += static_cast<double>(ns) / 1e6;
        }
        closedir(dir);
        return total;
    }

    // The most threads the program had, sampled every 10 ms until it ends.
    TProgramRun WaitSampling(int& PeakThreads)
    {
        PeakThreads = 0;
        for (;;) {
            std::ifstream status("/proc/" + std::to_string(FPid) + "/status");
            std::string line;
            bool zombie = false;
            while (std::getline(status, line)) {
                if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos)
                    zombie = true;
                if (line.rfind("Threads:", 0) == 0)
                    PeakThreads = std::max(PeakThreads, std::atoi(line.c_str() + 8));
            }
            if (zombie || !status.is_open())
                break;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return Wait();
    }

    TProgramRun Wait()
    {
        int status = 0;
        rusage usage{};
        if (wait4(FPid, &status, 0, &usage) != FPid)
            Die("cannot wait for " + FName);
        TProgramRun run;
        run.WallMs = Ms(Clock::now() - FStart);
        FPid = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            Die(FName + " did not upload to every device (status " + std::to_string(status) + ")");
        run.CpuMs = Bench::Ms(usage.ru_utime) + Bench::Ms(usage.ru_stime);
        run.PeakKb = usage.ru_maxrss;
        return run;
    }

private:
    std::string FName;
    pid_t FPid = -1;
    Clock::time_point FStart;
};

TProgramRun UploadRun(const TOptions& Options, TFleetOfDevices& Devices, const std::string& Package,
                      const std::vector<unsigned char>& Bytes, int Count, const std::string& History = "",
                      const std::vector<std::string>& Extra = {})
{
    Devices.Clear();
    TUploadProcess process(Options, Package, Count, BenchWait, History, Extra);
    const TProgramRun run = process.Wait();
    Devices.Check(Count, Bytes, "kelvo-upload");
    return run;
}

// ---------------------------------------------------------------- floor

// The same uploads from one thread and one poll() over all the sockets (see
// FleetFloor.h), in this process.
struct TFloorRun {
    double WallMs = 0;
    double CpuMs = 0;  // of the loop's thread
};

TFloorRun FloorRun(TFleetOfDevices& Devices, const std::vector<unsigned char>& Package, int Count,
                   milliseconds Wait = BenchWait)
{
    Devices.Clear();
    std::vector<std::string> addresses;
    for (int i = 0; i < Count; ++i)
        addresses.push_back(DeviceAddress(i));
    const Clock::time_point start = Clock::now();
    const double cpuStart = Bench::CpuMs(RUSAGE_THREAD);
    std::string why;
    if (!Floor::FleetUpload(addresses, Package, Password, Wait, why))
        Die("floor: " + why);
    const TFloorRun run{Ms(Clock::now() - start), Bench::CpuMs(RUSAGE_THREAD) - cpuStart};
    Devices.Check(Count, Package, "floor");
    return run;
}

// The same loop as a program of its own (kelvo-fleet-floor), started and
// timed as kelvo-upload is.
TProgramRun FloorProcessRun(const TOptions& Options, TFleetOfDevices& Devices, const std::string& Package,
                            const std::vector<unsigned char>& Bytes, int Count, milliseconds Wait = BenchWait)
{
    TOptions floor = Options;
    floor.Program = Options.FloorProgram;
    Devices.Clear();
    TUploadProcess process(floor, Package, Count, Wait);
    const TProgramRun run = process.Wait();
    Devices.Check(Count, Bytes, "kelvo-fleet-floor");
    return run;
}

// ---------------------------------------------------------------- waits

// kelvo-upload's processor time while all 64 runs wait after their
// passwords: from the arrival of the 64th password to shortly before the
// first wait ends, read from the scheduler's counters of every thread.
struct TWaitShare {
    double WindowMs = 0, CpuMs = 0;
    double Share() const { return 100.0 * CpuMs / WindowMs; }
};

TWaitShare MeasureWaitShare(const TOptions& Options, TFleetOfDevices& Devices, const std::string& Package,
                            const std::vector<unsigned char>& Bytes)
{
    const milliseconds margin{100};
    Devices.Clear();
    TUploadProcess process(Options, Package, FleetSize, Protocol::PasswordWait);
    Clock::time_point first, last;
    if (!Devices.WaitForPasswords(FleetSize, first, last))
        Die("the 64 passwords did not all arrive");
    const Clock::time_point from = Clock::now();
    const double cpuFrom = process.ThreadsCpuMs();
    std::this_thread::sleep_until(first + Protocol::PasswordWait - margin);
    const Clock::time_point to = Clock::now();
    const double cpuTo = process.ThreadsCpuMs();
    process.Wait();
    Devices.Check(FleetSize, Bytes, "kelvo-upload, real waits");
    const Clock::time_point block = Devices.FirstBlock();
    if (block < to)
        Die("a block came before the measured window ended");
    return {Ms(to - from), cpuTo - cpuFrom};
}

void WriteFile(const std::string& Path, const std::string& Bytes)
{
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out << Bytes;
    if (!out)
        Die("cannot write " + Path);
}

// A full-size package (the image, zeros up to the description, a description
// of 256 bytes), its signature beside it and the public key; the key file's
// path. Median time of checking the signature in this process, in VerifyMs.
std::string SignedPackage(const std::string& Package, const std::vector<unsigned char>& Image, double& VerifyMs)
{
    std::string bytes(Image.begin(), Image.end());
    bytes.resize(static_cast<std::size_t>(DescriptionOffset), '\0');
    bytes += std::string(DescriptionSize, 'd');
    const KelvoSignature::TKeyPair key = KelvoSignature::GenerateKeyPair();
    const KelvoSignature::TBytes data(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const KelvoSignature::TSignature signature = KelvoSignature::Sign(key.Secret, data, "bench", "bench");
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        const Clock::time_point from = Clock::now();
        const KelvoSignature::TSignature parsed =
            KelvoSignature::ParseSignature(KelvoSignature::SignatureText(signature));
        KelvoSignature::Verify(key.Public, parsed, data);
        times.push_back(Ms(Clock::now() - from));
    }
    VerifyMs = Bench::Median(times);
    WriteFile(Package, bytes);
    WriteFile(Package + ".minisig", KelvoSignature::SignatureText(signature));
    WriteFile(Package + ".pub", KelvoSignature::PublicKeyText(key.Public));
    return Package + ".pub";
}

// ---------------------------------------------------------------- every core

// 4096 devices with the real password wait: kelvo-upload as it comes (its
// runs over every core) against one device's upload, and its processor time
// against the one-thread floor's on the same devices, in the same rounds.
struct TThreadsFigures {
    double Ratio = -1, CpuRatio = -1, SpreadMs = -1;
};

TThreadsFigures MeasureThreads(const TOptions& Options, const std::string& Package,
                               const std::vector<unsigned char>& Bytes)
{
    TFleetOfDevices devices(ThreadsFleetSize);
    std::vector<double> wall1, cpu1, wall, cpu, floorWall, floorCpu, cpuRatio, spread, floorSpread, devicesCpu;
    std::vector<double> manyFloorWall, manyFloorSpread;  // one floor program per processor
    TOptions floorProgram = Options;
    floorProgram.Program = Options.FloorProgram;
    for (int round = 0; round < ThreadsRounds; ++round) {
        devices.Clear();
        {
            TUploadProcess one(Options, Package, 1, Protocol::PasswordWait);
            const TProgramRun run = one.Wait();
            wall1.push_back(run.WallMs);
            cpu1.push_back(run.CpuMs);
        }
        devices.Check(1, Bytes, "kelvo-upload, one device, real wait");
        // kelvo-upload, then the floor as a program of its own (the devices'
        // descriptors leave this process no room for 4096 more), each timed
        // as a program and with its passwords' spread at the devices.
        const auto measure = [&](const TOptions& Which, const char* Who, std::vector<double>& Spread) {
            devices.Clear();
            const double ownBefore = Bench::CpuMs();
            TUploadProcess process(Which, Package, ThreadsFleetSize, Protocol::PasswordWait);
            Clock::time_point first, last;
            if (!devices.WaitForPasswords(ThreadsFleetSize, first, last))
                Die(std::string(Who) + ": the 4096 passwords did not all arrive");
            const TProgramRun run = process.Wait();
            devices.Check(ThreadsFleetSize, Bytes, Who);
            Spread.push_back(devices.PasswordSpreadMs());
            return std::pair{run, Bench::CpuMs() - ownBefore};
        };
        const auto [run, ownCpu] = measure(Options, "kelvo-upload, 4096 devices, real wait", spread);
        const TProgramRun floor = measure(floorProgram, "kelvo-fleet-floor, 4096 devices, real wait", floorSpread).first;
        // What the machine allows: one floor program per processor, each
        // with its share of the devices, all at once.
        {
            devices.Clear();
            const int programs = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
            const Clock::time_point start = Clock::now();
            std::vector<std::unique_ptr<TUploadProcess>> each;
            for (int k = 0, first = 0; k < programs; ++k) {
                const int count = ThreadsFleetSize / programs + (k < ThreadsFleetSize % programs ? 1 : 0);
                each.push_back(std::make_unique<TUploadProcess>(floorProgram, Package, count, Protocol::PasswordWait,
                                                                "", std::vector<std::string>{}, first));
                first += count;
            }
            Clock::time_point firstPassword, lastPassword;
            if (!devices.WaitForPasswords(ThreadsFleetSize, firstPassword, lastPassword))
                Die("the floor programs: the 4096 passwords did not all arrive");
            for (const auto& process : each)
                process->Wait();
            manyFloorWall.push_back(Ms(Clock::now() - start));
            manyFloorSpread.push_back(devices.PasswordSpreadMs());
            devices.Check(ThreadsFleetSize, Bytes, "kelvo-fleet-floor, one per processor");
        }
        wall.push_back(run.WallMs);
        cpu.push_back(run.CpuMs);
        devicesCpu.push_back(ownCpu);
        floorWall.push_back(floor.WallMs);
        floorCpu.push_back(floor.CpuMs);
        cpuRatio.push_back(run.CpuMs / floor.CpuMs);
    }
    const auto row = [](const char* Name, double Wall, double Cpu, int Count) {
        std::printf("  %-50s %9.1f %9.1f %9d\n", Name, Wall, Cpu, Count);
    };
    row("kelvo-upload, real wait, 1 device (median)", Bench::Median(wall1), Bench::Median(cpu1), 1);
    row("kelvo-upload, real wait, 4096 devices (median)", Bench::Median(wall), Bench::Median(cpu), ThreadsFleetSize);
    std::printf("  %-50s %9s %9.1f %9d\n", "  the fake devices meanwhile (bench process)", "", Bench::Median(devicesCpu),
                ThreadsFleetSize);
    row("floor program: one poll() loop, real wait, 4096", Bench::Median(floorWall), Bench::Median(floorCpu),
        ThreadsFleetSize);
    std::printf("  %-50s %9.1f %9s %9d\n", "floor programs, one per processor, real wait, 4096", Bench::Median(manyFloorWall),
                "", ThreadsFleetSize);
    std::printf("  password spread at the devices (the most of the rounds): kelvo-upload %.1f ms, the floor %.1f ms,\n"
                "  the floor programs one per processor %.1f ms\n",
                *std::max_element(spread.begin(), spread.end()),
                *std::max_element(floorSpread.begin(), floorSpread.end()),
                *std::max_element(manyFloorSpread.begin(), manyFloorSpread.end()));
    std::printf("  what the machine allows (the floor programs over one device's kelvo-upload): wall %.3f\n",
                Bench::Median(manyFloorWall) / Bench::Median(wall1));
    TThreadsFigures figures;
    figures.Ratio = Bench::Median(wall) / Bench::Median(wall1);
    figures.CpuRatio = Bench::Median(cpuRatio);
    figures.SpreadMs = *std::max_element(spread.begin(), spread.end());
    std::printf("  4096 devices over every core: wall over one device's %.3f (target <= %.2f %s); processor time\n"
                "  over the one-thread floor's %.2f (target <= %.1f %s); password spread at the devices at most\n"
                "  %.1f ms (target <= %.0f ms %s)\n",
                figures.Ratio, ThreadsRatioTarget, figures.Ratio <= ThreadsRatioTarget ? "met" : "NOT MET",
                figures.CpuRatio, ThreadsCpuRatioTarget, figures.CpuRatio <= ThreadsCpuRatioTarget ? "met" : "NOT MET",
                figures.SpreadMs, PasswordSpreadTargetMs, figures.SpreadMs <= PasswordSpreadTargetMs ? "met" : "NOT MET");
    std::fflush(stdout);
    return figures;
}

void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void RunBench(const TOptions& Options)
{
    std::vector<unsigned char> bytes(Protocol::ImageLimit);
    std::mt19937 random(20261215);
    for (unsigned char& byte : bytes)
        byte = static_cast<unsigned char>(random());
    const std::string package = Options.Scratch + "/fleet-32768.upg";
    {
        std::ofstream out(package, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            Die("cannot write " + package);
    }
    struct TRemove {
        std::string Path;
        ~TRemove() { unlink(Path.c_str()); }
    } remove{package};

    RaiseDescriptorLimit();
    // kelvo-upload is pointed at this empty folder of trusted keys.
    mkdir((Options.Scratch + "/no-trusted-keys").c_str(), 0700);
    if (Options.Many > 0) {
        TFleetOfDevices many(Options.Many);
        TUploadProcess process(Options, package, Options.Many, milliseconds(Options.ManyWait));
        Clock::time_point first, last;
        if (!many.WaitForPasswords(Options.Many, first, last))
            Die("the passwords did not all arrive");
        int threads = 0;
        const TProgramRun run = process.WaitSampling(threads);
        many.Check(Options.Many, bytes, "kelvo-upload, many devices");
        std::printf("kelvo-upload --wait %d, %d devices at once: wall %.1f ms, processor time %.1f ms, "
                    "peak memory %ld KiB, at most %d threads, password spread %.1f ms\n",
                    Options.ManyWait, Options.Many, run.WallMs, run.CpuMs, run.PeakKb, threads, many.PasswordSpreadMs());
        return;
    }
    TThreadsFigures threads;
    if (Options.Threads) {
        std::printf("kelvo-upload over every core (fake devices on 127.0.7.1 on, port 9933, each on its own "
                    "thread; --settle 0)\n");
        std::printf("  %-50s %9s %9s %9s\n", "measure", "wall ms", "cpu ms", "devices");
        threads = MeasureThreads(Options, package, bytes);
    }
    TFleetOfDevices devices(Options.Big ? BigFleetSize : FleetSize);
    std::printf("kelvo-upload with many devices (fake devices on 127.0.7.1 to 127.0.7.%d, port 9933, each on its "
                "own thread; %ld processors)\n",
                FleetSize, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  %-50s %9s %9s %9s\n", "measure", "wall ms", "cpu ms", "devices");
    std::fflush(stdout);

    std::vector<double> wall1, wall64, cpu1, cpu64, floor1, floor64, floorCpu1, floorCpu64, devicesCpu64;
    std::vector<double> overhead, cpuRatio;  // kelvo-upload over the bare loop, 64 devices, per round
    std::vector<double> floorProcess64, floorProcessCpu64;  // the bare loop as a program of its own
    std::vector<double> processFloor, processOverhead, processCpuRatio;  // per round, see the last line
    std::vector<double> wall64History, cpu64History, historyRatio;  // with the history on, and over off, per round
    const std::string history = Options.Scratch + "/fleet-history.sqlite3";
    // A file and those beside it, removed on the way out.
    struct TRemoveFiles {
        std::string Path;
        std::vector<const char*> Suffixes;
        ~TRemoveFiles()
        {
            for (const char* suffix : Suffixes)
                unlink((Path + suffix).c_str());
        }
    };
    const TRemoveFiles removeHistory{history, {"", "-wal", "-shm"}};
    const std::string signedPackage = Options.Scratch + "/fleet-signed.upg";
    const TRemoveFiles removeSigned{signedPackage, {"", ".minisig", ".pub"}};
    double verifyMs = 0;
    const std::string trustedKey = SignedPackage(signedPackage, bytes, verifyMs);
    const std::vector<std::string> verified = {"--trusted-key", trustedKey, "--require-signature"};
    const std::vector<std::string> unverified = {"--no-verify"};
    std::vector<double> signatureRatio;  // with the key over --no-verify, per round
    const std::vector<std::string> defaultSettle = {
        "--settle", std::to_string(std::chrono::duration_cast<milliseconds>(Protocol::SettleTime).count())};
    std::vector<double> wall64Settle, cpu64Settle, settleCpuRatio;  // with the default settle, per round
    UploadRun(Options, devices, signedPackage, bytes, FleetSize, "", verified);
    UploadRun(Options, devices, package, bytes, 1);  // warm up
    UploadRun(Options, devices, package, bytes, FleetSize);
    UploadRun(Options, devices, package, bytes, FleetSize, history);
    for (int round = 0; round < Options.Rounds; ++round) {
        const TProgramRun one = UploadRun(Options, devices, package, bytes, 1);
        // With the history and without, in turn first, so that a drift of
        // the machine during a round weighs on neither.
        TProgramRun recorded;
        if (round % 2 == 1)
            recorded = UploadRun(Options, devices, package, bytes, FleetSize, history);
        const double ownBefore = Bench::CpuMs();
        const TProgramRun all = UploadRun(Options, devices, package, bytes, FleetSize);
        devicesCpu64.push_back(Bench::CpuMs() - ownBefore);
        // The same with the default settle time: waiting costs no processor
        // time, so the ratio should stay at 1.
        const TProgramRun settled = UploadRun(Options, devices, package, bytes, FleetSize, "", defaultSettle);
        wall64Settle.push_back(settled.WallMs);
        cpu64Settle.push_back(settled.CpuMs);
        settleCpuRatio.push_back(settled.CpuMs / all.CpuMs);
        if (round % 2 == 0)
            recorded = UploadRun(Options, devices, package, bytes, FleetSize, history);
        // The signed package with its key trusted and with --no-verify, in
        // turn first as well.
        TProgramRun checked, unchecked;
        if (round % 2 == 0) {
            checked = UploadRun(Options, devices, signedPackage, bytes, FleetSize, "", verified);
            unchecked = UploadRun(Options, devices, signedPackage, bytes, FleetSize, "", unverified);
        } else {
            unchecked = UploadRun(Options, devices, signedPackage, bytes, FleetSize, "", unverified);
            checked = UploadRun(Options, devices, signedPackage, bytes, FleetSize, "", verified);
        }
        signatureRatio.push_back(checked.WallMs / unchecked.WallMs);
        wall64History.push_back(recorded.WallMs);
        cpu64History.push_back(recorded.CpuMs);
        historyRatio.push_back(recorded.WallMs / all.WallMs);
        wall1.push_back(one.WallMs);
        cpu1.push_back(one.CpuMs);
        wall64.push_back(all.WallMs);
        cpu64.push_back(all.CpuMs);
        const TFloorRun floorOne = FloorRun(devices, bytes, 1);
        const TFloorRun floorAll = FloorRun(devices, bytes, FleetSize);
        floor1.push_back(floorOne.WallMs);
        floorCpu1.push_back(floorOne.CpuMs);
        floor64.push_back(floorAll.WallMs);
        floorCpu64.push_back(floorAll.CpuMs);
        const TProgramRun floorProcess = FloorProcessRun(Options, devices, package, bytes, FleetSize);
        floorProcess64.push_back(floorProcess.WallMs);
        floorProcessCpu64.push_back(floorProcess.CpuMs);
        overhead.push_back(all.WallMs / floorAll.WallMs);
        cpuRatio.push_back(all.CpuMs / floorAll.CpuMs);
        processFloor.push_back(floorProcess.WallMs / floorAll.WallMs);
        processOverhead.push_back(all.WallMs / floorProcess.WallMs);
        processCpuRatio.push_back(all.CpuMs / floorProcess.CpuMs);
    }
    // A wall time below 0 is left blank.
    const auto row = [](const char* name, double wall, double cpu, int count) {
        char wallText[32] = "";
        if (wall >= 0)
            std::snprintf(wallText, sizeof wallText, "%.1f", wall);
        std::printf("  %-50s %9s %9.1f %9d\n", name, wallText, cpu, count);
    };
    row("kelvo-upload --wait 50, 1 device (median)", Bench::Median(wall1), Bench::Median(cpu1), 1);
    row("kelvo-upload --wait 50, 64 devices (median)", Bench::Median(wall64), Bench::Median(cpu64), FleetSize);
    row("  the fake devices meanwhile (bench process)", -1, Bench::Median(devicesCpu64), FleetSize);
    row("kelvo-upload --wait 50, 64 devices, default settle", Bench::Median(wall64Settle), Bench::Median(cpu64Settle),
        FleetSize);
    row("kelvo-upload --wait 50, 64 devices, history on (median)", Bench::Median(wall64History), Bench::Median(cpu64History),
        FleetSize);
    row("floor: one poll() loop, wait 50, 1 device", Bench::Median(floor1), Bench::Median(floorCpu1), 1);
    row("floor: one poll() loop, wait 50, 64 devices", Bench::Median(floor64), Bench::Median(floorCpu64), FleetSize);
    row("floor as a program of its own, 64 devices", Bench::Median(floorProcess64), Bench::Median(floorProcessCpu64),
        FleetSize);
    const double ratio = Bench::Median(wall64) / Bench::Median(wall1);
    const double floorRatio = Bench::Median(floor64) / Bench::Median(floor1);
    std::printf("  64 devices over 1: kelvo-upload %.2f, floor %.2f; beyond the floor: %.1f ms for 64 devices\n",
                ratio, floorRatio, Bench::Median(wall64) - Bench::Median(floor64));
    std::fflush(stdout);

    double share = -1;
    if (Options.CpuShare) {
        const TWaitShare wait = MeasureWaitShare(Options, devices, package, bytes);
        share = wait.Share();
        std::printf("  %-50s %9.1f %9.3f %9d   (%.4f %% processor time)\n",
                    "64 real password waits of 7000 ms (window)", wait.WindowMs, wait.CpuMs, FleetSize, share);
    }
    if (Options.Big) {
        devices.Clear();
        TUploadProcess process(Options, package, BigFleetSize, BenchWait);
        const TProgramRun big = process.Wait();
        devices.Check(BigFleetSize, bytes, "kelvo-upload, 256 devices");
        std::printf("  %-50s %9.1f %9.1f %9d   (peak memory %ld KiB)\n", "kelvo-upload --wait 50, 256 devices",
                    big.WallMs, big.CpuMs, BigFleetSize, big.PeakKb);
    }
    const double fleetOverhead = Bench::Median(overhead);
    const double fleetCpuRatio = Bench::Median(cpuRatio);
    std::printf("  64 devices, kelvo-upload over the floor (median of the rounds): wall %.2f, processor time %.2f\n",
                fleetOverhead, fleetCpuRatio);
    std::printf("  targets: fleet_overhead <= 1.10 %s; fleet_cpu_ratio <= 1.3 %s; fleet_cpu_share < 1 %s\n",
                fleetOverhead <= 1.10 ? "met" : "NOT MET", fleetCpuRatio <= 1.3 ? "met" : "NOT MET",
                share < 0 ? "not measured" : share < 1 ? "met" : "NOT MET");
    const double historyOverhead = Bench::Median(historyRatio);
    std::printf("  64 devices, history on over off (median of the rounds): %.3f; target history_overhead <= 1.05 %s\n",
                historyOverhead, historyOverhead <= 1.05 ? "met" : "NOT MET");
    const double signatureOverhead = Bench::Median(signatureRatio);
    std::printf("  signature check of a full-size package (262401 bytes): %.3f ms (median)\n", verifyMs);
    std::printf("  64 devices, trusted key over --no-verify (median of the rounds): %.3f; target "
                "signature_overhead <= 1.05 %s\n",
                signatureOverhead, signatureOverhead <= 1.05 ? "met" : "NOT MET");
    // What being a program costs by itself: the same bare loop, started as
    // kelvo-upload is and run beside the devices in an address space of its
    // own, over the loop in this process. kelvo-upload cannot do better than
    // that; its own cost is what it takes over the loop as a program.
    const double floorProcessRatio = Bench::Median(processFloor);
    const double fleetProcessOverhead = Bench::Median(processOverhead);
    const double fleetProcessCpuRatio = Bench::Median(processCpuRatio);
    std::printf("  64 devices, the bare loop as a program over the loop in this process: wall %.2f\n",
                floorProcessRatio);
    std::printf("  64 devices, kelvo-upload over the bare loop as a program: wall %.2f, processor time %.2f\n",
                fleetProcessOverhead, fleetProcessCpuRatio);
    const double fleetSettleCpuRatio = Bench::Median(settleCpuRatio);
    std::printf("  64 devices, processor time with the default settle over none (median of the rounds): %.2f\n",
                fleetSettleCpuRatio);
    std::printf("  (fleet_ratio, fleet_floor_ratio, fleet_process_floor, fleet_process_overhead,\n"
                "  fleet_process_cpu_ratio and fleet_settle_cpu_ratio are shown without a target; every figure\n"
                "  but fleet_settle_cpu_ratio is taken with --settle 0)\n");
    std::printf("fleet_ratio=%.2f fleet_cpu_share=%.3f fleet_floor_ratio=%.2f fleet_overhead=%.2f fleet_cpu_ratio=%.2f "
                "history_overhead=%.3f fleet_process_floor=%.2f fleet_process_overhead=%.2f "
                "fleet_process_cpu_ratio=%.2f verify_ms=%.3f signature_overhead=%.3f fleet_settle_cpu_ratio=%.2f "
                "fleet_threads_ratio=%.3f fleet_threads_cpu_ratio=%.2f fleet_threads_spread_ms=%.1f\n",
                ratio, share, floorRatio, fleetOverhead, fleetCpuRatio, historyOverhead, floorProcessRatio,
                fleetProcessOverhead, fleetProcessCpuRatio, verifyMs, signatureOverhead, fleetSettleCpuRatio,
                threads.Ratio, threads.CpuRatio, threads.SpreadMs);
}

}  // namespace

int main(int argc, char** argv)
{
    const TOptions options = ParseOptions(argc, argv);
    return Bench::Run("kelvo-fleet-bench", [&] { RunBench(options); });
}
