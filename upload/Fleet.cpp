// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/Fleet.h"

#include "platform/posix/Sockets.h"
#include "upload/Protocol.h"
#include "upload/UploadHost.h"
#include "upload/UploadPlan.h"
#include "upload/UdpLink.h"
#include "upload/UploadSequence.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/epoll.h>
#include <unistd.h>

namespace KelvoUpload {

namespace {

using Clock = TClock;

// The epoll keys of the stop pipe and of the start gate's wake; runs are
// keyed by their device's index.
constexpr std::uint64_t StopKey = ~std::uint64_t{0};
constexpr std::uint64_t GateKey = ~std::uint64_t{1};
// Passes one run may take in a row before the others get their turn.
constexpr int PassesInARow = 16;
constexpr int EventsAtOnce = 256;

// The loop wakes for its deadlines on a grid of this step: the runs whose
// deadlines come due within one step (the settle times after their
// replies, mostly) share one wake, later by less than a step, rather than
// each costing one. A deadline is never served early.
constexpr auto WakeGrid = std::chrono::microseconds(200);

TClock::TimePoint OnWakeGrid(TClock::TimePoint Due)
{
    using TDuration = TClock::TimePoint::duration;
    const auto steps = (Due.time_since_epoch() + WakeGrid - TDuration(1)) / WakeGrid;  // rounded up
    return TClock::TimePoint(std::chrono::duration_cast<TDuration>(steps * WakeGrid));
}

// The longest single wait: the loop looks at its deadlines again after it.
constexpr auto LongestWait = std::chrono::hours(24);

std::unique_ptr<TLink> RealLink() { return std::make_unique<TUdpLink>(); }

}  // namespace

// Waits for the descriptors of the loop until Until (max: no deadline), to
// the nanosecond: a run's settle time is shorter than the millisecond of
// epoll_wait's time-out. A kernel without epoll_pwait2 waits whole
// milliseconds, rounded up.
int TFleet::WaitForEvents(std::vector<epoll_event>& Events, TClock::TimePoint Until)
{
    const int room = static_cast<int>(Events.size());
    const bool forever = Until == TClock::TimePoint::max();
    const auto left = forever ? std::chrono::nanoseconds(LongestWait)
                              : std::clamp<std::chrono::nanoseconds>(FTime.SleepFor(Until), std::chrono::nanoseconds(0),
                                                                     LongestWait);
    const timespec timeout{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    int count = epoll_pwait2(FPoll, Events.data(), room, forever ? nullptr : &timeout, nullptr);
    if (count < 0 && errno == ENOSYS) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        count = epoll_wait(FPoll, Events.data(), room, forever ? -1 : static_cast<int>(ms));
    }
    if (count == 0 && !forever)
        FTime.SleptUntil(Until);
    return count;
}

double TFleet::SecondsSince(TClock::TimePoint Start) const
{
    return std::chrono::duration<double>(FNow - Start).count();
}

// What a run tells, forwarded to the fleet's observer as it happens; the
// run shows nothing, and the loop never sleeps inside it.
struct TFleet::TRunHost : TUploadHost {
    TRunHost(TFleet& Fleet, std::size_t Index) : Fleet(Fleet), Index(Index) {}
    void SocketError(int Errno) override;
    void LinkUnavailable(int Errno) override { NoLink = Errno; }
    void PasswordSent() override;

    TFleet& Fleet;
    std::size_t Index;
    std::optional<int> NoLink;  // the run got no socket, for this errno
};

struct TFleet::TRun {
    TRun(TFleet& Fleet, std::size_t Index, const TFleetSettings& Settings)
        : Host(Fleet, Index), Link(Settings.MakeLink ? Settings.MakeLink() : RealLink()),
          Sequence(Host, *Link, Settings.Wait, Settings.ReplyTimeout, Settings.Settle, Fleet.FTime)
    {
        auto* udp = dynamic_cast<TUdpLink*>(Link.get());
        if (TFleetTap* tap = Settings.Tap; tap != nullptr && udp != nullptr)
            udp->Socket().OnTraffic = [this, tap](TUdpSocket& Sender, bool Sent, const char* Data, std::size_t Len) {
                // The first step sends the password and nothing else.
                const bool password = Sent && Sequence.Phase() == TUploadSequence::TPhase::Starting;
                tap->Datagram(Sender, Sent, password, Data, Len);
            };
    }
    TRunHost Host;
    std::unique_ptr<TLink> Link;
    TUploadSequence Sequence;
    int WatchedFd = -1;
    // The run's next deadline, and the one it is filed under in FDeadlines
    // (never later: a deadline that moves later is filed again only when
    // its old entry comes due, so a block's reply wait costs no refiling).
    TClock::TimePoint Deadline{};
    std::optional<TClock::TimePoint> Filed;
    bool Ready = false;     // in FReady
    bool Reported = false;  // the loop's last wait reported the run's link readable
};

void TFleet::TRunHost::SocketError(int Errno)
{
    // The link's errors after the run's end (its clean-up) are no part of it.
    const TDevice& device = Fleet.FDevices[Index];
    if (device.Run && device.Run->Sequence.Running())
        Fleet.FObserver.SocketError(device.Address, device.Attempt, Errno);
}

void TFleet::TRunHost::PasswordSent()
{
    // A run without a socket sent nothing; it ends before its wait.
    const TDevice& device = Fleet.FDevices[Index];
    if (!NoLink)
        Fleet.FObserver.PasswordSent(device.Address, device.Attempt);
}

TOutcome OutcomeOf(const TRunResult& Run)
{
    TOutcome outcome;
    outcome.Ending = Run.Ending;
    outcome.Blocks = Run.BlocksAnswered;
    outcome.StrayReplies = Run.StrayReplies;
    outcome.PasswordSent = Run.PasswordSent;
    outcome.PasswordWaitOver = Run.PasswordWaitOver;
    if (!Run.SocketErrors.empty())
        outcome.Errno = Run.SocketErrors.front();
    outcome.EndedByErrno = Run.Ending == TRunEnding::SocketError;
    switch (Run.Ending) {
    case TRunEnding::Running:
    case TRunEnding::NoFileSelected:
    case TRunEnding::Skipped:
    case TRunEnding::NotStarted:
    case TRunEnding::NotReached:
        outcome.Ending = TRunEnding::Interrupted;  // no run of the loop ends so
        break;
    default: break;
    }
    return outcome;
}

TFleet::TFleet(std::vector<std::string> Addresses, std::span<const unsigned char> Image, TFleetSettings Settings,
               TFleetObserver& Observer, int StopFd, TStartGate* Gate)
    : FImage(Image), FImageBlocks(PlanUpload(static_cast<std::int64_t>(Image.size())).Blocks),
      FSettings(std::move(Settings)), FTime(FSettings.Time != nullptr ? *FSettings.Time : SteadyClock()),
      FObserver(Observer), FStopFd(StopFd), FGate(Gate)
{
    FDevices.resize(Addresses.size());
    for (std::size_t i = 0; i < Addresses.size(); ++i) {
        FDevices[i].Address = std::move(Addresses[i]);
        std::string why;
        if (FGate != nullptr && FGate->Skipped(i, why)) {
            FDevices[i].Phase = TPhase::Ended;
            FDevices[i].Last.Ending = TRunEnding::Skipped;
            FDevices[i].Last.Message = why;
        } else {
            FQueue.push_back(i);
        }
    }
}

TFleet::~TFleet()
{
    StopAll();
    if (FPoll >= 0)
        close(FPoll);
}

bool TFleet::Run(const std::function<void()>& Tick, std::chrono::milliseconds Interval)
{
    FPoll = epoll_create1(EPOLL_CLOEXEC);
    if (FPoll < 0)
        return false;
    if (FStopFd >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = StopKey;
        if (epoll_ctl(FPoll, EPOLL_CTL_ADD, FStopFd, &event) != 0)
            return false;
    }
    if (FGate != nullptr && FGate->WakeFd() >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = GateKey;
        if (epoll_ctl(FPoll, EPOLL_CTL_ADD, FGate->WakeFd(), &event) != 0)
            return false;
    }
    FNow = FTime.Now();
    TClock::TimePoint nextTick = FNow;
    std::vector<epoll_event> events(EventsAtOnce);
    for (;;) {
        if (!FStopping)
            StartRuns();
        while (!FReady.empty() && !FStopping) {
            FServing.clear();
            FServing.swap(FReady);  // both keep their room from turn to turn
            for (const std::size_t index : FServing)
                if (FDevices[index].Run)
                    Service(index);
            if (!FStartsHeld)
                StartRuns();
        }
        if (FStopping)
            StopAll();
        // Devices still queued with no run in flight are held back by the
        // rollout (none of them may start): they are not started.
        if (FActive == 0 &&
            (FStopping || FStartsHeld ||
             ((FQueue.empty() || (FGate != nullptr && !FGate->Pending())) && FRetriesDue.empty())))
            break;

        TClock::TimePoint until = TClock::TimePoint::max();
        if (!FDeadlines.empty())
            until = FDeadlines.begin()->first;
        if (!FRetriesDue.empty())
            until = std::min(until, FRetriesDue.begin()->first);
        if (Tick)
            until = std::min(until, nextTick);
        if (until != TClock::TimePoint::max())
            until = OnWakeGrid(until);
        FObserver.Idle();
        const int count = WaitForEvents(events, until);
        if (count < 0 && errno != EINTR)
            return false;
        // A full report may have left out a readable link: then it speaks
        // for none of them.
        FReportWhole = count < static_cast<int>(events.size());
        for (int i = 0; i < count; ++i) {
            const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
            if (key == StopKey) {
                FStopping = true;
            } else if (key == GateKey) {
                FGate->TakeWake();  // StartRuns asks again
            } else if (TRun* run = FDevices[static_cast<std::size_t>(key)].Run.get(); run != nullptr) {
                run->Reported = true;
                MarkReady(static_cast<std::size_t>(key));
            }
        }
        FNow = FTime.Now();
        const TClock::TimePoint now = FNow;
        while (!FRetriesDue.empty() && FRetriesDue.begin()->first <= now)
            FRetriesDue.erase(FRetriesDue.begin());  // may start now: StartRuns takes it
        while (!FDeadlines.empty() && FDeadlines.begin()->first <= now) {
            const std::size_t index = FDeadlines.begin()->second;
            FDeadlines.erase(FDeadlines.begin());
            TRun& run = *FDevices[index].Run;
            run.Filed.reset();
            if (run.Deadline > now) {
                run.Filed = run.Deadline;
                FDeadlines.insert({run.Deadline, index});
            } else {
                MarkReady(index);
            }
        }
        if (Tick && now >= nextTick) {
            Tick();
            nextTick = now + Interval;
        }
    }
    return true;
}

void TFleet::MarkReady(std::size_t Index)
{
    TRun* run = FDevices[Index].Run.get();
    if (run != nullptr && !run->Ready) {
        run->Ready = true;
        FReady.push_back(Index);
    }
}

std::optional<std::size_t> TFleet::NextToStart()
{
    const TClock::TimePoint now = FNow;
    for (auto it = FQueue.begin(); it != FQueue.end();) {
        const std::size_t index = *it;
        TDevice& device = FDevices[index];
        if (device.Attempt > 0 && device.NotBefore > now) {
            ++it;  // a retry still pausing
            continue;
        }
        if (FGate == nullptr) {
            FQueue.erase(it);
            return index;
        }
        if (device.Attempt > 0) {
            // A retry: not once the failure budget is spent; the device
            // keeps the failure it had.
            if (FGate->MayRetry()) {
                FQueue.erase(it);
                return index;
            }
            it = FQueue.erase(it);
            device.Phase = TPhase::Ended;
            Finished(index);
            continue;
        }
        std::string why;
        switch (FGate->FirstRun(index, why)) {
        case TStartGate::TAnswer::Start:
            FQueue.erase(it);
            return index;
        case TStartGate::TAnswer::Wait:
            ++it;
            break;
        case TStartGate::TAnswer::Never:
            it = FQueue.erase(it);
            device.Last.Ending = TRunEnding::NotStarted;
            device.Last.Message = why;
            device.Phase = TPhase::Ended;
            break;
        case TStartGate::TAnswer::Elsewhere:
            it = FQueue.erase(it);
            break;
        }
    }
    return std::nullopt;
}

void TFleet::Finished(std::size_t Index)
{
    if (FGate != nullptr)
        FGate->Finished(Index, FDevices[Index].Last.Ending == TRunEnding::Ok);
}

void TFleet::StartRuns()
{
    bool started = false;
    while (!FStartsHeld && FActive < FSettings.Parallel) {
        const std::optional<std::size_t> next = NextToStart();
        if (!next)
            break;
        const std::size_t index = *next;
        started = true;
        TDevice& device = FDevices[index];
        const int attempt = ++device.Attempt;
        device.Phase = TPhase::Waiting;
        device.Start = FNow;
        device.Run = std::make_unique<TRun>(*this, index, FSettings);
        ++FActive;
        FObserver.Started(device.Address, attempt);
        TUploadRequest request;
        request.Address = Sockets::ParseAddress(device.Address);
        request.Password = FSettings.Password;
        request.Image = FImage;
        device.Run->Sequence.Begin(request);
        MarkReady(index);
    }
    if (started)
        FObserver.StartsDone();
}

void TFleet::Service(std::size_t Index)
{
    TDevice& device = FDevices[Index];
    TRun& run = *device.Run;
    run.Ready = false;
    // The loop's wait is the look at the link when a run's settle time ran
    // out (the engine takes it only then): its link was watched all along
    // and was not reported readable.
    bool quiet = FReportWhole && !run.Reported && run.WatchedFd >= 0 && run.WatchedFd == run.Link->Handle();
    run.Reported = false;
    for (int pass = 0; pass < PassesInARow; ++pass) {
        run.Sequence.Pass(quiet);
        quiet = false;
        if (run.Host.NoLink && run.Sequence.Running()) {
            // No socket: nothing went out. The run ends here, and the device
            // waits for another run to give back its descriptor.
            run.Sequence.Stop();
            TOutcome outcome;
            outcome.Ending = TRunEnding::NoLink;
            outcome.Errno = *run.Host.NoLink;
            outcome.EndedByErrno = true;
            Ended(Index, outcome, true);
            return;
        }
        if (!run.Sequence.Running()) {
            Ended(Index, OutcomeOf(run.Sequence.Result()), false);
            return;
        }
        if (run.Sequence.Phase() == TUploadSequence::TPhase::Sending)
            device.Phase = TPhase::Sending;
        if (!run.Sequence.WaitingFor().Now)
            break;
    }
    Watch(Index, run.Sequence.WaitingFor());
}

void TFleet::Watch(std::size_t Index, const TUploadSequence::TWait& Wait)
{
    TRun& run = *FDevices[Index].Run;
    if (Wait.Now) {
        MarkReady(Index);
        return;
    }
    if (Wait.Fd != run.WatchedFd) {
        if (run.WatchedFd >= 0)
            epoll_ctl(FPoll, EPOLL_CTL_DEL, run.WatchedFd, nullptr);
        run.WatchedFd = -1;
        if (Wait.Fd >= 0) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = Index;
            if (epoll_ctl(FPoll, EPOLL_CTL_ADD, Wait.Fd, &event) == 0)
                run.WatchedFd = Wait.Fd;
            else
                MarkReady(Index);  // look again at once rather than miss the reply
        }
    }
    run.Deadline = Wait.Deadline;
    if (!run.Filed || Wait.Deadline < *run.Filed) {
        if (run.Filed)
            FDeadlines.erase({*run.Filed, Index});
        run.Filed = Wait.Deadline;
        FDeadlines.insert({Wait.Deadline, Index});
    }
}

void TFleet::Unwatch(std::size_t Index)
{
    TRun& run = *FDevices[Index].Run;
    if (run.WatchedFd >= 0 && run.Link->Handle() == run.WatchedFd)
        epoll_ctl(FPoll, EPOLL_CTL_DEL, run.WatchedFd, nullptr);
    run.WatchedFd = -1;
    if (run.Filed)
        FDeadlines.erase({*run.Filed, Index});
    run.Filed.reset();
    if (run.Ready)
        std::erase(FReady, Index);
    run.Ready = false;
}

void TFleet::Ended(std::size_t Index, TOutcome Outcome, bool StartFailed)
{
    TDevice& device = FDevices[Index];
    Unwatch(Index);
    device.Run.reset();  // the link is closed already
    --FActive;
    FStartsHeld = false;
    Outcome.Seconds = SecondsSince(device.Start);
    device.Last = Outcome;
    bool retry = false;
    if (StartFailed && FActive > 0) {
        // Not the device's fault: it starts again, as the same try, once a
        // run in flight has ended.
        --device.Attempt;
        FQueue.push_front(Index);
        FStartsHeld = true;
        retry = true;
    } else if (Retryable(Outcome, device.Attempt) && !FStopping && (FGate == nullptr || FGate->MayRetry())) {
        // The device may still hold the failed upload for a while and ignore
        // a new password meanwhile: the retry pauses first.
        device.NotBefore = FNow + FSettings.RetryDelay;
        if (FSettings.RetryDelay.count() > 0)
            FRetriesDue.insert({device.NotBefore, Index});
        FQueue.push_back(Index);
        retry = true;
    }
    device.Phase = retry ? TPhase::Retrying : TPhase::Ended;
    if (!retry)
        Finished(Index);
    FObserver.RunEnded(device.Address, StartFailed && retry ? device.Attempt + 1 : device.Attempt, Outcome, retry);
}

void TFleet::StopAll()
{
    for (std::size_t i = 0; i < FDevices.size(); ++i) {
        if (!FDevices[i].Run)
            continue;
        FDevices[i].Run->Sequence.Stop();
        Ended(i, OutcomeOf(FDevices[i].Run->Sequence.Result()), false);
    }
}

bool TFleet::Retryable(const TOutcome& Outcome, int Attempt) const
{
    return (Outcome.Ending == TRunEnding::TimeOut || IsError(Outcome.Ending)) &&
           Attempt <= FSettings.Retries;
}

TDeviceView TFleet::View(int Index) const
{
    const TDevice& device = FDevices[static_cast<std::size_t>(Index)];
    TDeviceView view;
    view.Address = device.Address;
    view.Phase = device.Phase;
    view.Attempt = device.Attempt;
    view.Last = device.Last;
    if (device.Run) {
        view.Blocks = device.Run->Sequence.ProgressCount();
        view.Seconds = SecondsSince(device.Start);
    } else {
        view.Blocks = device.Last.Blocks;
        view.Seconds = device.Last.Seconds;
    }
    return view;
}

std::vector<TDeviceView> TFleet::Results() const
{
    std::vector<TDeviceView> results;
    for (int i = 0; i < Devices(); ++i) {
        TDeviceView view = View(i);
        if (view.Attempt == 0 && view.Last.Ending != TRunEnding::Skipped) {
            // Held back by the rollout, or stopped before its turn.
            if (view.Last.Ending != TRunEnding::NotStarted)
                view.Last.Ending = FStopping ? TRunEnding::NotReached : TRunEnding::NotStarted;
        } else if (view.Phase != TPhase::Ended) {
            view.Last.Ending = TRunEnding::Interrupted;
            view.Last.BeforeRetry = true;
        }
        results.push_back(view);
    }
    return results;
}

}  // namespace KelvoUpload
