// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/Fleet.h"

#include "platform/posix/Sockets.h"
#include "upload/Protocol.h"
#include "upload/UploadHost.h"
#include "upload/UploadPlan.h"
#include "upload/UploadSequence.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The epoll key of the stop pipe; runs are keyed by their device's index.
constexpr std::uint64_t StopKey = ~std::uint64_t{0};
// Passes one run may take in a row before the others get their turn.
constexpr int PassesInARow = 16;
constexpr int EventsAtOnce = 256;

double SecondsSince(Clock::time_point Start)
{
    return std::chrono::duration<double>(Clock::now() - Start).count();
}

}  // namespace

struct TFleet::TRun {
    explicit TRun(const TFleetSettings& Settings) : Sequence(Host, Link, Settings.Wait, Settings.ReplyTimeout)
    {
        if (TFleetTap* tap = Settings.Tap)
            Link.OnTraffic = [this, tap](TUdpSocket& Sender, bool Sent, const char* Data, std::size_t Len) {
                // The first step sends the password and nothing else.
                const bool password = Sent && Sequence.CurrentStep() == TUploadSequence::StepSendWriteReq;
                tap->Datagram(Sender, Sent, password, Data, Len);
            };
    }
    TUploadHost Host;  // nothing to show, and the loop never sleeps inside a run
    TUdpSocket Link;
    TUploadSequence Sequence;
    int WatchedFd = -1;
    // The run's next deadline, and the one it is filed under in FDeadlines
    // (never later: a deadline that moves later is filed again only when
    // its old entry comes due, so a block's reply wait costs no refiling).
    Clock::time_point Deadline{};
    std::optional<Clock::time_point> Filed;
    bool Ready = false;           // in FReady
    bool PasswordReported = false;
    std::size_t ErrorsReported = 0;
};

TOutcome OutcomeOf(const TRunResult& Run)
{
    TOutcome outcome;
    outcome.Result = Run.Ending;
    outcome.Blocks = Run.BlocksAnswered;
    outcome.StrayReplies = Run.StrayReplies;
    outcome.PasswordSent = Run.PasswordSent;
    outcome.PasswordWaitOver = Run.PasswordWaitOver;
    if (!Run.SocketErrors.empty())
        outcome.Errno = Run.SocketErrors.front();
    switch (Run.Ending) {
    case TRunEnding::Ok: break;
    case TRunEnding::SocketError:
        outcome.EndedByErrno = true;
        outcome.Message = "Error = " + std::to_string(outcome.Errno.value_or(0));
        break;
    case TRunEnding::InvalidAck: outcome.Message = "Invalid ACK"; break;
    case TRunEnding::TimeOut: outcome.Message = "Time Out"; break;
    case TRunEnding::OpenFailed: outcome.Message = "Could Not Open File"; break;
    case TRunEnding::ReadFailed: outcome.Message = "Could Not Read File"; break;
    case TRunEnding::AddressRefused: outcome.Message = "the run could not read the device's address"; break;
    case TRunEnding::Running:
    case TRunEnding::NoFileSelected:
    case TRunEnding::Interrupted:
    case TRunEnding::Skipped:
    case TRunEnding::NotStarted:
        outcome.Result = TRunEnding::Interrupted;
        outcome.Message = "interrupted";
        break;
    }
    return outcome;
}

TFleet::TFleet(std::vector<std::string> Addresses, std::span<const unsigned char> Image, TFleetSettings Settings,
               TFleetObserver& Observer, int StopFd, TStartGate* Gate)
    : FImage(Image), FImageBlocks(PlanUpload(static_cast<std::int64_t>(Image.size())).Blocks),
      FSettings(std::move(Settings)), FObserver(Observer), FStopFd(StopFd), FGate(Gate)
{
    FDevices.resize(Addresses.size());
    for (std::size_t i = 0; i < Addresses.size(); ++i) {
        FDevices[i].Address = std::move(Addresses[i]);
        std::string why;
        if (FGate != nullptr && FGate->Skipped(i, why)) {
            FDevices[i].Phase = TPhase::Ended;
            FDevices[i].Last.Result = TRunEnding::Skipped;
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
    Clock::time_point nextTick = Clock::now();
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
            (FStopping || FStartsHeld || ((FQueue.empty() || FGate != nullptr) && FRetriesDue.empty())))
            break;

        Clock::time_point until = Clock::time_point::max();
        if (!FDeadlines.empty())
            until = FDeadlines.begin()->first;
        if (!FRetriesDue.empty())
            until = std::min(until, FRetriesDue.begin()->first);
        if (Tick)
            until = std::min(until, nextTick);
        int timeout = -1;
        if (until != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
        }
        FObserver.Idle();
        const int count = epoll_wait(FPoll, events.data(), static_cast<int>(events.size()), timeout);
        if (count < 0 && errno != EINTR)
            return false;
        for (int i = 0; i < count; ++i) {
            if (events[static_cast<std::size_t>(i)].data.u64 == StopKey)
                FStopping = true;
            else
                MarkReady(static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.u64));
        }
        const Clock::time_point now = Clock::now();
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
    const Clock::time_point now = Clock::now();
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
            device.Last.Result = TRunEnding::NotStarted;
            device.Last.Message = why;
            device.Phase = TPhase::Ended;
            break;
        }
    }
    return std::nullopt;
}

void TFleet::Finished(std::size_t Index)
{
    if (FGate != nullptr)
        FGate->Finished(Index, FDevices[Index].Last.Result == TRunEnding::Ok);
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
        device.Start = Clock::now();
        device.Run = std::make_unique<TRun>(FSettings);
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
    // The first pass follows the loop's wait or other runs' passes; the
    // next ones follow it straight, unless the observer was called between.
    bool straight = false;
    for (int pass = 0; pass < PassesInARow; ++pass) {
        const bool starting = run.Sequence.CurrentStep() == TUploadSequence::StepSendWriteReq;
        run.Sequence.Pass(straight);
        straight = true;
        const TRunResult& result = run.Sequence.Result();
        for (; run.ErrorsReported < result.SocketErrors.size(); ++run.ErrorsReported) {
            FObserver.SocketError(device.Address, device.Attempt, result.SocketErrors[run.ErrorsReported]);
            straight = false;
        }
        if (starting && run.Sequence.Running() && !run.Link.Active()) {
            // No socket: nothing went out. The run ends here, and the device
            // waits for another run to give back its descriptor.
            run.Sequence.Stop();
            TOutcome outcome;
            outcome.Result = TRunEnding::SocketError;
            outcome.Errno = result.SocketErrors.empty() ? EMFILE : result.SocketErrors.front();
            outcome.EndedByErrno = true;
            outcome.Message = std::string("cannot open a socket: ") + std::strerror(*outcome.Errno);
            Ended(Index, outcome, true);
            return;
        }
        if (!run.Sequence.Running()) {
            Ended(Index, OutcomeOf(result), false);
            return;
        }
        const std::uint16_t step = run.Sequence.CurrentStep();
        if (!run.PasswordReported && step == TUploadSequence::StepPasswordWait) {
            run.PasswordReported = true;
            FObserver.PasswordSent(device.Address, device.Attempt);
            straight = false;
        }
        if (step != TUploadSequence::StepPasswordWait && step != TUploadSequence::StepSendWriteReq)
            device.Phase = TPhase::Sending;
        // Right after a block went out its reply cannot be there yet: the
        // run's next pass comes when the link is readable or its reply time
        // is up, rather than at once.
        if (!run.Sequence.WaitingFor(true).Now)
            break;
    }
    Watch(Index, run.Sequence.WaitingFor(true));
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
    if (run.WatchedFd >= 0 && run.Link.Handle() == run.WatchedFd)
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
        device.NotBefore = Clock::now() + FSettings.RetryDelay;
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
    return (Outcome.Result == TRunEnding::TimeOut || IsError(Outcome.Result)) &&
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
        if (view.Attempt == 0 && view.Last.Result != TRunEnding::Skipped) {
            // Held back by the rollout, or stopped before its turn.
            view.Last.Result = TRunEnding::NotStarted;
            if (view.Last.Message.empty())
                view.Last.Message = "not started";
        } else if (view.Phase != TPhase::Ended) {
            view.Last.Result = TRunEnding::Interrupted;
            view.Last.Message = "interrupted before its retry";
        }
        results.push_back(view);
    }
    return results;
}

