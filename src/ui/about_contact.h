// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace vardelin::ui {

// Everything the About window says about how to reach the maker, in one
// place. These are placeholders (reserved example domains, no real account)
// until the maker publishes real ones.
struct AboutContact {
    static inline const QString contactNumber = QStringLiteral("00000");
    static inline const QString storageUrl = QStringLiteral("https://www.example.com/vardelin/downloads");
    static inline const QString suggestionMail = QStringLiteral("mailto:suggestions@example.com?subject=Vardelin");
    static inline const QString suggestionWeb = QStringLiteral("https://www.example.com/vardelin/feedback");
    static inline const QString homeUrl = QStringLiteral("https://www.example.com/vardelin/");
};

} // namespace vardelin::ui
