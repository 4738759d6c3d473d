// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/Metrics.h"

#include "text/Latin1.h"

#include <cstdio>
#include <ctime>

using KelvoUpload::EndingName;
using KelvoUpload::TRunEnding;

namespace KelvoHistory {

namespace {

// A label value with the exposition format's three escapes, always UTF-8
// (the format's encoding): a file name's byte that is not, becomes U+FFFD.
std::string Escaped(const std::string& Value)
{
    std::string out;
    out.reserve(Value.size());
    // Goes by code point, so the three escapes are put in as text while other characters are
    // written back as UTF-8. A raw newline would end the sample's line, and a raw quote would end
    // the value.
    for (const char32_t c : KelvoText::FromUtf8(Value)) {
        if (c == U'\\')
            out += "\\\\";
        else if (c == U'"')
            out += "\\\"";
        else if (c == U'\n')
            out += "\\n";
        else
            KelvoText::AppendUtf8(out, c);
    }
    return out;
}

std::string Label(const char* Name, const std::string& Value)
{
    return std::string(Name) + "=\"" + Escaped(Value) + "\"";
}

// Three decimals keep the milliseconds of the history's times: 1.5 gives "1.500". Seconds since
// 1970 have ten digits today, which fits the buffer with room to spare.
std::string Seconds(double Value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", Value);
    return text;
}

// One metric family: its HELP and TYPE lines, then a sample per line added.
class TFamily {
public:
    // Writes the header lines at once, which is why a family without samples still shows up. The
    // format wants a family's lines together, so finish one family before starting the next on the
    // same Out.
    TFamily(std::string& Out, const char* Name, const char* Type, const char* Help) : FOut(Out), FName(Name)
    {
        FOut += std::string("# HELP ") + Name + " " + Help + "\n# TYPE " + Name + " " + Type + "\n";
    }
    void Sample(const std::string& Labels, const std::string& Value)
    {
        FOut += FName + "{" + Labels + "} " + Value + "\n";
    }

private:
    // A reference to the caller's text, which must outlive the family.
    std::string& FOut;
    std::string FName;
};

}  // namespace

// The reverse of IsoTime for the times the history stores. A user's shorter forms are refused
// here; ParseIsoTime takes those.
std::optional<double> EpochSeconds(const std::string& IsoTime)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    char zone = 0;
    int used = 0;
    // The count is 8 for seven numbers and the zone letter, as %n stores a position without being
    // counted. Comparing that position with the length refuses text after the Z. Second 60, a leap
    // second, is let through, and timegm carries it into the next minute.
    if (std::sscanf(IsoTime.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%n", &year, &month, &day, &hour, &minute, &second,
                    &milli, &zone, &used) != 8 ||
        zone != 'Z' || static_cast<std::size_t>(used) != IsoTime.size() || month < 1 || month > 12 || day < 1 ||
        day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
    // 1970-01-01T00:00:01.500Z gives 1 + 500 / 1000.0 = 1.5.
    return static_cast<double>(timegm(&utc)) + milli / 1000.0;
}

std::vector<TDeviceMetrics> DeviceMetrics(THistory& History)
{
    // Keyed by device address, to join the two reads below: the latest runs make the entries, and
    // the tallies add to them.
    std::map<std::string, TDeviceMetrics> devices;
    for (TRunRecord& run : History.LatestOfEveryDevice()) {
        const std::string device = run.Device;
        devices[device].Last = std::move(run);
    }
    for (const TResultTally& tally : History.EndedTallies()) {
        // Looked up with find, as operator[] would add a device whose Last is empty, and its
        // samples would carry an empty device label.
        const auto device = devices.find(tally.Device);
        if (device == devices.end())
            continue;  // a run written between the two reads
        device->second.Ended[tally.ResultName] += tally.Runs;
        device->second.StrayReplies += tally.StrayReplies;
        // A tally covers one device and one result, so the end time of the ok tally is the
        // device's last success. Without such a tally LastSuccess stays empty.
        if (tally.ResultName == EndingName(TRunEnding::Ok))
            device->second.LastSuccess = tally.LastEnded;
    }
    std::vector<TDeviceMetrics> list;
    list.reserve(devices.size());
    for (auto& [address, metrics] : devices)
        list.push_back(std::move(metrics));
    return list;
}

// Builds the text family by family, each in its own block, going through all devices again for
// each one. Device labels come from Last, so Last must be filled in for every entry.
std::string MetricsText(const std::vector<TDeviceMetrics>& Devices)
{
    std::string out;
    {
        TFamily family(out, "kelvo_device_last_result", "gauge",
                       "The result of the device's latest run: 1 for that result, 0 for the others "
                       "(unknown: not ended, or its program stopped).");
        // Each device gets a sample for each result name, so a result that no longer holds drops
        // to 0 instead of leaving its series without a value. After a "time-out" run,
        // result="time-out" is 1 and the others are 0.
        for (const TDeviceMetrics& device : Devices)
            for (const std::string& result : ResultNames())
                family.Sample(Label("device", device.Last.Device) + "," + Label("result", result),
                              device.Last.ResultName == result ? "1" : "0");
    }
    {
        TFamily family(out, "kelvo_device_last_run_timestamp_seconds", "gauge",
                       "When the device's latest run ended (began, while it has not ended), in seconds since 1970.");
        // A time that cannot be parsed gives no sample, rather than a false 0 that would read as
        // 1970.
        for (const TDeviceMetrics& device : Devices)
            if (const auto when = EpochSeconds(device.Last.Ended.value_or(device.Last.Started)))
                family.Sample(Label("device", device.Last.Device), Seconds(*when));
    }
    {
        TFamily family(out, "kelvo_device_last_upload_info", "gauge",
                       "The package of the device's latest run: file name, SHA-256 of the image sent, the id of the "
                       "key that signed it (empty: not verified) and the firmware's description; always 1.");
        // The facts are text, so they travel as labels on a constant 1. A new package therefore
        // starts a new series for the device.
        for (const TDeviceMetrics& device : Devices) {
            const TRunRecord& last = device.Last;
            family.Sample(Label("device", last.Device) + "," + Label("package", last.PackageName) + "," +
                              Label("image_sha256", last.ImageSha256) + "," +
                              Label("signing_key", last.SigningKey.value_or("")) + "," +
                              Label("description", last.Description),
                          "1");
        }
    }
    {
        TFamily family(out, "kelvo_device_last_success_timestamp_seconds", "gauge",
                       "When the device's latest run that ended ok ended, in seconds since 1970 (no sample: never).");
        // Two reasons leave the sample out: no ok run, or an end time that cannot be parsed.
        for (const TDeviceMetrics& device : Devices)
            if (device.LastSuccess)
                if (const auto when = EpochSeconds(*device.LastSuccess))
                    family.Sample(Label("device", device.Last.Device), Seconds(*when));
    }
    {
        TFamily family(out, "kelvo_device_runs_total", "counter", "The device's runs that ended, by result.");
        // Results the device never had are written as 0, so their counters exist before the first
        // such run and its increase can be seen. "unknown" is passed over, as it stands for runs
        // that have not ended.
        for (const TDeviceMetrics& device : Devices)
            for (const std::string& result : ResultNames())
                if (result != UnknownResult) {
                    const auto count = device.Ended.find(result);
                    family.Sample(Label("device", device.Last.Device) + "," + Label("result", result),
                                  std::to_string(count == device.Ended.end() ? 0 : count->second));
                }
    }
    {
        TFamily family(out, "kelvo_device_stray_replies_total", "counter",
                       "Replies from the device dropped unread before a datagram went out (duplicates, answers to "
                       "the password), over its runs that ended.");
        // Written for each device, also at 0, for the same reason as the run counters.
        for (const TDeviceMetrics& device : Devices)
            family.Sample(Label("device", device.Last.Device), std::to_string(device.StrayReplies));
    }
    return out;
}

}  // namespace KelvoHistory
