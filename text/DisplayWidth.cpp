// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/DisplayWidth.h"

#include "text/Latin1.h"

#include <clocale>
#include <cwchar>
#include <locale.h>

namespace KelvoText {

namespace {

// C.UTF-8 for this thread while it lives, the caller's locale after.
class TUtf8Widths {
public:
    TUtf8Widths() : FLocale(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)))
    {
        if (FLocale != static_cast<locale_t>(nullptr))
            FPrevious = uselocale(FLocale);
    }
    ~TUtf8Widths()
    {
        if (FLocale != static_cast<locale_t>(nullptr)) {
            uselocale(FPrevious);
            freelocale(FLocale);
        }
    }
    TUtf8Widths(const TUtf8Widths&) = delete;
    TUtf8Widths& operator=(const TUtf8Widths&) = delete;

    bool Usable() const { return FLocale != static_cast<locale_t>(nullptr); }

private:
    locale_t FLocale;
    locale_t FPrevious = static_cast<locale_t>(nullptr);
};

}  // namespace

std::size_t DisplayWidth(const std::string& Utf8)
{
    const std::u32string text = FromUtf8(Utf8);
    const TUtf8Widths widths;
    if (!widths.Usable())
        return text.size();  // no C.UTF-8 (a C library without it): one column each
    std::size_t columns = 0;
    for (const char32_t c : text) {
        const int width = wcwidth(static_cast<wchar_t>(c));
        columns += width < 0 ? 1 : static_cast<std::size_t>(width);
    }
    return columns;
}

}  // namespace KelvoText
