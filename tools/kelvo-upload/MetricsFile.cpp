// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/MetricsFile.h"

#include "history/RunFacts.h"
#include "platform/posix/SysUtils.h"
#include "tools/kelvo-pkg/SafeWrite.h"

using KelvoUpload::EndingName;
using KelvoUpload::TFleetObserver;
using KelvoUpload::TOutcome;
using KelvoUpload::TRunEnding;

namespace KelvoUploadTool {

TMetricsFile::TMetricsFile(TFleetObserver& Next, std::string Path, KelvoHistory::TRunStart Package, TWarn Warn)
    : TObserverRelay(Next), FPath(std::move(Path)), FPackage(std::move(Package)), FWarn(std::move(Warn))
{
}

// Unlike Write, nothing is caught here, so a path that cannot be written reaches the caller as an
// exception.
void TMetricsFile::WriteEmpty(const std::string& Path)
{
    KelvoPkg::WriteFileAtomically(Path, KelvoHistory::MetricsText({}), true, false, false);
}

void TMetricsFile::Write()
{
    try {
        // Not synced: a view of the moment, written again within a second.
        KelvoPkg::WriteFileAtomically(FPath, KelvoHistory::MetricsText(FDevices), true, false, false);
        // Set only after a successful write: a failed one leaves the old time, so the next change
        // need not wait a further interval.
        FWritten = std::chrono::steady_clock::now();
        FChanged = false;
    } catch (const Exception& error) {
        FChanged = false;  // tried again at the next change
        if (!FWarned && FWarn)
            FWarn(std::string(error.what()) + "; the metrics file is not kept up to date");
        FWarned = true;
    }
}

void TMetricsFile::Tick()
{
    // Changes within the interval are gathered: one made 300 ms after a write waits until a Tick
    // at 1000 ms or later, and goes out with those that came between.
    if (FChanged && std::chrono::steady_clock::now() - FWritten >= WriteInterval)
        Write();
}

void TMetricsFile::Flush()
{
    // No look at the interval, or a change made just after the last write would stay out of the
    // file.
    if (FChanged)
        Write();
}

KelvoHistory::TDeviceMetrics& TMetricsFile::Device(const std::string& Address)
{
    // The size before the append is the new entry's index: the third address gets 2. A known
    // address keeps its index and adds nothing.
    const auto [at, added] = FIndex.try_emplace(Address, FDevices.size());
    if (added)
        FDevices.emplace_back();
    // The reference points into the vector, so a later call that adds an address may leave it
    // dangling.
    return FDevices[at->second];
}

void TMetricsFile::Started(const std::string& Address, int Attempt)
{
    KelvoHistory::TRunRecord& last = Device(Address).Last;
    // A retry clears the ending of the attempt before it; the counts and LastSuccess stand beside
    // Last and stay.
    last = KelvoHistory::TRunRecord{};
    // Fills the base part of the record alone, and comes before the assignments below so that it
    // cannot overwrite them.
    static_cast<KelvoHistory::TRunStart&>(last) = FPackage;
    last.Device = Address;
    last.Attempt = Attempt;
    last.Started = KelvoHistory::IsoNow();
    FChanged = true;
    TObserverRelay::Started(Address, Attempt);
}

void TMetricsFile::RunEnded(const std::string& Address, int Attempt, const TOutcome& Outcome, bool Retry)
{
    // Asked of the index first, because Device would add an entry for an unknown address.
    if (FIndex.count(Address) == 0) {
        TObserverRelay::RunEnded(Address, Attempt, Outcome, Retry);  // never started: no run to tell of
        return;
    }
    KelvoHistory::TDeviceMetrics& device = Device(Address);
    const std::string result(EndingName(Outcome.Ending));
    device.Last.Ended = KelvoHistory::IsoNow();
    device.Last.ResultName = result;
    device.Last.BlocksAnswered = Outcome.Blocks;
    device.Last.Errno = Outcome.Errno;
    device.Last.Seconds = Outcome.Seconds;
    device.Last.StrayReplies = Outcome.StrayReplies;
    // Counts attempts, not devices: an address that fails once and then succeeds adds one to each
    // of two endings.
    ++device.Ended[result];
    device.StrayReplies += Outcome.StrayReplies;
    if (Outcome.Ending == TRunEnding::Ok)
        device.LastSuccess = device.Last.Ended;
    FChanged = true;
    TObserverRelay::RunEnded(Address, Attempt, Outcome, Retry);
}

}  // namespace KelvoUploadTool
