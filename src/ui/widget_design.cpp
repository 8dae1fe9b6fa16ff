// SPDX-License-Identifier: MIT
#include "ui/widget_design.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace vardelin::ui {

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel *addLabel(QWidget *parent, const QString &name, const QRect &geometry, const QString &text,
                 const QColor &color)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setGeometry(geometry);
    label->setTextFormat(Qt::PlainText);
    // Top-aligned like the design, so a trailing line break does not push the text up.
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFocusPolicy(Qt::NoFocus);
    setTextColor(label, color);
    return label;
}

QPushButton *addButton(QWidget *parent, const QString &name, const QRect &geometry, const QString &text)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setGeometry(geometry);
    button->setAutoDefault(false);
    return button;
}

void applyDesignFont(QWidget *window)
{
    // A CJK sans face whose Latin letters are as narrow as the design's,
    // so every caption fits its fixed box.
    QFont font = window->font();
    font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Microsoft YaHei UI"),
                      QStringLiteral("Microsoft YaHei"), QStringLiteral("PingFang SC"), font.family()});
    font.setPixelSize(kDesignFontPixelSize);
    window->setFont(font);
}

void maskPassword(QLineEdit *box)
{
    box->setEchoMode(QLineEdit::Password);
    box->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }")); // '*'
}

} // namespace vardelin::ui
