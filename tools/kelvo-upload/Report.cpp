// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/Report.h"

#include "tools/text/PkgText.h"
#include "tools/kelvo-upload/UploadOptions.h"

#include <algorithm>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace KelvoUpload {

namespace {

constexpr int BarWidth = 20;
constexpr int DefaultRows = 24;
constexpr const char* ClearLine = "\r\033[2K";

std::string Quote(const std::string& Text) { return KelvoPkg::JsonQuote(KelvoPkg::FromUtf8(Text)); }

std::string Seconds(double Value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", Value);
    return text;
}

std::string Errno(const std::optional<int>& Code) { return Code ? std::to_string(*Code) : "null"; }

std::string Head(const char* Event, const std::string& Address, int Attempt)
{
    return std::string("{\"event\":\"") + Event + "\",\"device\":" + Quote(Address) +
           ",\"attempt\":" + std::to_string(Attempt);
}

std::string OutcomeFields(const TOutcome& Outcome)
{
    return ",\"result\":\"" + std::string(ResultName(Outcome.Result)) + "\",\"errno\":" + Errno(Outcome.Errno) +
           ",\"blocks\":" + std::to_string(Outcome.Blocks) + ",\"seconds\":" + Seconds(Outcome.Seconds) +
           ",\"message\":" + (Outcome.Message.empty() ? "null" : Quote(Outcome.Message));
}

const char* PhaseText(const TDeviceView& View)
{
    switch (View.Phase) {
    case TPhase::Queued: return "queued";
    case TPhase::Waiting: return "password wait";
    case TPhase::Sending: return "sending";
    case TPhase::Retrying: return "retry queued";
    case TPhase::Ended: break;
    }
    switch (View.Last.Result) {
    case TResult::Ok: return "done";
    case TResult::InvalidAck: return "Invalid ACK";
    case TResult::TimeOut: return "Time Out";
    case TResult::Error: return "error";
    case TResult::Interrupted: break;
    }
    return "interrupted";
}

int TerminalRows(std::FILE* Out)
{
    winsize size{};
    if (ioctl(fileno(Out), TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
        return size.ws_row;
    return DefaultRows;
}

// The devices the live view shows when not all fit: those in flight first,
// then the others in their order.
std::vector<TDeviceView> Shown(const TFleet& Fleet, int Room)
{
    std::vector<TDeviceView> all;
    for (int i = 0; i < Fleet.Devices(); ++i)
        all.push_back(Fleet.View(i));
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
    std::string note = Outcome.Message;
    if (Outcome.Errno) {
        const std::string socketError = "Error = " + std::to_string(*Outcome.Errno);
        if (note != socketError)
            note += (note.empty() ? "" : " after ") + socketError;
        note += std::string(" (") + std::strerror(*Outcome.Errno) + ")";
    }
    return note;
}

}  // namespace

TTally Tally(const std::vector<TDeviceView>& Results)
{
    TTally tally;
    for (const TDeviceView& view : Results) {
        if (view.Last.Result == TResult::Ok)
            ++tally.Ok;
        else if (view.Last.Result == TResult::Interrupted)
            ++tally.Interrupted;
        else
            ++tally.Failed;
    }
    return tally;
}

void TJsonReport::Line(const std::string& Object)
{
    std::lock_guard lock(FMutex);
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
    Line(Head("end", Address, Attempt) + OutcomeFields(Outcome) + ",\"retry\":" + (Retry ? "true" : "false"));
}

void TJsonReport::Finish(const std::vector<TDeviceView>& Results, int ExitStatus)
{
    for (const TDeviceView& view : Results)
        Line(Head("result", view.Address, view.Attempt) + OutcomeFields(view.Last));
    const TTally tally = Tally(Results);
    Line("{\"event\":\"summary\",\"devices\":" + std::to_string(Results.size()) + ",\"ok\":" +
         std::to_string(tally.Ok) + ",\"failed\":" + std::to_string(tally.Failed) + ",\"interrupted\":" +
         std::to_string(tally.Interrupted) + ",\"exit\":" + std::to_string(ExitStatus));
}

std::string LiveLine(const TDeviceView& View, int ImageBlocks)
{
    const int total = std::max(ImageBlocks, 1);
    const int filled = std::clamp(View.Blocks * BarWidth / total, 0, BarWidth);
    char text[160];
    std::snprintf(text, sizeof text, "%-15s  %-13s [%s%s] %3d/%-3d %7.1f s", View.Address.c_str(),
                  PhaseText(View), std::string(static_cast<std::size_t>(filled), '#').c_str(),
                  std::string(static_cast<std::size_t>(BarWidth - filled), '.').c_str(), View.Blocks,
                  ImageBlocks, View.Seconds);
    std::string line = text;
    if (View.Attempt > 1)
        line += "  (try " + std::to_string(View.Attempt) + ")";
    return line;
}

void TTerminalReport::Draw(const TFleet& Fleet)
{
    const int room = std::max(TerminalRows(FOut) - 2, 1);
    const std::vector<TDeviceView> shown = Shown(Fleet, room);
    std::string out;
    if (FDrawnLines > 0)
        out += "\033[" + std::to_string(FDrawnLines) + "A";
    for (const TDeviceView& view : shown)
        out += ClearLine + LiveLine(view, Fleet.ImageBlocks()) + "\n";
    int lines = static_cast<int>(shown.size());
    if (static_cast<int>(shown.size()) < Fleet.Devices()) {
        out += ClearLine + std::string("(") + std::to_string(Fleet.Devices() - static_cast<int>(shown.size())) +
               " more devices not shown)\n";
        ++lines;
    }
    FDrawnLines = lines;
    std::fputs(out.c_str(), FOut);
    std::fflush(FOut);
}

void TTerminalReport::Finish(const TFleet& Fleet, const std::vector<TDeviceView>& Results, int ExitStatus)
{
    Draw(Fleet);
    std::fprintf(FOut, "\n%-15s  %-11s %9s %9s %5s  %s\n", "DEVICE", "RESULT", "BLOCKS", "SECONDS", "TRIES", "NOTE");
    for (const TDeviceView& view : Results) {
        const std::string blocks = std::to_string(view.Last.Blocks) + "/" + std::to_string(Fleet.ImageBlocks());
        const std::string note = Note(view.Last);
        std::fprintf(FOut, "%-15s  %-11s %9s %9.2f %5d%s%s\n", view.Address.c_str(), ResultName(view.Last.Result),
                     blocks.c_str(), view.Last.Seconds, view.Attempt, note.empty() ? "" : "  ",
                     KelvoPkg::ForTerminal(KelvoPkg::FromUtf8(note)).c_str());
    }
    const TTally tally = Tally(Results);
    std::fprintf(FOut, "%zu devices: %d done, %d failed, %d not done.%s\n", Results.size(), tally.Ok, tally.Failed,
                 tally.Interrupted, ExitStatus > ExitSignalBase ? " Interrupted." : "");
    std::fflush(FOut);
}

}  // namespace KelvoUpload
