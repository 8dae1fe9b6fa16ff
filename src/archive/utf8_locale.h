// SPDX-License-Identifier: MIT
#pragma once

#include <clocale>
#include <locale.h>

namespace vardelin::archive {

// libarchive converts names through the calling thread's locale: under "C"
// or a Latin locale a UTF-8 name fails, or is stored marked
// hdrcharset=BINARY. Names are UTF-8 here, so libarchive runs under a UTF-8
// locale, on this thread only, while one of these lives. The locale is made
// once: glibc reads its files afresh on every newlocale.
class Utf8Locale {
public:
    Utf8Locale()
    {
        static const locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(nullptr));
        if (utf8)
            previous_ = ::uselocale(utf8);
    }
    ~Utf8Locale()
    {
        if (previous_)
            ::uselocale(previous_);
    }
    Utf8Locale(const Utf8Locale &) = delete;
    Utf8Locale &operator=(const Utf8Locale &) = delete;

private:
    locale_t previous_ = locale_t(nullptr);
};

} // namespace vardelin::archive
