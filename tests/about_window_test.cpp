// SPDX-License-Identifier: MIT
// The About window: its design, the slogan's font, and links that open
// through the desktop.
#include "ui/about_contact.h"
#include "ui/about_window.h"
#include "ui/link_label.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QTest>

using namespace vardelin::ui;

// Stands in for the desktop's URL handling: QDesktopServices calls its open slot by name, so each
// link click is recorded here and nothing is launched.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // The URLs in the order they arrived; the test compares the whole list, so both which links
    // opened and their order count.
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

class AboutWindowTest : public QObject {
    Q_OBJECT
private slots:
    void windowAsDesigned()
    {
        AboutWindow about;
        QCOMPARE(about.windowTitle(), QStringLiteral("关于  Vardelin"));
        QCOMPARE(about.size(), QSize(441, 142));
        // Equal minimum and maximum sizes keep the window at its designed size.
        QCOMPARE(about.minimumSize(), about.maximumSize());
    }

    // One row per label, keyed by its object name; the texts keep their \r\n endings, so each
    // label's text must match exactly, trailing line breaks included.
    void controlsAsDesigned_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("color");
        const QColor black(0, 0, 0), blue(0, 0, 255);
        QTest::newRow("标签2") << "标签2" << QRect(22, 8, 258, 16) << "Vardelin是一款可以给任意文件加密的程序！\r\n" << black;
        QTest::newRow("标签4") << "标签4" << QRect(23, 22, 265, 16) << "可以将任何文档、程序、媒体文件等变为不可用的\r\n\r\n" << black;
        QTest::newRow("标签6") << "标签6" << QRect(23, 36, 161, 16) << "但是可以通过解密恢复！\r\n" << black;
        QTest::newRow("标签7") << "标签7" << QRect(17, 54, 249, 28) << "是一款优秀加密保护软件" << QColor(255, 0, 0);
        QTest::newRow("标签1") << "标签1" << QRect(294, 8, 128, 16) << "制作：Tovanel" << black;
        // The contact line is built from AboutContact, so the row follows that constant rather
        // than repeating its value.
        QTest::newRow("标签3") << "标签3" << QRect(296, 29, 128, 24) << "QQ：" + AboutContact::contactNumber << black;
        QTest::newRow("标签5") << "标签5" << QRect(295, 56, 128, 24) << "欢迎使用！" << black;
        QTest::newRow("超级链接框1") << "超级链接框1" << QRect(16, 83, 104, 24) << "个人网盘" << blue;
        QTest::newRow("超级链接框2") << "超级链接框2" << QRect(120, 82, 104, 24) << "提交建议" << blue;
        QTest::newRow("超级链接框3") << "超级链接框3" << QRect(229, 82, 104, 24) << "个人主页" << blue;
    }
    void controlsAsDesigned()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QFETCH(QColor, color);
        AboutWindow about;
        auto *label = about.findChild<QLabel *>(name);
        QVERIFY(label);
        QCOMPARE(label->geometry(), geometry);
        QCOMPARE(label->text(), text);
        QCOMPARE(label->palette().color(QPalette::WindowText), color);
        // No label, link boxes included, may take keyboard focus.
        QCOMPARE(label->focusPolicy(), Qt::NoFocus);
        // The visible first line fits its box.
        QVERIFY2(label->fontMetrics().horizontalAdvance(text.section('\r', 0, 0)) <= geometry.width(), qPrintable(name));
    }

    // The font is asked for by family name; the QFontInfo check then covers systems where that
    // family is absent and another face is substituted.
    void sloganIsSongti21PixelsOrTheNearestCjkFace()
    {
        AboutWindow about;
        const QFont font = about.findChild<QLabel *>("标签7")->font();
        QCOMPARE(font.pixelSize(), 21);
        QCOMPARE(font.weight(), QFont::Normal);
        // value(0) yields an empty string when no family is set, so the compare reports a mismatch
        // instead of indexing out of range.
        QCOMPARE(font.families().value(0), QStringLiteral("宋体"));
        // Whatever face is used must have the characters: never boxes.
        const QString family = QFontInfo(font).family();
        QVERIFY2(QFontDatabase::writingSystems(family).contains(QFontDatabase::SimplifiedChinese), qPrintable(family));
    }

    void linksOpenThroughTheDesktop()
    {
        UrlRecorder recorder;
        // Handlers are registered before the window is built and removed before any compare, so a
        // failing compare never leaves them installed.
        QDesktopServices::setUrlHandler("https", &recorder, "open");
        QDesktopServices::setUrlHandler("mailto", &recorder, "open");
        AboutWindow about;
        about.show();
        // The clicks need a window that has actually been exposed on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        // QPoint(10, 8) lies inside each 104×24 link box; the clicks go in the order storage,
        // suggestion mail, home page.
        for (const char *name : {"超级链接框1", "超级链接框2", "超级链接框3"})
            QTest::mouseClick(about.findChild<QWidget *>(name), Qt::LeftButton, {}, QPoint(10, 8));
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("mailto");
        QCOMPARE(recorder.opened, (QList<QUrl>{QUrl(AboutContact::storageUrl), QUrl(AboutContact::suggestionMail),
                                                QUrl(AboutContact::homeUrl)}));
        auto *mail = about.findChild<LinkLabel *>("超级链接框2");
        // The mail link also carries a web address as an alternate target, which the click above
        // did not open.
        QCOMPARE(mail->alternateTarget(), QUrl(AboutContact::suggestionWeb));
        // The synthetic click comes without a hover move, so the label keeps its normal color.
        QCOMPARE(mail->currentColor(), LinkLabel::kNormalColor); // the mouse never entered
    }
};

// QTEST_MAIN gives these tests a QApplication, which widgets and font queries need.
QTEST_MAIN(AboutWindowTest)
#include "about_window_test.moc"
