// SPDX-License-Identifier: GPL-3.0-or-later
// What kelvo-upload prints: for scripts, one JSON object a line for every
// event and every device's result; for people on a terminal, a live line per
// device redrawn in place and a summary table at the end.
#pragma once

#include "upload/Fleet.h"

#include <cstdio>
#include <vector>

namespace KelvoUploadTool {

// Counts of the final results.
struct TTally {
    int Ok = 0, Failed = 0, Interrupted = 0, Skipped = 0, NotStarted = 0;
};
TTally Tally(const std::vector<KelvoUpload::TDeviceView>& Results);

// Events as JSON lines, written as they happen.
class TJsonReport : public KelvoUpload::TFleetObserver {
public:
    // SummaryFields: more fields for the summary line (",\"name\":value...").
    // ImageBlocks: the blocks of the image the runs send (for the stage).
    TJsonReport(std::FILE* Out, std::string SummaryFields, int ImageBlocks)
        : FOut(Out), FSummaryFields(std::move(SummaryFields)), FImageBlocks(ImageBlocks)
    {
    }

    void Started(const std::string& Address, int Attempt) override;
    void PasswordSent(const std::string& Address, int Attempt) override;
    void SocketError(const std::string& Address, int Attempt, int Errno) override;
    void RunEnded(const std::string& Address, int Attempt, const KelvoUpload::TOutcome& Outcome, bool Retry) override;

    // One "result" line per device, in the devices' order, then a "summary"
    // line with the counts and the exit status.
    void Finish(const std::vector<KelvoUpload::TDeviceView>& Results, int ExitStatus);

private:
    void Line(const std::string& Object);

    std::FILE* FOut;
    std::string FSummaryFields;
    int FImageBlocks;
};

// The terminal's live view: it looks at the fleet's state between the
// loop's turns and ignores the events.
class TTerminalReport : public KelvoUpload::TFleetObserver {
public:
    // Out no terminal, or TERM unset or "dumb": no live view, only the
    // summary at the end.
    // Footer: a last line after the counts (what the signature check found).
    TTerminalReport(std::FILE* Out, std::string Footer);

    void Started(const std::string&, int) override {}
    void PasswordSent(const std::string&, int) override {}
    void SocketError(const std::string&, int, int) override {}
    void RunEnded(const std::string&, int, const KelvoUpload::TOutcome&, bool) override {}

    // Redraws the live lines in place, each cut to the terminal's width.
    void Draw(const KelvoUpload::TFleetViews& Fleet);
    // The last drawing, then the summary table and the counts.
    void Finish(const KelvoUpload::TFleetViews& Fleet, const std::vector<KelvoUpload::TDeviceView>& Results,
                int ExitStatus);

private:
    std::FILE* FOut;
    std::string FFooter;
    bool FLive = true;
    int FDrawnLines = 0;
};

// One device's line of the live view (no line end).
std::string LiveLine(const KelvoUpload::TDeviceView& View, int ImageBlocks);

}  // namespace KelvoUploadTool
