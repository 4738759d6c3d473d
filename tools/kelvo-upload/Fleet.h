// SPDX-License-Identifier: GPL-3.0-or-later
// Many uploads at once. Each device gets runs of the loader's upload engine
// on a thread of its own: its own TUploadSequence, its own TUdpSocket
// (connected to that device only, so a reply never reaches another device's
// run) and its own poll() host. A pool of at most Parallel threads takes the
// devices in their order; a device whose run ended with "Time Out" or an
// error goes to the back of the queue again, up to Retries times.
//
// Stopping: when StopSignal becomes non-zero (a signal handler sets it and
// writes to WakeFd), every host's sleep ends at once because it also watches
// WakeFd; the host's event processing then ends the run by throwing, and the
// engine's usual clean-up closes the link and the file. Devices not started
// yet are left alone.
#pragma once

#include "tools/kelvo-upload/PackageImage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace KelvoUpload {

enum class TResult { Ok, InvalidAck, TimeOut, Error, Interrupted };

// "ok", "invalid-ack", "time-out", "error", "interrupted".
const char* ResultName(TResult Result);

// How one run ended.
struct TOutcome {
    TResult Result = TResult::Interrupted;
    std::optional<int> Errno;  // the first socket error of the run ("Error = N")
    int Blocks = 0;            // blocks the device answered
    double Seconds = 0;        // from the run's start to its end
    std::string Message;       // the run's ending as the loader shows it; "" when done
};

// Works out a run's outcome from what its host showed: the error texts in
// order, whether the run was stopped, and the blocks answered. A run that
// sent everything but had a socket error on the way ("Error = N") counts as
// an error: the device may have missed the password or the end datagram.
TOutcome ClassifyRun(const std::vector<std::string>& Errors, bool Stopped, int Blocks);

enum class TPhase { Queued, Waiting, Sending, Ended, Retrying };

// What one device is doing, as the live view shows it.
struct TDeviceView {
    std::string Address;
    TPhase Phase = TPhase::Queued;
    int Attempt = 0;        // 1 for the first run
    int Blocks = 0;
    double Seconds = 0;     // of the run in flight, or of the last one
    TOutcome Last;          // the last run's outcome, once one ended
};

// Events of the runs, called on the runs' threads.
class TFleetObserver {
public:
    virtual ~TFleetObserver() = default;
    virtual void Started(const std::string& Address, int Attempt) = 0;
    virtual void PasswordSent(const std::string& Address, int Attempt) = 0;
    virtual void SocketError(const std::string& Address, int Attempt, int Errno) = 0;
    virtual void RunEnded(const std::string& Address, int Attempt, const TOutcome& Outcome, bool Retry) = 0;
};

struct TFleetSettings {
    std::string Password;                 // Latin-1 bytes
    std::chrono::milliseconds Wait{7000};  // after the password
    int Parallel = 1;
    int Retries = 0;
};

class TFleet {
public:
    TFleet(std::vector<std::string> Addresses, const TPackageImage& Image, TFleetSettings Settings,
           TFleetObserver& Observer, const std::atomic<int>& StopSignal, int WakeFd);
    TFleet(const TFleet&) = delete;
    TFleet& operator=(const TFleet&) = delete;

    // Runs every device; calls Tick on the calling thread every Interval
    // until the last run has ended, and returns then.
    void Run(const std::function<void()>& Tick, std::chrono::milliseconds Interval);

    int Devices() const { return static_cast<int>(FDevices.size()); }
    int ImageBlocks() const { return FImageBlocks; }
    TDeviceView View(int Index) const;
    // Each device's final result: its last run's outcome, or Interrupted for
    // one that was stopped or never started.
    std::vector<TDeviceView> Results() const;

private:
    struct TDevice {
        std::string Address;
        TPhase Phase = TPhase::Queued;
        int Attempt = 0;
        std::atomic<int> Blocks{0};
        std::chrono::steady_clock::time_point Start{};
        TOutcome Last;
    };

    void Worker();
    TOutcome RunOnce(TDevice& Device, int Attempt);
    bool Retryable(const TOutcome& Outcome, int Attempt) const;
    void SetPhase(TDevice& Device, TPhase Phase);

    std::deque<TDevice> FDevices;
    const TPackageImage& FImage;
    int FImageBlocks;
    TFleetSettings FSettings;
    TFleetObserver& FObserver;
    const std::atomic<int>& FStopSignal;
    int FWakeFd;

    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<std::size_t> FQueue;  // devices waiting for a run
    int FActive = 0;                 // runs in flight
    int FWorkers = 0;                // threads not finished yet
};

}  // namespace KelvoUpload
