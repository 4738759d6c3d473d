// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/RunFacts.h"

#include "crypto/Sodium.h"

#include <sodium.h>

#include <cctype>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace KelvoHistory {

// Gathers what a history row needs from the machine and puts times into one fixed form. Times
// written here and times given by a user end up in the same zero-padded UTC layout, so for
// four-digit years comparing the texts compares the times. A change to one layout must be made to
// the other, and to the parser in the metrics code. The user, host and id functions stand alone
// and share no state.
std::string IsoTime(std::chrono::system_clock::time_point When)
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(When.time_since_epoch()).count();
    time_t seconds = static_cast<time_t>(ms / 1000);
    long milli = static_cast<long>(ms % 1000);
    // Division rounds towards zero, so a time before 1970 leaves a negative rest. For -1 ms,
    // seconds is 0 and milli -1; borrowing a second makes them -1 and 999, which prints as
    // 1969-12-31T23:59:59.999Z.
    if (milli < 0) {
        milli += 1000;
        --seconds;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milli);
    return text;
}

std::optional<std::string> ParseIsoTime(const std::string& Text)
{
    std::string text = Text;
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z'))
        text.pop_back();
    // Digits at the given places, the separators between them fixed.
    auto digits = [&](std::size_t At, std::size_t Count, int& Value) {
        if (At + Count > text.size())
            return false;
        Value = 0;
        for (std::size_t i = At; i < At + Count; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i])))
                return false;
            Value = Value * 10 + (text[i] - '0');
        }
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    // The order matters: digits checks its own bounds, and the length test comes before text[4]
    // and text[7] are read.
    if (!digits(0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day))
        return std::nullopt;
    // After the date, the length decides what must follow: 16 characters with minutes, 19 with
    // seconds, 23 with milliseconds. Parts left out stay 0, so 2024-02-29 becomes
    // 2024-02-29T00:00:00.000Z.
    if (text.size() > 10) {
        if ((text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(11, 2, hour) || text.size() < 16 ||
            text[13] != ':' || !digits(14, 2, minute))
            return std::nullopt;
        if (text.size() > 16 && (text[16] != ':' || !digits(17, 2, second)))
            return std::nullopt;
        if (text.size() > 19 && (text[19] != '.' || text.size() != 23 || !digits(20, 3, milli)))
            return std::nullopt;
        if (text.size() != 16 && text.size() != 19 && text.size() != 23)
            return std::nullopt;
    }
    // February is listed with 29 days, and the leap test takes the last one away in common years:
    // 2000-02-29 passes, 1900-02-29 does not. The month's range is tested before it is used as an
    // index.
    static constexpr int MonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > MonthDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    char normal[64];
    std::snprintf(normal, sizeof normal, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hour, minute,
                  second, milli);
    return std::string(normal);
}

std::string UserName()
{
    const uid_t uid = geteuid();
    const passwd* entry = getpwuid(uid);
    if (entry != nullptr && entry->pw_name != nullptr && entry->pw_name[0] != '\0')
        return entry->pw_name;
    return std::to_string(uid);
}

std::string HostName()
{
    // Zeroed, and one byte is held back from gethostname, so the name is terminated even when it
    // is cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

std::string NewInvocationId()
{
    unsigned char bytes[16];
    KelvoCrypto::StartSodium();
    randombytes_buf(bytes, sizeof bytes);
    // Sets the fixed bits of a version 4 UUID and leaves the others random: a byte 6 of 0xff
    // becomes 0x4f, a byte 8 of 0xff becomes 0xbf.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char Digits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id += '-';
        id += Digits[bytes[i] >> 4];
        id += Digits[bytes[i] & 15];
    }
    return id;
}

}  // namespace KelvoHistory
