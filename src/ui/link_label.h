// SPDX-License-Identifier: MIT
#pragma once

#include <QLabel>
#include <QUrl>

namespace vardelin::ui {

// A caption that opens its target through the desktop (browser or mail
// program) when clicked. Blue at rest, light blue under the mouse, dark red
// once visited.
class LinkLabel : public QLabel {
    Q_OBJECT
public:
    static inline const QColor kNormalColor{0, 0, 255};
    static inline const QColor kVisitedColor{128, 0, 0};
    static inline const QColor kHoverColor{51, 153, 254};

    LinkLabel(const QString &caption, const QUrl &target, QWidget *parent = nullptr);
    QUrl target() const { return target_; }
    // Kept beside the target, as the design stores a web address with a mail link.
    QUrl alternateTarget() const { return alternate_; }
    void setAlternateTarget(const QUrl &url) { alternate_ = url; }
    QColor currentColor() const { return color_; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void showColor(const QColor &color);
    QUrl target_;
    QUrl alternate_;
    QColor color_;
    bool visited_ = false;
};

} // namespace vardelin::ui
