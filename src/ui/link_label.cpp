// SPDX-License-Identifier: MIT
#include "ui/link_label.h"

#include "ui/widget_design.h"

#include <QDesktopServices>
#include <QMouseEvent>

namespace vardelin::ui {

LinkLabel::LinkLabel(const QString &caption, const QUrl &target, QWidget *parent)
    : QLabel(caption, parent), target_(target)
{
    // Plain text, so a caption is never read as rich text or markup.
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    QFont underlined = font();
    underlined.setUnderline(true);
    setFont(underlined);
    setToolTip(target.toString());
    showColor(kNormalColor);
}

void LinkLabel::showColor(const QColor &color)
{
    color_ = color;
    setTextColor(this, color);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent *event)
{
    // The link opens only on a left-button release inside the label, so pressing and then dragging
    // off it opens nothing. visited_ is set whatever openUrl returns.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        visited_ = true;
        QDesktopServices::openUrl(target_);
    }
    QLabel::mouseReleaseEvent(event);
}

void LinkLabel::enterEvent(QEnterEvent *event)
{
    showColor(kHoverColor);
    QLabel::enterEvent(event);
}

void LinkLabel::leaveEvent(QEvent *event)
{
    // The label stays light blue while under the mouse, even right after a click. It turns dark
    // red only on leaving, once it has been clicked.
    showColor(visited_ ? kVisitedColor : kNormalColor);
    QLabel::leaveEvent(event);
}

} // namespace vardelin::ui
