// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-history/HistoryOutput.h"

#include "text/DisplayWidth.h"
#include "text/Json.h"
#include "text/Latin1.h"
#include "text/Terminal.h"


#include <algorithm>
#include <cstdio>
#include <functional>

namespace KelvoHistoryTool {

namespace {

using KelvoHistory::TRunRecord;

// A text of the history (UTF-8, or a file name's bytes) for the terminal:
// no byte of it can move the cursor.
std::string Shown(const std::string& Text) { return KelvoText::ForTerminal(KelvoText::FromUtf8(Text)); }

// The columns a shown text fills on the terminal.
std::size_t Width(const std::string& Shown) { return KelvoText::DisplayWidth(Shown); }

// Three decimals, so 1.5 becomes "1.500" and 0.0004 becomes "0.000". The table, the JSON and the
// CSV all use this one form, and the JSON puts it in as a bare number, so no unit may be added
// here.
std::string Seconds(double Value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", Value);
    return text;
}

// Answered blocks over planned ones, such as "57/120". A run with no recorded number of answered
// blocks reads "-/120", which keeps it apart from a run with "0/120".
std::string Blocks(const TRunRecord& Run)
{
    return (Run.BlocksAnswered ? std::to_string(*Run.BlocksAnswered) : std::string("-")) + "/" +
           std::to_string(Run.PlannedBlocks);
}

// One table column: its heading and the function that takes its text out of a line. FormatTable
// prints that text as it is, so a column that holds free text has to pass it through Shown itself.
struct TColumn {
    const char* Title;
    std::function<std::string(const TLine&)> Value;
};

// Picks the columns and their order for a view. The shared ones are built once at the top so that
// they read the same in each view.
std::vector<TColumn> TableColumns(TView View)
{
    const TColumn device{"DEVICE", [](const TLine& L) { return Shown(L.Run.Device); }};
    const TColumn when{"WHEN (UTC)", [](const TLine& L) { return L.Run.Started; }};
    const TColumn package{"PACKAGE", [](const TLine& L) { return Shown(L.Run.PackageName); }};
    const TColumn result{"RESULT", [](const TLine& L) { return L.Run.ResultName; }};
    const TColumn signedBy{"SIGNED BY", [](const TLine& L) { return Shown(L.Run.SigningKey.value_or("not verified")); }};
    switch (View) {
    case TView::Latest:
        return {device, when, package, result, signedBy};
    case TView::Package:
        // Reads HasImage without a test, so each line of the package view must have it set.
        return {device, {"HAS IMAGE", [](const TLine& L) { return std::string(*L.HasImage ? "yes" : "no"); }}, when,
                package, result, signedBy};
    case TView::Device:
        break;
    }
    // The device view ends up here. It has no DEVICE column, as all its rows are of one device,
    // and uses the room for details of each run. The image's hash is cut to its first 12 digits.
    return {when,
            package,
            {"IMAGE", [](const TLine& L) { return Shown(L.Run.ImageSha256.substr(0, 12)); }},
            result,
            signedBy,
            {"BLOCKS", [](const TLine& L) { return Blocks(L.Run); }},
            {"SECONDS", [](const TLine& L) { return L.Run.Seconds ? Seconds(*L.Run.Seconds) : std::string("-"); }},
            {"BY", [](const TLine& L) { return Shown(L.Run.User + "@" + L.Run.Host); }}};
}

std::string Json(const std::string& Text) { return KelvoText::JsonQuoteUtf8(Text); }

// Writes the value with Format, or a bare null when there is none. Callers must name T, as in
// JsonOr<int>, because the compiler cannot work it out from a lambda or a plain function passed as
// Format.
template <typename T>
std::string JsonOr(const std::optional<T>& Value, std::function<std::string(const T&)> Format)
{
    return Value ? Format(*Value) : std::string("null");
}

// The fields of a line in their order, each as JSON.
std::vector<std::pair<const char*, std::string>> Fields(const TLine& Line)
{
    const TRunRecord& run = Line.Run;
    std::vector<std::pair<const char*, std::string>> fields;
    // The key is left out altogether when HasImage is empty, and is not written as null. CsvValues
    // follows the same rule, and has to.
    if (Line.HasImage)
        fields.emplace_back("has_image", *Line.HasImage ? "true" : "false");
    const auto number = [](const int& N) { return std::to_string(N); };
    // The order here is also the order of the CSV columns: FormatCsv takes its header from these
    // keys and its rows from CsvValues. A field added, moved or removed here needs the same change
    // there, or values would stand under the wrong heading.
    fields.insert(fields.end(),
                  {{"device", Json(run.Device)},
                   {"started", Json(run.Started)},
                   {"ended", JsonOr<std::string>(run.Ended, Json)},
                   {"result", Json(run.ResultName)},
                   {"package", Json(run.PackageName)},
                   {"description", Json(run.Description)},
                   {"image_sha256", Json(run.ImageSha256)},
                   {"image_bytes", std::to_string(run.ImageBytes)},
                   {"planned_blocks", std::to_string(run.PlannedBlocks)},
                   {"blocks", JsonOr<int>(run.BlocksAnswered, number)},
                   {"errno", JsonOr<int>(run.Errno, number)},
                   {"stray_replies", JsonOr<int>(run.StrayReplies, number)},
                   {"seconds", JsonOr<double>(run.Seconds, Seconds)},
                   {"attempt", std::to_string(run.Attempt)},
                   {"user", Json(run.User)},
                   {"host", Json(run.Host)},
                   {"program", Json(run.Program)},
                   {"version", Json(run.Version)},
                   {"invocation", Json(run.Invocation)},
                   {"id", std::to_string(run.Id)},
                   {"signing_key", JsonOr<std::string>(run.SigningKey, Json)},
                   {"stage", JsonOr<std::string>(run.Stage, Json)},
                   {"hint", JsonOr<std::string>(run.Hint, Json)}});
    return fields;
}

// A CSV field (RFC 4180): quoted when it holds a comma or a quote (its
// control characters, line ends among them, are \xNN already).
std::string Csv(const std::string& Text)
{
    if (Text.find_first_of(",\"\n") == std::string::npos)
        return Text;
    std::string quoted = "\"";
    for (const char c : Text) {
        // A quote inside a quoted field is written twice: a"b,c becomes "a""b,c" with the outer
        // quotes added. Text with none of the special characters was returned unquoted above.
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The same fields as plain values: strings unquoted, null empty.
std::vector<std::string> CsvValues(const TLine& Line)
{
    const TRunRecord& run = Line.Run;
    std::vector<std::string> values;
    if (Line.HasImage)
        values.push_back(*Line.HasImage ? "true" : "false");
    // A missing value becomes an empty field, so in CSV it looks the same as an empty text. The
    // JSON output keeps the two apart with null.
    const auto text = [](const auto& Value) { return Value ? std::string(*Value) : std::string(); };
    const auto number = [](const auto& Value) { return Value ? std::to_string(*Value) : std::string(); };
    // Must match Fields item for item, as nothing but the position ties a value to its heading.
    values.insert(values.end(),
                  {run.Device, run.Started, text(run.Ended), run.ResultName, run.PackageName, run.Description,
                   run.ImageSha256, std::to_string(run.ImageBytes), std::to_string(run.PlannedBlocks),
                   number(run.BlocksAnswered), number(run.Errno), number(run.StrayReplies),
                   run.Seconds ? Seconds(*run.Seconds) : "",
                   std::to_string(run.Attempt), run.User, run.Host, run.Program, run.Version, run.Invocation,
                   std::to_string(run.Id), text(run.SigningKey), text(run.Stage), text(run.Hint)});
    return values;
}

}  // namespace

// Works in three passes: all cells are made first, then each column's width is measured, then the
// rows are padded and joined. The widths cannot be known before the last row, which is why nothing
// is written on the way.
std::string FormatTable(TView View, const std::vector<TLine>& Lines, const std::string& ImageSha256)
{
    const std::vector<TColumn> columns = TableColumns(View);
    // Row 0 holds the titles, so they count toward the widths like any other cell. With no lines
    // the table is that row alone.
    std::vector<std::vector<std::string>> cells(1);
    for (const TColumn& column : columns)
        cells[0].push_back(column.Title);
    for (const TLine& line : Lines) {
        cells.emplace_back();
        for (const TColumn& column : columns)
            cells.back().push_back(column.Value(line));
    }
    std::vector<std::size_t> widths(columns.size(), 0);
    for (const auto& row : cells)
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], Width(row[i]));
    std::string out;
    for (const auto& row : cells) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Fills up to the widest cell and adds two spaces as a gap: a cell 6 wide in a column
            // of 9 gets 9 - 6 + 2 = 5. The last cell gets none, so lines do not end in blanks.
            if (i + 1 < row.size())
                line += std::string(widths[i] - Width(row[i]) + 2, ' ');
        }
        out += line + "\n";
    }
    if (View == TView::Package) {
        // HasImage must be set on each line here as well. With one device that has the image and
        // three that do not, the text begins "1 device has the image" and ends ", 3 have not."
        const auto have = std::count_if(Lines.begin(), Lines.end(), [](const TLine& L) { return *L.HasImage; });
        const auto lack = static_cast<long>(Lines.size()) - have;
        out += std::to_string(have) + (have == 1 ? " device has" : " devices have") + " the image " +
               ImageSha256.substr(0, 12) + ", " + std::to_string(lack) + (lack == 1 ? " has" : " have") +
               " not.\n";
    }
    return out;
}

// Each line becomes an object on a line of its own, with no array around them, so a script can
// read them one at a time. No lines give an empty text.
std::string FormatJson(const std::vector<TLine>& Lines)
{
    std::string out;
    for (const TLine& line : Lines) {
        std::string object;
        for (const auto& [key, value] : Fields(line))
            object += std::string(object.empty() ? "{" : ",") + "\"" + key + "\":" + value;
        out += object + "}\n";
    }
    return out;
}

// Writes the header even when there are no lines, so a reader always finds the column names.
std::string FormatCsv(TView View, const std::vector<TLine>& Lines)
{
    // An empty record, used only for the keys that Fields gives for it; its values are ignored.
    // HasImage is set for the package view to bring in the has_image key, and it does not matter
    // to which value. The lines must agree with the view, or their rows would have one field more
    // or fewer than the header.
    TLine sample;
    if (View == TView::Package)
        sample.HasImage = false;
    std::string out;
    std::string header;
    for (const auto& [key, value] : Fields(sample)) {
        if (!header.empty())
            header += ',';
        header += key;
    }
    out += header + "\n";
    for (const TLine& line : Lines) {
        std::string row;
        // A flag is needed here, where the header can simply test for emptiness: the first value
        // may itself be empty, and a row still empty after it would then lose a comma and shift
        // every later field.
        bool first = true;
        for (const std::string& value : CsvValues(line)) {
            if (!first)
                row += ',';
            // Escaped as the table shows it: a CSV file gets pasted into
            // terminals, where an escape byte would act.
            row += Csv(Shown(value));
            first = false;
        }
        out += row + "\n";
    }
    return out;
}

}  // namespace KelvoHistoryTool
