// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/FleetLoops.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace KelvoUpload {

namespace {

void Signal(int Fd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(Fd, &one, sizeof one);
}

void Drain(int Fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(Fd, &count, sizeof count);
}

// The name of each loop's thread, as ps and /proc show it.
constexpr const char* LoopThreadName = "kelvo-loop";

// An event of a loop's runs, queued for the calling thread.
struct TEvent {
    enum class TKind { Started, PasswordSent, SocketError, RunEnded, StartsDone, LoopDone };
    TKind Kind = TKind::LoopDone;
    std::string Address;
    int Attempt = 0;
    int Errno = 0;
    TOutcome Outcome;
    bool Retry = false;
};

}  // namespace

int FleetLoopsFor(int Asked, int RunsAtOnce)
{
    return std::max(1, std::min(Asked, RunsAtOnce / DevicesPerLoop));
}

// What the loops share: the start gate's state, the event queue and the
// devices' last copied views, each under a lock of its own.
struct TFleetLoops::TShared {
    explicit TShared(std::size_t Devices, TStartGate* Gate)
        : Gate(Gate), Owner(Devices, NoOwner), Skip(Devices, false), InFlight(Devices, false), Views(Devices)
    {
        std::string why;
        for (std::size_t i = 0; i < Devices && Gate != nullptr; ++i)
            Skip[i] = Gate->Skipped(i, why);
    }
    ~TShared()
    {
        if (WriterFd >= 0)
            close(WriterFd);
    }

    static constexpr int NoOwner = -1;

    // The start gate, across the loops.
    std::mutex GateLock;
    TStartGate* Gate;
    std::vector<int> Owner;      // the loop that took each device (started it or held it back)
    std::vector<bool> Skip;      // needs no run
    std::size_t Untaken = 0;     // no device before it is left to take
    std::vector<bool> InFlight;  // taken and started, not yet done
    int Running = 0;             // devices in flight
    bool Broken = false;         // a loop failed: no loop waits for another any more
    std::vector<int> WakeFds;    // of each loop
    std::vector<bool> Waiting;   // each loop waits for an answer to change
    std::vector<bool> Behind;    // each loop was held for an earlier device: it looks again at once

    // The first device not yet taken nor skipped. Under GateLock.
    std::size_t FirstUntaken()
    {
        while (Untaken < Owner.size() && (Owner[Untaken] != NoOwner || Skip[Untaken]))
            ++Untaken;
        return Untaken;
    }

    // Wakes the loops that wait, but Loop. Under GateLock.
    void WakeWaiting(int Loop)
    {
        for (std::size_t k = 0; k < Waiting.size(); ++k)
            if (Waiting[k] && static_cast<int>(k) != Loop) {
                Waiting[k] = false;
                Signal(WakeFds[k]);
            }
    }
    // Device Index leaves the devices in flight. Under GateLock.
    void Done(std::size_t Index, int Loop)
    {
        if (InFlight[Index]) {
            InFlight[Index] = false;
            --Running;
        }
        WakeWaiting(Loop);
    }

    // The events, for the calling thread.
    std::mutex QueueLock;
    std::condition_variable Handed;
    std::vector<TEvent> Events;
    std::uint64_t Posted = 0;  // events queued so far
    std::uint64_t Handled = 0; // of those, handed to the observer
    int WriterFd = -1;         // readable when Events was empty and is not

    // Queues Event; with Wait, returns once the observer has had it.
    void Post(TEvent Event, bool Wait)
    {
        std::unique_lock lock(QueueLock);
        Events.push_back(std::move(Event));
        const std::uint64_t ticket = ++Posted;
        if (Events.size() == 1)
            Signal(WriterFd);
        if (Wait)
            Handed.wait(lock, [&] { return Handled >= ticket; });
    }

    std::mutex ViewsLock;
    std::vector<TDeviceView> Views;

    std::mutex TapLock;
};

// One loop: its fleet, the gate, observer and capture it sees, and its
// thread.
class TFleetLoops::TLoop {
public:
    TLoop(TShared& Shared, int Number, const std::vector<std::string>& Addresses, std::span<const unsigned char> Image,
          TFleetSettings Settings, int StopFd)
        : FGate(Shared, Number), FObserver(Shared), FTap(Shared, Settings.Tap),
          FFleet(Addresses, Image, WithTap(std::move(Settings), FTap), FObserver, StopFd, &FGate)
    {
    }
    ~TLoop()
    {
        if (FThread.joinable())
            FThread.join();
    }

    // Starts the loop's thread; false, with errno set, when it cannot.
    bool Start(std::chrono::milliseconds Interval, bool CopyViews)
    {
        // Without its wake a loop could sleep through another's canary.
        if (FGate.WakeFd() < 0) {
            errno = FGate.WakeError();
            return false;
        }
        try {
            FThread = std::thread([this, Interval, CopyViews] {
                pthread_setname_np(pthread_self(), LoopThreadName);
                Main(Interval, CopyViews);
            });
        } catch (const std::system_error& error) {
            errno = error.code().value();
            return false;
        }
        return true;
    }
    void Join()
    {
        if (FThread.joinable())
            FThread.join();
    }

    TFleet& Fleet() { return FFleet; }
    const TFleet& Fleet() const { return FFleet; }
    // The loop failed, for this errno (0: it did not).
    int Failed() const { return FFailed; }

private:
    class TGate : public TStartGate {
    public:
        TGate(TShared& Shared, int Number) : FShared(Shared), FNumber(Number)
        {
            FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            FWakeError = FWakeFd < 0 ? errno : 0;
            std::lock_guard lock(FShared.GateLock);
            FShared.WakeFds.push_back(FWakeFd);
            FShared.Waiting.push_back(false);
            FShared.Behind.push_back(false);
        }
        ~TGate() override
        {
            if (FWakeFd >= 0)
                close(FWakeFd);
        }

        bool Skipped(std::size_t Index, std::string& Why) const override
        {
            std::lock_guard lock(FShared.GateLock);
            return FShared.Gate != nullptr && FShared.Gate->Skipped(Index, Why);
        }
        TAnswer FirstRun(std::size_t Index, std::string& Why) override
        {
            std::lock_guard lock(FShared.GateLock);
            int& owner = FShared.Owner[Index];
            if (owner != TShared::NoOwner && owner != FNumber)
                return TAnswer::Elsewhere;
            if (owner == TShared::NoOwner && HeldForAnEarlier(Index)) {
                // This loop looked past that device while it had to wait
                // (the canaries ran on elsewhere): it starts first.
                FShared.Behind[static_cast<std::size_t>(FNumber)] = true;
                Signal(FWakeFd);
                return TAnswer::Wait;
            }
            const TAnswer answer = FShared.Gate != nullptr ? FShared.Gate->FirstRun(Index, Why) : TAnswer::Start;
            if (answer == TAnswer::Wait) {
                FShared.Waiting[static_cast<std::size_t>(FNumber)] = true;
                if (owner == FNumber)
                    FShared.Done(Index, FNumber);  // started once, and its start failed
                return answer;
            }
            if (owner == TShared::NoOwner) {
                owner = FNumber;
                Taken.push_back(Index);
            }
            if (answer == TAnswer::Start && !FShared.InFlight[Index]) {
                FShared.InFlight[Index] = true;
                ++FShared.Running;
            } else if (answer == TAnswer::Never) {
                FShared.Done(Index, FNumber);
            }
            return answer;
        }
        bool MayRetry() const override
        {
            std::lock_guard lock(FShared.GateLock);
            return FShared.Gate == nullptr || FShared.Gate->MayRetry();
        }
        void Finished(std::size_t Index, bool Ok) override
        {
            std::lock_guard lock(FShared.GateLock);
            if (FShared.Gate != nullptr)
                FShared.Gate->Finished(Index, Ok);
            FShared.Done(Index, FNumber);
        }
        bool Pending() const override
        {
            std::lock_guard lock(FShared.GateLock);
            const bool pending =
                (FShared.Running > 0 && !FShared.Broken) || FShared.Behind[static_cast<std::size_t>(FNumber)];
            if (pending)
                FShared.Waiting[static_cast<std::size_t>(FNumber)] = true;
            return pending;
        }
        int WakeFd() const override { return FWakeFd; }
        int WakeError() const { return FWakeError; }
        void TakeWake() override
        {
            std::lock_guard lock(FShared.GateLock);
            FShared.Behind[static_cast<std::size_t>(FNumber)] = false;
            Drain(FWakeFd);
        }

        // An earlier device, not taken yet, may start now as well: the
        // devices start in their order. Under GateLock.
        bool HeldForAnEarlier(std::size_t Index)
        {
            const std::size_t first = FShared.FirstUntaken();
            if (first >= Index)
                return false;
            std::string why;
            return FShared.Gate == nullptr || FShared.Gate->FirstRun(first, why) == TAnswer::Start;
        }

        // The devices this loop took, in the order it took them (this
        // loop's thread alone touches it).
        std::vector<std::size_t> Taken;

    private:
        TShared& FShared;
        int FNumber;
        int FWakeFd = -1;
        int FWakeError = 0;
    };

    class TObserver : public TFleetObserver {
    public:
        explicit TObserver(TShared& Shared) : FShared(Shared) {}
        void Started(const std::string& Address, int Attempt) override
        {
            FShared.Post({TEvent::TKind::Started, Address, Attempt, 0, {}, false}, false);
        }
        void PasswordSent(const std::string& Address, int Attempt) override
        {
            FShared.Post({TEvent::TKind::PasswordSent, Address, Attempt, 0, {}, false}, false);
        }
        void SocketError(const std::string& Address, int Attempt, int Errno) override
        {
            FShared.Post({TEvent::TKind::SocketError, Address, Attempt, Errno, {}, false}, false);
        }
        void RunEnded(const std::string& Address, int Attempt, const TOutcome& Outcome, bool Retry) override
        {
            FShared.Post({TEvent::TKind::RunEnded, Address, Attempt, 0, Outcome, Retry}, false);
        }
        // The starts are handed on before the runs send anything.
        void StartsDone() override { FShared.Post({TEvent::TKind::StartsDone, {}, 0, 0, {}, false}, true); }
        TShared& Shared() const { return FShared; }

    private:
        TShared& FShared;
    };

    class TTap : public TFleetTap {
    public:
        TTap(TShared& Shared, TFleetTap* Next) : FShared(Shared), FNext(Next) {}
        void Datagram(const TUdpSocket& Link, bool Sent, bool Password, const char* Data, std::size_t Len) override
        {
            std::lock_guard lock(FShared.TapLock);
            FNext->Datagram(Link, Sent, Password, Data, Len);
        }
    private:
        TShared& FShared;
        TFleetTap* FNext;
    };

    static TFleetSettings WithTap(TFleetSettings Settings, TTap& Tap)
    {
        if (Settings.Tap != nullptr)
            Settings.Tap = &Tap;
        return Settings;
    }

    void CopyViews()
    {
        TShared& shared = FObserver.Shared();
        std::lock_guard lock(shared.ViewsLock);
        for (const std::size_t index : FGate.Taken)
            shared.Views[index] = FFleet.View(static_cast<int>(index));
    }

    void Main(std::chrono::milliseconds Interval, bool LiveViews)
    {
        const bool ran = FFleet.Run(LiveViews ? std::function<void()>([this] { CopyViews(); }) : nullptr, Interval);
        if (!ran) {
            FFailed = errno != 0 ? errno : EIO;
            std::lock_guard lock(FObserver.Shared().GateLock);
            FObserver.Shared().Broken = true;
            FObserver.Shared().WakeWaiting(-1);
        }
        CopyViews();
        FObserver.Shared().Post({}, false);  // LoopDone
    }

    TGate FGate;
    TObserver FObserver;
    TTap FTap;
    TFleet FFleet;
    std::thread FThread;
    int FFailed = 0;
};

TFleetLoops::TFleetLoops(std::vector<std::string> Addresses, std::span<const unsigned char> Image,
                         TFleetSettings Settings, TFleetObserver& Observer, int StopFd, TStartGate* Gate, int Loops)
    : FObserver(Observer)
{
    if (Loops <= 1) {
        FOne = std::make_unique<TFleet>(std::move(Addresses), Image, std::move(Settings), Observer, StopFd, Gate);
        return;
    }
    FShared = std::make_unique<TShared>(Addresses.size(), Gate);
    const int parallel = Settings.Parallel;
    for (int k = 0; k < Loops; ++k) {
        TFleetSettings share = Settings;
        share.Parallel = std::max(1, parallel / Loops + (k < parallel % Loops ? 1 : 0));
        FLoops.push_back(std::make_unique<TLoop>(*FShared, k, Addresses, Image, share, StopFd));
    }
    for (int i = 0; i < static_cast<int>(Addresses.size()); ++i)
        FShared->Views[static_cast<std::size_t>(i)] = FLoops.front()->Fleet().View(i);
}

TFleetLoops::~TFleetLoops() = default;

bool TFleetLoops::Run(const std::function<void()>& Tick, std::chrono::milliseconds Interval)
{
    if (FOne)
        return FOne->Run(Tick, Interval);
    FShared->WriterFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FShared->WriterFd < 0)
        return false;
    int running = 0;
    int startError = 0;
    for (const std::unique_ptr<TLoop>& loop : FLoops) {
        // A loop whose thread cannot start takes no device: the others run them.
        if (loop->Start(Interval, static_cast<bool>(Tick)))
            ++running;
        else
            startError = errno;
    }
    FRan = running;
    if (running == 0) {
        errno = startError;
        return false;
    }

    // This thread alone hands the events to the observer.
    std::vector<TEvent> batch;
    auto nextTick = std::chrono::steady_clock::now();
    int done = 0;
    while (done < running) {
        FObserver.Idle();
        const auto left = Tick ? std::max(nextTick - std::chrono::steady_clock::now(),
                                          std::chrono::steady_clock::duration::zero())
                               : std::chrono::steady_clock::duration(Interval);
        pollfd watched{FShared->WriterFd, POLLIN, 0};
        if (poll(&watched, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count())) > 0)
            Drain(FShared->WriterFd);
        std::uint64_t last = 0;
        {
            std::lock_guard lock(FShared->QueueLock);
            batch.swap(FShared->Events);
            last = FShared->Posted;
        }
        for (const TEvent& event : batch) {
            switch (event.Kind) {
            case TEvent::TKind::Started: FObserver.Started(event.Address, event.Attempt); break;
            case TEvent::TKind::PasswordSent: FObserver.PasswordSent(event.Address, event.Attempt); break;
            case TEvent::TKind::SocketError: FObserver.SocketError(event.Address, event.Attempt, event.Errno); break;
            case TEvent::TKind::RunEnded:
                FObserver.RunEnded(event.Address, event.Attempt, event.Outcome, event.Retry);
                break;
            case TEvent::TKind::StartsDone: FObserver.StartsDone(); break;
            case TEvent::TKind::LoopDone: ++done; break;
            }
        }
        batch.clear();
        {
            std::lock_guard lock(FShared->QueueLock);
            FShared->Handled = last;
        }
        FShared->Handed.notify_all();
        const auto now = std::chrono::steady_clock::now();
        if (Tick && now >= nextTick) {
            Tick();
            nextTick = now + Interval;
        }
    }
    int failed = 0;
    for (const std::unique_ptr<TLoop>& loop : FLoops) {
        loop->Join();
        failed = failed != 0 ? failed : loop->Failed();
    }
    if (failed != 0) {
        errno = failed;
        return false;
    }
    return true;
}

bool TFleetLoops::Stopped() const
{
    if (FOne)
        return FOne->Stopped();
    return std::any_of(FLoops.begin(), FLoops.end(), [](const auto& Loop) { return Loop->Fleet().Stopped(); });
}

int TFleetLoops::Loops() const { return FOne ? 1 : FRan; }

int TFleetLoops::Devices() const { return FOne ? FOne->Devices() : static_cast<int>(FShared->Views.size()); }

int TFleetLoops::ImageBlocks() const { return FOne ? FOne->ImageBlocks() : FLoops.front()->Fleet().ImageBlocks(); }

TDeviceView TFleetLoops::View(int Index) const
{
    if (FOne)
        return FOne->View(Index);
    std::lock_guard lock(FShared->ViewsLock);
    return FShared->Views[static_cast<std::size_t>(Index)];
}

std::vector<TDeviceView> TFleetLoops::Results() const
{
    if (FOne)
        return FOne->Results();
    std::vector<std::vector<TDeviceView>> each;
    for (const std::unique_ptr<TLoop>& loop : FLoops)
        each.push_back(loop->Fleet().Results());
    const bool stopped = Stopped();
    std::vector<TDeviceView> results;
    for (std::size_t i = 0; i < FShared->Owner.size(); ++i) {
        const int owner = FShared->Owner[i];
        TDeviceView view = each[static_cast<std::size_t>(std::max(owner, 0))][i];
        // No loop took it: held back by the rollout, or stopped before its turn.
        if (owner == TShared::NoOwner && view.Last.Ending == TRunEnding::NotStarted && view.Last.Message.empty())
            view.Last.Ending = stopped ? TRunEnding::NotReached : TRunEnding::NotStarted;
        results.push_back(std::move(view));
    }
    return results;
}

}  // namespace KelvoUpload
