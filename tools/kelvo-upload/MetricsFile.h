// SPDX-License-Identifier: GPL-3.0-or-later
// The rollout's metrics file (--metrics-file): an observer that passes every
// event on and keeps, per device, what kelvo-history --metrics tells of the
// whole history, for this rollout's runs alone. The file is replaced whole
// (written beside it, then renamed), so that node_exporter's textfile
// collector reads the old or the new text, never a part: once before the
// first datagram, at most every WriteInterval while the runs change it, and
// at Flush. A file that cannot be written later warns once; the uploads go
// on as if there were none.
#pragma once

#include "history/Metrics.h"
#include "tools/kelvo-upload/ObserverRelay.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace KelvoUploadTool {

class TMetricsFile : public TObserverRelay {
public:
    using TWarn = std::function<void(const std::string& Message)>;

    // Package holds what every run sends (package, image digest, key,
    // description); Warn tells a failed write.
    TMetricsFile(KelvoUpload::TFleetObserver& Next, std::string Path, KelvoHistory::TRunStart Package, TWarn Warn);

    static constexpr std::chrono::milliseconds WriteInterval{1000};

    // Writes the metrics of no run to Path; throws Exception when it cannot
    // (before any upload, so that nothing is sent to a rollout nobody can
    // watch).
    static void WriteEmpty(const std::string& Path);
    // Writes the file when something changed and WriteInterval has passed.
    void Tick();
    // Writes the file when something changed (when the runs are over).
    void Flush();

    void Started(const std::string& Address, int Attempt) override;
    void RunEnded(const std::string& Address, int Attempt, const KelvoUpload::TOutcome& Outcome, bool Retry) override;

private:
    void Write();
    KelvoHistory::TDeviceMetrics& Device(const std::string& Address);

    std::string FPath;
    KelvoHistory::TRunStart FPackage;
    TWarn FWarn;
    std::vector<KelvoHistory::TDeviceMetrics> FDevices;  // in the order they first started
    std::map<std::string, std::size_t> FIndex;
    bool FChanged = false;
    bool FWarned = false;
    std::chrono::steady_clock::time_point FWritten{};
};

}  // namespace KelvoUploadTool
