// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/posix/SysUtils.h"

#include <charconv>

// An empty text, a lone sign and trailing characters all end in the one throw below.
int StrToInt(const std::string& text)
{
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars accepts a leading '-' but no '+', so a plus is stepped over here: "+7" reads
    // as 7.
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-')  // "+-1" is no number
            first = last;
    }
    int value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    // "12x" parses as 12 but leaves end at the x; 2147483648 sets ec instead.
    if (first == last || ec != std::errc() || end != last)
        throw EConvertError("'" + text + "' is not a valid integer value");
    return value;
}
