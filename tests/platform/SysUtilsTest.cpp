// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/posix/SysUtils.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace {

// The whole string has to be a decimal number: leading zeros are fine, while a trailing space, a
// doubled sign or a value too large for int throws.
TEST(StrToInt, ReadsWholeIntegersOnly)
{
    EXPECT_EQ(StrToInt("255"), 255);
    EXPECT_EQ(StrToInt("-1"), -1);
    EXPECT_EQ(StrToInt("007"), 7);
    for (const std::string& text : {"abc"s, ""s, "1 "s, "12345678901"s, "+-1"s})
        EXPECT_THROW(StrToInt(text), EConvertError) << text;
    // The message is compared as well, quotes around the rejected text included.
    try {
        StrToInt("abc");
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
}

TEST(Errors, AssertionMessageNamesFileAndLine)
{
    const EAssertionFailed e("Broken", "dir/File.cpp", 12);
    EXPECT_STREQ(e.what(), "Broken (dir/File.cpp, line 12)");
}

}  // namespace
