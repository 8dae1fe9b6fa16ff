// SPDX-License-Identifier: MIT
#include "ui/about_window.h"

#include "ui/about_contact.h"
#include "ui/link_label.h"
#include "ui/widget_design.h"

#include <QFontDatabase>
#include <QLabel>

namespace vardelin::ui {

namespace {

// 宋体 where installed; else the nearest CJK serif, else any CJK face, so
// the text never falls back to boxes.
QStringList songtiFamilies()
{
    // QFont::setFamilies tries the families in list order, so the three fixed names come first.
    // Next come whichever of the named CJK faces the font database reports for Simplified Chinese.
    // Last is the first family of any kind that the database reports. When nothing at all is
    // installed, the list holds only the three fixed names.
    QStringList families{QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun")};
    const QStringList installed = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const QString &preferred : {QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Source Han Serif SC"),
                                     QStringLiteral("AR PL UMing CN"), QStringLiteral("Noto Sans CJK SC"),
                                     QStringLiteral("WenQuanYi Zen Hei")})
        if (installed.contains(preferred))
            families << preferred;
    // Guards first(), which must not be called on an empty list.
    if (!installed.isEmpty())
        families << installed.first();
    return families;
}

void addLink(QWidget *parent, const QString &name, const QRect &geometry, const QString &caption,
             const QString &target, const QString &alternate = {})
{
    // The label is owned by parent through Qt's parent-child ownership and is deleted with the
    // dialog, so no pointer needs to be kept.
    auto *link = new LinkLabel(caption, QUrl(target), parent);
    link->setObjectName(name);
    link->setGeometry(geometry);
    // Only the suggestion link passes an alternate; an empty one leaves the label's alternate
    // target unset.
    if (!alternate.isEmpty())
        link->setAlternateTarget(QUrl(alternate));
}

} // namespace

AboutWindow::AboutWindow(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("关于窗口"));
    setWindowTitle(QStringLiteral("关于  Vardelin"));
    applyDesignFont(this);
    // Every rect below is in absolute pixels inside this fixed 441×142 size. The widgets are not
    // in a layout, so moving one means editing its rect by hand.
    setFixedSize(kSize);

    const QString lineBreak = QStringLiteral("\r\n");
    addLabel(this, QStringLiteral("标签2"), {22, 8, 258, 16}, QStringLiteral("Vardelin是一款可以给任意文件加密的程序！") + lineBreak);
    addLabel(this, QStringLiteral("标签4"), {23, 22, 265, 16}, QStringLiteral("可以将任何文档、程序、媒体文件等变为不可用的") + lineBreak + lineBreak);
    addLabel(this, QStringLiteral("标签6"), {23, 36, 161, 16}, QStringLiteral("但是可以通过解密恢复！") + lineBreak);
    QLabel *slogan = addLabel(this, QStringLiteral("标签7"), {17, 54, 249, 28}, QStringLiteral("是一款优秀加密保护软件"), QColor(255, 0, 0));
    // The slogan's font is replaced after addLabel returns: a 21-pixel CJK serif in a
    // 28-pixel-high rect, taller than the 16-pixel lines above it.
    QFont songti;
    songti.setFamilies(songtiFamilies());
    songti.setPixelSize(21);
    songti.setWeight(QFont::Normal);
    slogan->setFont(songti);
    addLabel(this, QStringLiteral("标签1"), {294, 8, 128, 16}, QStringLiteral("制作：Tovanel"));
    addLabel(this, QStringLiteral("标签3"), {296, 29, 128, 24}, QStringLiteral("QQ：") + AboutContact::contactNumber);
    addLabel(this, QStringLiteral("标签5"), {295, 56, 128, 24}, QStringLiteral("欢迎使用！"));

    addLink(this, QStringLiteral("超级链接框1"), {16, 83, 104, 24}, QStringLiteral("个人网盘"), AboutContact::storageUrl);
    addLink(this, QStringLiteral("超级链接框2"), {120, 82, 104, 24}, QStringLiteral("提交建议"),
            AboutContact::suggestionMail, AboutContact::suggestionWeb);
    addLink(this, QStringLiteral("超级链接框3"), {229, 82, 104, 24}, QStringLiteral("个人主页"), AboutContact::homeUrl);
}

void AboutWindow::showModal()
{
    // The dialog lives on the stack with no parent. exec() runs a nested event loop until it
    // closes, and the dialog is destroyed on return.
    AboutWindow about;
    about.exec();
}

} // namespace vardelin::ui
