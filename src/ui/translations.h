// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

class QCoreApplication;
class QTranslator;

namespace vardelin::ui {

// Qt's own texts (standard buttons, file dialogs) in Chinese, whatever the
// system locale, as the program's own texts always are. Loads
// qtbase_zh_CN.qm from folder (Qt's translations folder when empty) and
// returns the installed translator, owned by app; nullptr where the file is
// missing or unreadable, and Qt's English texts stay.
QTranslator *installQtTranslations(QCoreApplication &app, const QString &folder = QString());

} // namespace vardelin::ui
