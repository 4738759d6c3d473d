// SPDX-License-Identifier: GPL-3.0-or-later
// Many uploads at once, on one thread. Each device gets runs of the upload
// engine: its own TUploadSequence and its own link (a UDP socket connected
// to that device only, so a reply never reaches another device's run), all driven
// from one epoll loop that also watches the stop pipe. The loop owns the
// runs: it waits on the descriptors and deadlines they name and calls them
// back in. Every run reads the one image in memory. At most Parallel runs
// are in flight; the devices start in their order (as the start gate
// allows), and a device whose run ended with a time-out or an error goes to
// the back of the queue again, up to Retries times.
//
// Stopping: when the stop pipe becomes readable, every run in flight is
// ended with the engine's usual clean-up (link closed) and reported as
// interrupted; devices not started yet are left alone.
//
// A large fleet runs over several such loops, one thread each, that share
// one start gate (TFleetLoops, FleetLoops.h).
#pragma once

#include "platform/posix/Sockets.h"
#include "upload/Clock.h"
#include "upload/Link.h"
#include "upload/Protocol.h"
#include "upload/RunResult.h"
#include "upload/StartGate.h"
#include "upload/UploadSequence.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

struct epoll_event;

namespace KelvoUpload {

// How one device's run ended, in the form the reports take it: the
// engine's result (TRunResult) with the loop's own facts beside it.
// Ending is Skipped when the history says the device has the image
// (--skip-current); NotStarted when the canary stage or the failure budget
// held it back; NotReached when an interrupt came before its turn. The
// engine gives no words: each front end words an ending itself.
struct TOutcome {
    TRunEnding Ending = TRunEnding::Interrupted;
    std::optional<int> Errno;  // the first socket error of the run ("Error = N")
    bool EndedByErrno = false; // the socket error is the ending itself (SocketError, NoLink)
    int Blocks = 0;            // blocks the device answered, as the window's bar counts them
    double Seconds = 0;        // from the run's start to its end
    int StrayReplies = 0;      // replies dropped unread before a block or the end went out
    bool PasswordSent = false; // the password datagram left the socket
    bool PasswordWaitOver = false;  // block 1 went out (or was to go)
    bool BeforeRetry = false;  // Interrupted while its retry was waiting
    // Why the rollout skipped the device or held it back, in the start
    // gate's words; "" otherwise.
    std::string Message;
};

// A run's outcome from the engine's result.
TOutcome OutcomeOf(const TRunResult& Run);

enum class TPhase { Queued, Waiting, Sending, Ended, Retrying };

// What one device is doing, as the live view shows it.
struct TDeviceView {
    std::string Address;
    TPhase Phase = TPhase::Queued;
    int Attempt = 0;        // 1 for the first run
    int Blocks = 0;         // answered, in the run in flight or the last one
    double Seconds = 0;     // of the run in flight, or of the last one
    TOutcome Last;          // the last run's outcome, once one ended
};

// Events of the runs, called on the fleet's thread as they happen.
class TFleetObserver {
public:
    virtual ~TFleetObserver() = default;
    virtual void Started(const std::string& Address, int Attempt) = 0;
    virtual void PasswordSent(const std::string& Address, int Attempt) = 0;
    virtual void SocketError(const std::string& Address, int Attempt, int Errno) = 0;
    virtual void RunEnded(const std::string& Address, int Attempt, const TOutcome& Outcome, bool Retry) = 0;
    // The runs Started since the last call are about to send their first
    // datagram.
    virtual void StartsDone() {}
    // The loop is about to wait for the runs' sockets and deadlines.
    virtual void Idle() {}
};

// Sees every datagram of every run as it passes the run's socket (a
// capture). Password: this is the password datagram.
class TFleetTap {
public:
    virtual ~TFleetTap() = default;
    virtual void Datagram(const TUdpSocket& Link, bool Sent, bool Password, const char* Data, std::size_t Len) = 0;
};

struct TFleetSettings {
    std::string_view Password;            // Latin-1 bytes, kept by the caller while the fleet runs
    std::chrono::milliseconds Wait = Protocol::PasswordWait;  // after the password
    std::chrono::milliseconds ReplyTimeout = Protocol::ReplyTimeout;
    // From a reply to the next datagram of its run, at least (0: none).
    std::chrono::microseconds Settle = Protocol::SettleTime;
    int Parallel = 1;
    int Retries = 0;
    // From a run's end to its retry's start.
    std::chrono::milliseconds RetryDelay{0};
    TFleetTap* Tap = nullptr;  // none: no capture (only the real links are seen)
    // The loop's clock and its runs': each turn of the loop reads it once,
    // and sleeps on it (none: the real one).
    TClock* Time = nullptr;
    // Makes each run's link (none: a UDP socket of the run's own).
    std::function<std::unique_ptr<TLink>()> MakeLink;
};

// What a report looks at between the loop's turns: each device's state.
class TFleetViews {
public:
    virtual ~TFleetViews() = default;
    virtual int Devices() const = 0;
    virtual int ImageBlocks() const = 0;
    virtual TDeviceView View(int Index) const = 0;
};

class TFleet : public TFleetViews {
public:
    // Image is the package's image, kept by the caller until Run returns.
    // StopFd becomes readable when the runs are to stop (-1: never). Gate,
    // when given, decides for these devices (indexes in the same order):
    // skipped devices never start, the rest start as it allows.
    TFleet(std::vector<std::string> Addresses, std::span<const unsigned char> Image, TFleetSettings Settings,
           TFleetObserver& Observer, int StopFd, TStartGate* Gate = nullptr);
    ~TFleet();
    TFleet(const TFleet&) = delete;
    TFleet& operator=(const TFleet&) = delete;

    // Runs every device; calls Tick every Interval (nothing: never) until
    // the last run has ended, and returns then. False, with errno set, when
    // the loop cannot be set up (nothing has been sent then).
    bool Run(const std::function<void()>& Tick, std::chrono::milliseconds Interval);
    // True once the stop pipe was seen readable.
    bool Stopped() const { return FStopping; }

    int Devices() const override { return static_cast<int>(FDevices.size()); }
    int ImageBlocks() const override { return FImageBlocks; }
    TDeviceView View(int Index) const override;
    // Each device's final result: its last run's outcome; Skipped for a
    // device that has the image; NotStarted for one held back, NotReached
    // for one stopped before its turn; Interrupted for one stopped before
    // its retry.
    std::vector<TDeviceView> Results() const;

private:
    struct TRunHost;
    struct TRun;
    struct TDevice {
        std::string Address;
        TPhase Phase = TPhase::Queued;
        int Attempt = 0;
        TClock::TimePoint Start{};
        TOutcome Last;
        std::unique_ptr<TRun> Run;  // while a run is in flight
        TClock::TimePoint NotBefore{};  // a retry starts no earlier
    };
    using TDeadline = std::pair<TClock::TimePoint, std::size_t>;

    void StartRuns();
    // The next queued device that may start now, taken from the queue;
    // devices the rollout holds back for good leave it.
    std::optional<std::size_t> NextToStart();
    void Finished(std::size_t Index);
    void Service(std::size_t Index);
    void Watch(std::size_t Index, const TUploadSequence::TWait& Wait);
    void Unwatch(std::size_t Index);
    void Ended(std::size_t Index, TOutcome Outcome, bool StartFailed);
    void StopAll();
    void MarkReady(std::size_t Index);
    bool Retryable(const TOutcome& Outcome, int Attempt) const;
    double SecondsSince(TClock::TimePoint Start) const;
    int WaitForEvents(std::vector<epoll_event>& Events, TClock::TimePoint Until);

    std::vector<TDevice> FDevices;
    std::span<const unsigned char> FImage;
    int FImageBlocks;
    TFleetSettings FSettings;
    TClock& FTime;
    TClock::TimePoint FNow{};  // read once a turn of the loop
    TFleetObserver& FObserver;
    int FStopFd;
    int FPoll = -1;                  // the epoll descriptor
    bool FStopping = false;
    std::deque<std::size_t> FQueue;  // devices waiting for a run
    std::vector<std::size_t> FReady; // runs that can take a pass now
    std::vector<std::size_t> FServing;  // those taking their pass in this turn
    std::set<TDeadline> FDeadlines;  // the runs' next deadlines
    std::set<TDeadline> FRetriesDue; // retries still pausing, by the time they may start
    int FActive = 0;                 // runs in flight
    TStartGate* FGate;
    // A run could not get its socket: start no other run before one ends.
    bool FStartsHeld = false;
    // The last wait's report of readable links was not cut short.
    bool FReportWhole = false;
};

}  // namespace KelvoUpload
