// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/Report.h"

#include "text/Json.h"
#include "text/Latin1.h"
#include "text/Terminal.h"
#include "tools/kelvo-upload/Diagnosis.h"
#include "tools/kelvo-upload/EndingWords.h"
#include "tools/kelvo-upload/UploadOptions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

using KelvoUpload::CauseName;
using KelvoUpload::EndingName;
using KelvoUpload::IsError;
using KelvoUpload::IsFailure;
using KelvoUpload::NeverBegan;
using KelvoUpload::TDeviceView;
using KelvoUpload::TFleetViews;
using KelvoUpload::TOutcome;
using KelvoUpload::TPhase;
using KelvoUpload::TRunEnding;

namespace KelvoUploadTool {

namespace {

// Turns the state and outcomes of uploads into JSON lines or a terminal display. TJsonReport
// writes a line at each observer call, built from Head and OutcomeFields and closed by Line;
// TTerminalReport ignores those calls and reads the fleet's views when Draw is called. Both Finish
// methods count the final results with Tally, so the two summaries agree. The redraw depends on
// FDrawnLines, the lines the last Draw left above the cursor, so nothing else may write to that
// terminal between two draws.
constexpr int BarWidth = 20;
constexpr int DefaultRows = 24;
constexpr int DefaultColumns = 80;
// Returns to the first column and erases the whole line, so that a shorter text leaves no tail of
// the longer one it replaces.
constexpr const char* ClearLine = "\r\033[2K";

std::string Quote(const std::string& Text) { return KelvoText::JsonQuoteUtf8(Text); }

// Three decimals, so 1.5 becomes 1.500; the callers put it into the JSON unquoted, as a number.
std::string Seconds(double Value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", Value);
    return text;
}

// No socket error is a bare null, which a reader can tell apart from any number.
std::string Errno(const std::optional<int>& Code) { return Code ? std::to_string(*Code) : "null"; }

// Leaves the object open: callers append fields that each start with a comma, and Line adds the
// closing brace. Event is not escaped, so it has to be a plain word.
std::string Head(const char* Event, const std::string& Address, int Attempt)
{
    return std::string("{\"event\":\"") + Event + "\",\"device\":" + Quote(Address) +
           ",\"attempt\":" + std::to_string(Attempt);
}

std::string OrNull(const std::string& Text) { return Text.empty() ? "null" : Quote(Text); }

// Starts with a comma because it follows Head. ImageBlocks does not appear in the output itself;
// Diagnose takes it to work out the stage and the hint.
std::string OutcomeFields(const TOutcome& Outcome, int ImageBlocks)
{
    const std::string words = EndingWords(Outcome);
    const TDiagnosis diagnosis = Diagnose(Outcome, ImageBlocks);
    return ",\"result\":\"" + std::string(EndingName(Outcome.Ending)) + "\",\"cause\":\"" +
           std::string(CauseName(Outcome.Ending)) + "\",\"errno\":" + Errno(Outcome.Errno) +
           ",\"blocks\":" + std::to_string(Outcome.Blocks) + ",\"stray_replies\":" +
           std::to_string(Outcome.StrayReplies) + ",\"seconds\":" + Seconds(Outcome.Seconds) +
           ",\"message\":" + OrNull(words) + ",\"stage\":" + OrNull(diagnosis.Stage) +
           ",\"hint\":" + OrNull(diagnosis.Hint);
}

// The phase gives the word until the device has ended, then its last ending does. LiveLine pads
// this text to 13 characters but does not cut it, and "password wait" fills all 13: a longer word
// would push the bar out of its column.
const char* PhaseText(const TDeviceView& View)
{
    switch (View.Phase) {
    case TPhase::Queued: return "queued";
    case TPhase::Waiting: return "password wait";
    case TPhase::Sending: return "sending";
    case TPhase::Retrying: return "retry queued";
    case TPhase::Ended: break;
    }
    switch (View.Last.Ending) {
    case TRunEnding::Ok: return "done";
    case TRunEnding::InvalidAck: return "Invalid ACK";
    case TRunEnding::TimeOut: return "Time Out";
    case TRunEnding::Skipped: return "skipped";
    case TRunEnding::NotStarted:
    case TRunEnding::NotReached: return "not started";
    default: break;
    }
    // For the endings without words of their own: errors are told apart, and what is left counts
    // as interrupted.
    return IsError(View.Last.Ending) ? "error" : "interrupted";
}

// Asked again at each call, so the next Draw follows a resized window. The default stands in when
// the ioctl fails or the terminal reports zero rows.
int TerminalRows(std::FILE* Out)
{
    winsize size{};
    if (ioctl(fileno(Out), TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
        return size.ws_row;
    return DefaultRows;
}

int TerminalColumns(std::FILE* Out)
{
    winsize size{};
    if (ioctl(fileno(Out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return DefaultColumns;
}

// The devices the live view shows when not all fit: those in flight first,
// then the others in their order.
std::vector<TDeviceView> Shown(const TFleetViews& Fleet, int Room)
{
    std::vector<TDeviceView> all;
    for (int i = 0; i < Fleet.Devices(); ++i)
        all.push_back(Fleet.View(i));
    // The order changes only when something must be left out. With Room 2 and the devices A
    // queued, B sending, C ended, D waiting, the partition gives B, D, A, C and the cut keeps B
    // and D. If more than Room are in flight, the later ones of those are hidden too.
    if (static_cast<int>(all.size()) > Room) {
        std::stable_partition(all.begin(), all.end(), [](const TDeviceView& View) {
            return View.Phase == TPhase::Waiting || View.Phase == TPhase::Sending;
        });
        all.resize(static_cast<std::size_t>(Room));
    }
    return all;
}

// The ending, and the first socket error with the host's words for it.
std::string Note(const TOutcome& Outcome)
{
    std::string note = EndingWords(Outcome);
    if (Outcome.Errno) {
        // An errno that did not itself end the run is added by number after the ending's words:
        // "Time Out" with errno 111 becomes "Time Out after Error = 111 (Connection refused)" on
        // Linux. When the errno was the ending, only the host's words are added.
        if (!Outcome.EndedByErrno)
            note += (note.empty() ? "" : " after ") + ("Error = " + std::to_string(*Outcome.Errno));
        note += std::string(" (") + std::strerror(*Outcome.Errno) + ")";
    }
    return note;
}

// The footer of a live view that does not show every device: how many are
// hidden, and how many of those have failed.
std::string HiddenNote(const TFleetViews& Fleet, const std::vector<TDeviceView>& Visible)
{
    int hidden = 0, failed = 0;
    for (int i = 0; i < Fleet.Devices(); ++i) {
        const TDeviceView view = Fleet.View(i);
        // Devices are matched by address, so this relies on no two devices of the fleet sharing
        // one.
        const bool isShown = std::any_of(Visible.begin(), Visible.end(),
                                         [&](const TDeviceView& s) { return s.Address == view.Address; });
        if (isShown)
            continue;
        ++hidden;
        // A device queued for a retry is counted by its last run's ending, so the number can fall
        // again once the retry starts. Queued, waiting and sending devices are not counted,
        // whatever Last holds.
        const bool ended = view.Phase == TPhase::Ended || view.Phase == TPhase::Retrying;
        failed += ended && IsFailure(view.Last.Ending);
    }
    std::string note = "(";
    note += std::to_string(hidden);
    note += hidden == 1 ? " more device not shown" : " more devices not shown";
    if (failed > 0)
        note += ", " + std::to_string(failed) + " of them failed";
    return note + ")";
}

// Where a run ended, in words.
std::string StageText(const std::string& Stage)
{
    if (Stage == "before-password")
        return "before the password";
    if (Stage == "password-wait")
        return "during the password wait";
    if (Stage == "end")
        return "at the end datagram";
    return "at " + Stage;
}

}  // namespace

// Each result lands in exactly one count, so the five add up to the number of results. The order
// of the tests decides where predicates overlap: a skipped device is taken out before NeverBegan
// is asked, and one that never began before IsFailure. What no test claims is Interrupted.
TTally Tally(const std::vector<TDeviceView>& Results)
{
    TTally tally;
    for (const TDeviceView& view : Results) {
        if (view.Last.Ending == TRunEnding::Ok)
            ++tally.Ok;
        else if (view.Last.Ending == TRunEnding::Skipped)
            ++tally.Skipped;
        else if (NeverBegan(view.Last.Ending))
            ++tally.NotStarted;
        else if (IsFailure(view.Last.Ending))
            ++tally.Failed;
        else
            ++tally.Interrupted;
    }
    return tally;
}

// Takes an object without its closing brace. The flush after each line lets a reader at the other
// end of a pipe see an event when it happens, not when the buffer fills.
void TJsonReport::Line(const std::string& Object)
{
    std::fputs(Object.c_str(), FOut);
    std::fputs("}\n", FOut);
    std::fflush(FOut);
}

void TJsonReport::Started(const std::string& Address, int Attempt) { Line(Head("start", Address, Attempt)); }

void TJsonReport::PasswordSent(const std::string& Address, int Attempt)
{
    Line(Head("password", Address, Attempt));
}

void TJsonReport::SocketError(const std::string& Address, int Attempt, int Errno)
{
    Line(Head("socket-error", Address, Attempt) + ",\"errno\":" + std::to_string(Errno));
}

void TJsonReport::RunEnded(const std::string& Address, int Attempt, const TOutcome& Outcome, bool Retry)
{
    Line(Head("end", Address, Attempt) + OutcomeFields(Outcome, FImageBlocks) + ",\"retry\":" + (Retry ? "true" : "false"));
}

void TJsonReport::Finish(const std::vector<TDeviceView>& Results, int ExitStatus)
{
    // The same fields as "end", so that one reader takes both; a result is
    // final, never retried.
    for (const TDeviceView& view : Results)
        Line(Head("result", view.Address, view.Attempt) + OutcomeFields(view.Last, FImageBlocks) +
             ",\"retry\":false");
    const TTally tally = Tally(Results);
    // FSummaryFields goes in last and brings its own leading comma; Line then closes the object.
    Line("{\"event\":\"summary\",\"devices\":" + std::to_string(Results.size()) + ",\"ok\":" +
         std::to_string(tally.Ok) + ",\"failed\":" + std::to_string(tally.Failed) + ",\"interrupted\":" +
         std::to_string(tally.Interrupted) + ",\"skipped\":" + std::to_string(tally.Skipped) +
         ",\"not_started\":" + std::to_string(tally.NotStarted) + ",\"exit\":" + std::to_string(ExitStatus) +
         FSummaryFields);
}

std::string LiveLine(const TDeviceView& View, int ImageBlocks)
{
    // An empty image has 0 blocks; at least 1 here keeps the division below from dividing by zero.
    const int total = std::max(ImageBlocks, 1);
    // Multiplying before dividing keeps the fraction: 50 of 200 blocks give 50 * 20 / 200 = 5
    // marks and 15 dots, where 50 / 200 alone would be 0. The clamp keeps the number of dots from
    // going negative, which as a size_t would be a huge length.
    const int filled = std::clamp(View.Blocks * BarWidth / total, 0, BarWidth);
    char text[160];
    // 15 characters hold the longest dotted IPv4 address, so the columns after it line up.
    std::snprintf(text, sizeof text, "%-15s  %-13s [%s%s] %3d/%-3d %7.1f s", View.Address.c_str(),
                  PhaseText(View), std::string(static_cast<std::size_t>(filled), '#').c_str(),
                  std::string(static_cast<std::size_t>(BarWidth - filled), '.').c_str(), View.Blocks,
                  ImageBlocks, View.Seconds);
    std::string line = text;
    if (View.Attempt > 1)
        line += "  (try " + std::to_string(View.Attempt) + ")";
    return line;
}

TTerminalReport::TTerminalReport(std::FILE* Out, std::string Footer) : FOut(Out), FFooter(std::move(Footer))
{
    // A terminal that cannot move its cursor, and a pipe or a file (the
    // table asked for with --format=table), get no live view, only the
    // summary at the end.
    const char* term = std::getenv("TERM");
    FLive = isatty(fileno(Out)) != 0 && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

void TTerminalReport::Draw(const TFleetViews& Fleet)
{
    if (!FLive)
        return;
    // Two rows are kept back, one for the hidden devices' note and one for the cursor, which rests
    // below the last line: 24 rows leave 22 devices. A taller drawing would scroll, and moving the
    // cursor up could not reach the lines that had left the screen.
    const int room = std::max(TerminalRows(FOut) - 2, 1);
    // A line as wide as the terminal would wrap, and the redraw, which
    // moves up by lines, would then leave a copy behind: cut each one short
    // of the last column.
    const std::size_t width = static_cast<std::size_t>(std::max(TerminalColumns(FOut) - 1, 1));
    const auto cut = [width](std::string Line) {
        if (Line.size() > width)
            Line.resize(width);
        return Line;
    };
    const std::vector<TDeviceView> shown = Shown(Fleet, room);
    std::string out;
    // Skipped at the first drawing, when there is nothing to go back over; terminals take a count
    // of 0 as 1, which would overwrite the line above.
    if (FDrawnLines > 0)
        out += "\033[" + std::to_string(FDrawnLines) + "A";
    // Only the text is cut; ClearLine is put in front afterwards, so its escape bytes neither
    // count as width nor get lost.
    for (const TDeviceView& view : shown)
        out += ClearLine + cut(LiveLine(view, Fleet.ImageBlocks())) + "\n";
    int lines = static_cast<int>(shown.size());
    if (static_cast<int>(shown.size()) < Fleet.Devices()) {
        out += ClearLine + cut(HiddenNote(Fleet, shown)) + "\n";
        ++lines;
    }
    FDrawnLines = lines;
    std::fputs(out.c_str(), FOut);
    std::fflush(FOut);
}

void TTerminalReport::Finish(const TFleetViews& Fleet, const std::vector<TDeviceView>& Results, int ExitStatus)
{
    // Leaves the final states on the screen above the table; without a live view it does nothing,
    // and the blank line before the heading is left out too.
    Draw(Fleet);
    std::fprintf(FOut, "%s%-15s  %-11s %9s %9s %5s  %s\n", FLive ? "\n" : "", "DEVICE", "RESULT", "BLOCKS", "SECONDS", "TRIES", "NOTE");
    for (const TDeviceView& view : Results) {
        const std::string blocks = std::to_string(view.Last.Blocks) + "/" + std::to_string(Fleet.ImageBlocks());
        const TDiagnosis diagnosis = Diagnose(view.Last, Fleet.ImageBlocks());
        std::string note = Note(view.Last);
        // The stage is told only along with a hint, and joins the note after a comma if there is
        // one already.
        if (!diagnosis.Hint.empty() && !diagnosis.Stage.empty())
            note += (note.empty() ? "" : ", ") + StageText(diagnosis.Stage);
        std::fprintf(FOut, "%-15s  %-11s %9s %9.2f %5d%s%s\n", view.Address.c_str(), EndingName(view.Last.Ending).data(),
                     blocks.c_str(), view.Last.Seconds, view.Attempt, note.empty() ? "" : "  ",
                     KelvoText::ForTerminal(KelvoText::FromUtf8(note)).c_str());
        // 17 blanks are the 15 of the address column and the two after it, so the hint starts
        // under RESULT.
        if (!diagnosis.Hint.empty())
            std::fprintf(FOut, "%17shint: %s\n", "", diagnosis.Hint.c_str());
    }
    const TTally tally = Tally(Results);
    // Skipped and not started are named only when they occur; the other three counts are there
    // even at zero, as in "4 devices: 3 done, 1 failed, 0 not done."
    std::string counts = std::to_string(tally.Ok) + " done, ";
    if (tally.Skipped > 0)
        counts += std::to_string(tally.Skipped) + " skipped, ";
    counts += std::to_string(tally.Failed) + " failed, ";
    if (tally.NotStarted > 0)
        counts += std::to_string(tally.NotStarted) + " not started, ";
    counts += std::to_string(tally.Interrupted) + " not done.";
    std::fprintf(FOut, "%zu %s: %s%s\n", Results.size(), Results.size() == 1 ? "device" : "devices",
                 counts.c_str(), ExitStatus > ExitSignalBase ? " Interrupted." : "");
    if (!FFooter.empty())
        std::fprintf(FOut, "%s\n", FFooter.c_str());
    std::fflush(FOut);
}

}  // namespace KelvoUploadTool
