// SPDX-License-Identifier: MIT
#pragma once

#include <QColor>
#include <QRect>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace vardelin::ui {

// The windows are laid out at fixed pixel positions, as designed.
// The designed font: 12 px, the size the fixed geometry was laid out for.
inline constexpr int kDesignFontPixelSize = 12;

QLabel *addLabel(QWidget *parent, const QString &name, const QRect &geometry, const QString &text,
                 const QColor &color = QColor(0, 0, 0));
QPushButton *addButton(QWidget *parent, const QString &name, const QRect &geometry, const QString &text);
void setTextColor(QWidget *widget, const QColor &color);
void applyDesignFont(QWidget *window);
// A password box: never shows the text, one '*' for each character.
void maskPassword(QLineEdit *box);

} // namespace vardelin::ui
