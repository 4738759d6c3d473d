// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/Fleet.h"

#include "platform/posix/Sockets.h"
#include "upload/PollHost.h"
#include "upload/Protocol.h"
#include "upload/UploadSequence.h"

#include <algorithm>
#include <charconv>
#include <thread>

namespace KelvoUpload {

namespace {

using Clock = std::chrono::steady_clock;

// Uploads one image to many devices with a limited number of worker threads, and runs failed
// devices again. Run starts the workers and ticks until they are done; each Worker takes a device
// index from FQueue, has RunOnce drive the upload sequence, and stores the outcome or queues the
// device again. ClassifyRun turns the error texts the host collected into a result. FMutex guards
// the queue, the counters and the device records, while the block count is atomic so that View can
// follow a run. The stop signal ends the workers and interrupts runs in flight.
constexpr std::string_view SocketErrorPrefix = "Error = ";

// Thrown out of the host's event processing to end a run early; the engine
// closes its link and file on the way out.
struct TRunStopped {};

// The poll() host of one run, telling when the password wait starts.
class TRunHost : public TPollHost {
public:
    std::function<void()> OnPasswordWait;

    void SetTimerEnabled(bool Enabled, std::chrono::milliseconds Interval) override
    {
        // Read before the base call, which changes the timer's state. Only a step from off to on
        // is reported, not a new interval for a running timer.
        const bool starting = Enabled && !TimerEnabled();
        TPollHost::SetTimerEnabled(Enabled, Interval);
        if (starting && OnPasswordWait)
            OnPasswordWait();
    }
};

// The whole rest of the text must be a number that fits an int: "Error = 111" gives 111, while
// "Error = 111x" and "Time Out" give nothing.
std::optional<int> SocketErrno(const std::string& Text)
{
    if (Text.rfind(SocketErrorPrefix, 0) != 0)
        return std::nullopt;
    int value = 0;
    const char* first = Text.data() + SocketErrorPrefix.size();
    const char* last = Text.data() + Text.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last)
        return std::nullopt;
    return value;
}

double SecondsSince(Clock::time_point Start)
{
    return std::chrono::duration<double>(Clock::now() - Start).count();
}

}  // namespace

const char* ResultName(TResult Result)
{
    switch (Result) {
    case TResult::Ok: return "ok";
    case TResult::InvalidAck: return "invalid-ack";
    case TResult::TimeOut: return "time-out";
    case TResult::Error: return "error";
    // Leaves the switch so that the function returns a name for any value.
    case TResult::Interrupted: break;
    }
    return "interrupted";
}

// A stop outranks every error text, then the last text decides. "Error = 111" followed by "Time
// Out" is a TimeOut that keeps Errno 111; "Error = 111" alone is an Error with that text as its
// message.
TOutcome ClassifyRun(const std::vector<std::string>& Errors, bool Stopped, int Blocks)
{
    TOutcome outcome;
    outcome.Blocks = Blocks;
    std::string firstSocketError;
    for (const std::string& text : Errors)
        if (const std::optional<int> code = SocketErrno(text); code && !outcome.Errno) {
            outcome.Errno = code;
            firstSocketError = text;
        }
    const std::string last = Errors.empty() ? "" : Errors.back();
    if (Stopped) {
        outcome.Result = TResult::Interrupted;
        outcome.Message = "interrupted";
    } else if (last == "Invalid ACK") {
        outcome.Result = TResult::InvalidAck;
        outcome.Message = last;
    } else if (last == "Time Out") {
        outcome.Result = TResult::TimeOut;
        outcome.Message = last;
    } else if (!last.empty() && !SocketErrno(last)) {
        outcome.Result = TResult::Error;  // "Could Not Open File", "Could Not Read File", ...
        // The last text is a socket error here, or there was none after it that decides; Ok is
        // left only when no socket error was shown.
        outcome.Message = last;
    } else if (outcome.Errno) {
        outcome.Result = TResult::Error;
        outcome.Message = firstSocketError;
    } else {
        outcome.Result = TResult::Ok;
    }
    return outcome;
}

TFleet::TFleet(std::vector<std::string> Addresses, const TPackageImage& Image, TFleetSettings Settings,
               TFleetObserver& Observer, const std::atomic<int>& StopSignal, int WakeFd)
    : FImage(Image), FImageBlocks(Image.Blocks()), FSettings(std::move(Settings)), FObserver(Observer),
      FStopSignal(StopSignal), FWakeFd(WakeFd)
{
    // FDevices is filled here and not resized later, so the queue's indices and the workers'
    // references stay valid.
    for (std::string& address : Addresses) {
        FDevices.emplace_back();
        FDevices.back().Address = std::move(address);
        FQueue.push_back(FDevices.size() - 1);
    }
}

void TFleet::Run(const std::function<void()>& Tick, std::chrono::milliseconds Interval)
{
    // No more threads than devices, as further ones would find nothing to do.
    const int threads = std::min<int>(FSettings.Parallel, Devices());
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(FMutex);
        // Set before any thread starts, because each worker lowers it on leaving.
        FWorkers = threads;
    }
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([this] { Worker(); });
    {
        std::unique_lock lock(FMutex);
        while (FWorkers > 0) {
            // A worker's notification also ends this wait, so ticks can come sooner than Interval.
            FChanged.wait_for(lock, Interval);
            // Tick runs unlocked, so it can call View, which takes FMutex, and does not hold up
            // the workers.
            lock.unlock();
            if (Tick)
                Tick();
            lock.lock();
        }
    }
    for (std::thread& worker : workers)
        worker.join();
}

void TFleet::Worker()
{
    std::unique_lock lock(FMutex);
    for (;;) {
        // Wait while the queue is empty but runs in flight may still send a
        // device back to it.
        FChanged.wait(lock, [this] { return FStopSignal.load() != 0 || !FQueue.empty() || FActive == 0; });
        // An empty queue here means no run is in flight either, so no retry can still arrive.
        if (FStopSignal.load() != 0 || FQueue.empty())
            break;
        TDevice& device = FDevices[FQueue.front()];
        const std::size_t index = FQueue.front();
        FQueue.pop_front();
        ++FActive;
        // The index is off the queue, so no other worker runs this device while the lock is
        // released.
        const int attempt = ++device.Attempt;
        device.Phase = TPhase::Waiting;
        device.Blocks = 0;
        device.Start = Clock::now();
        lock.unlock();

        const TOutcome outcome = RunOnce(device, attempt);

        lock.lock();
        // Lowering FActive and queueing the retry happen under one lock; otherwise a waiting
        // worker could see an empty queue with nothing active and leave too early.
        --FActive;
        device.Last = outcome;
        const bool retry = Retryable(outcome, attempt) && FStopSignal.load() == 0;
        device.Phase = retry ? TPhase::Retrying : TPhase::Ended;
        if (retry)
            FQueue.push_back(index);
        lock.unlock();
        // Called unlocked, after the outcome is stored, so an observer that asks View sees the new
        // state.
        FObserver.RunEnded(device.Address, attempt, outcome, retry);
        lock.lock();
        FChanged.notify_all();
    }
    --FWorkers;
    FChanged.notify_all();
}

// Attempts count from 1: with Retries at 2, attempts 1 and 2 may be repeated and the third is the
// last. An invalid ACK is a refusal by the device and is not tried again.
bool TFleet::Retryable(const TOutcome& Outcome, int Attempt) const
{
    return (Outcome.Result == TResult::TimeOut || Outcome.Result == TResult::Error) &&
           Attempt <= FSettings.Retries;
}

// Takes FMutex itself, so the caller must not hold it; RunOnce runs without it.
void TFleet::SetPhase(TDevice& Device, TPhase Phase)
{
    std::lock_guard lock(FMutex);
    Device.Phase = Phase;
}

TOutcome TFleet::RunOnce(TDevice& Device, int Attempt)
{
    const Clock::time_point start = Clock::now();
    FObserver.Started(Device.Address, Attempt);
    const TRunFile file = FImage.MakeRunFile();
    if (!file.Valid()) {
        TOutcome outcome;
        outcome.Result = TResult::Error;
        outcome.Message = "cannot make the run's copy of the image";
        return outcome;
    }

    TRunHost host;
    host.Address = Device.Address;
    host.Password = FSettings.Password;
    host.WakeFd = FWakeFd;
    TUdpSocket link;
    TUploadSequence sequence(host, link, FSettings.Wait, Protocol::ReplyTimeout);
    host.Attach(sequence, link);
    bool stopped = false;
    host.OnProcessMessages = [this, &stopped] {
        if (FStopSignal.load(std::memory_order_relaxed) != 0) {
            // The flag tells ClassifyRun about the stop, since the exception leaves no error text
            // behind.
            stopped = true;
            throw TRunStopped{};
        }
    };
    host.OnPasswordWait = [&] { FObserver.PasswordSent(Device.Address, Attempt); };
    host.OnShowError = [&](const std::string& Text) {
        // Only socket errors are passed on at once; other texts are judged after the run through
        // host.Errors().
        if (const std::optional<int> code = SocketErrno(Text))
            FObserver.SocketError(Device.Address, Attempt, *code);
    };
    host.OnProgress = [&](int Position) {
        // The first counted block moves the device from Waiting to Sending; later ones only store
        // the atomic count and need no lock.
        if (Position == 1)
            SetPhase(Device, TPhase::Sending);
        Device.Blocks.store(Position, std::memory_order_relaxed);
    };

    try {
        sequence.Upload(file.Path());
    } catch (const TRunStopped&) {
        // The engine has closed the link and the file on the way out.
    }
    TOutcome outcome = ClassifyRun(host.Errors(), stopped, host.Progress);
    // A run without errors must also have counted every block: 40 of 64 becomes an Error, which
    // Retryable may send round again.
    if (outcome.Result == TResult::Ok && outcome.Blocks != FImageBlocks) {
        outcome.Result = TResult::Error;  // never report a partial image as done
        outcome.Message = "ended after " + std::to_string(outcome.Blocks) + " of " +
                          std::to_string(FImageBlocks) + " blocks";
    }
    outcome.Seconds = SecondsSince(start);
    return outcome;
}

// Copies the record under the lock; Index must be from 0 to Devices() - 1 and is not checked.
TDeviceView TFleet::View(int Index) const
{
    std::lock_guard lock(FMutex);
    const TDevice& device = FDevices[static_cast<std::size_t>(Index)];
    TDeviceView view;
    view.Address = device.Address;
    view.Phase = device.Phase;
    view.Attempt = device.Attempt;
    view.Last = device.Last;
    // A run in flight shows its live count and time; a device that waits for a retry shows the
    // figures of its last run.
    const bool inFlight = device.Phase == TPhase::Waiting || device.Phase == TPhase::Sending;
    view.Blocks = inFlight ? device.Blocks.load(std::memory_order_relaxed) : device.Last.Blocks;
    view.Seconds = inFlight ? SecondsSince(device.Start) : device.Last.Seconds;
    return view;
}

// Keeps the order of the addresses. Each View locks on its own, so the list is one consistent
// picture only after Run has returned.
std::vector<TDeviceView> TFleet::Results() const
{
    std::vector<TDeviceView> results;
    for (int i = 0; i < Devices(); ++i) {
        TDeviceView view = View(i);
        if (view.Phase != TPhase::Ended) {
            // Stopped before its turn, or before its retry.
            view.Last.Result = TResult::Interrupted;
            view.Last.Message = view.Attempt == 0 ? "not started" : "interrupted before its retry";
        }
        results.push_back(view);
    }
    return results;
}

}  // namespace KelvoUpload
