// SPDX-License-Identifier: MIT
// Qt's own texts in the window's dialogs: Chinese once the program has loaded
// Qt's translations, Qt's English where the file is missing.
#include "ui/translations.h"
#include "ui/window_host.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <functional>
#include <memory>

using namespace vardelin;

namespace {
// While it lives: once a dialog that isIt is open, runs look on it and then
// rejects it; whatever is still open after ten seconds is closed.
class WhenOpen {
public:
    // The two timers belong to the object, so it must be built before, and outlive, the blocking
    // call that opens the dialog.
    WhenOpen(std::function<bool(QWidget *)> isIt, std::function<void(QWidget *)> look)
    {
        QObject::connect(&poll_, &QTimer::timeout, &poll_, [this, isIt, look] {
            // Polled every 20 ms, because the dialog's exec blocks the caller and only its own
            // event loop runs these timers.
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible() || !isIt(modal))
                return;
            // Polling stops at the first match, so look runs once. The reject is queued, so the
            // dialog closes only after look has returned.
            poll_.stop();
            look(modal);
            QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
        });
        poll_.start(20);
        giveUp_.setSingleShot(true);
        // After ten seconds, closes modal widgets until none is left, so a dialog that never
        // matched cannot hang the test.
        QObject::connect(&giveUp_, &QTimer::timeout, &giveUp_, [] {
            while (QWidget *modal = QApplication::activeModalWidget())
                modal->close();
        });
        giveUp_.start(10000);
    }

private:
    QTimer poll_;
    QTimer giveUp_;
};

// The button texts of the message box the host shows.
QStringList messageBoxButtons(ui::WindowHost &host)
{
    QStringList texts;
    const WhenOpen whenOpen([](QWidget *w) { return qobject_cast<QMessageBox *>(w) != nullptr; },
                            [&](QWidget *w) {
                                for (QAbstractButton *button : static_cast<QMessageBox *>(w)->buttons())
                                    texts << button->text();
                            });
    // showMessage blocks until the box is rejected, and texts is filled while the box is open.
    host.showMessage(QStringLiteral("创建加密文件失败！"), encfile::MessageIcon::Error, QStringLiteral("错误"));
    return texts;
}
} // namespace

class TranslationsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QWidget> window_;
    // Owned by window_ through Qt parenting, so they go when the window is reset.
    QLineEdit *fileNameBox_ = nullptr;
    QLineEdit *passwordBox_ = nullptr;
    std::unique_ptr<ui::WindowHost> host_;
    QTranslator *translator_ = nullptr;

private slots:
    void init()
    {
        window_ = std::make_unique<QWidget>();
        fileNameBox_ = new QLineEdit(window_.get());
        passwordBox_ = new QLineEdit(window_.get());
        host_ = std::make_unique<ui::WindowHost>(*window_, *fileNameBox_, *passwordBox_);
        window_->show();
    }
    void cleanup()
    {
        // The host goes before the window it was built on. The translator is removed and deleted
        // so the next test starts with Qt's English.
        host_.reset();
        window_.reset();
        if (translator_) {
            QCoreApplication::removeTranslator(translator_);
            delete translator_;
            translator_ = nullptr;
        }
    }

    // Without the file the program still starts, with Qt's English buttons.
    void missingFileKeepsQtsEnglish()
    {
        const QTemporaryDir empty;
        QVERIFY(empty.isValid());
        // The directory is empty, so installQtTranslations returns null and nothing is installed.
        translator_ = ui::installQtTranslations(*qApp, empty.path());
        QVERIFY(!translator_);
        QCOMPARE(messageBoxButtons(*host_), QStringList{"OK"});
    }

    void messageBoxButtonReadsOk()
    {
        // With no directory given, the default location is searched; the failure message names the
        // file expected there.
        translator_ = ui::installQtTranslations(*qApp);
        QVERIFY2(translator_, "qtbase_zh_CN.qm not found: is qt6-translations-l10n installed?");
        QCOMPARE(messageBoxButtons(*host_), QStringList{QStringLiteral("确定")});
    }

    // Qt's own file dialog (no native one under the test platform, nor on a
    // bare X server): its labels and buttons are not Qt's English ones.
    void saveDialogSpeaksChinese()
    {
        translator_ = ui::installQtTranslations(*qApp);
        QVERIFY(translator_);
        QStringList labels, buttons;
        bool widgetDialog = false;
        const WhenOpen whenOpen([](QWidget *w) { return qobject_cast<QFileDialog *>(w) != nullptr; }, [&](QWidget *dialog) {
            // Finding fileNameEdit shows that Qt's widget-based dialog is in use, the one whose
            // labels and button box are searched below.
            widgetDialog = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")) != nullptr;
            for (const char *name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"})
                if (auto *label = dialog->findChild<QLabel *>(QLatin1String(name)))
                    labels << label->text();
            if (auto *box = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox")))
                for (QAbstractButton *button : box->buttons())
                    buttons << button->text();
        });
        // WhenOpen rejects the dialog, so no file name comes back.
        QVERIFY(!host_->askSaveFileName());
        QVERIFY(widgetDialog);
        QCOMPARE(labels.size(), 3);
        QCOMPARE(buttons.size(), 2);
        const QStringList english{"Look in:", "File &name:", "Files of type:", "&Save", "Save", "Cancel", "&Cancel"};
        // Each of the three labels and two buttons must differ from Qt's English texts and contain
        // at least one Han character.
        for (const QString &text : labels + buttons) {
            QVERIFY2(!english.contains(text), qPrintable(text));
            QVERIFY2(text.contains(QRegularExpression(QStringLiteral("\\p{Han}"))), qPrintable(text));
        }
    }

    void confirmationButtonsRead()
    {
        translator_ = ui::installQtTranslations(*qApp);
        QVERIFY(translator_);
        QStringList buttons;
        // The confirmation dialog is recognised by its object name. A missing button box or button
        // records an empty string, which fails the comparison.
        const WhenOpen whenOpen([](QWidget *w) { return w->objectName() == QStringLiteral("确认密码对话框"); }, [&](QWidget *dialog) {
            auto *box = dialog->findChild<QDialogButtonBox *>();
            for (const auto which : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel})
                buttons << (box && box->button(which) ? box->button(which)->text() : QString());
        });
        // The dialog is rejected, so passwordAgain reports no password.
        QVERIFY(!host_->passwordAgain({}));
        QCOMPARE(buttons, (QStringList{QStringLiteral("确定"), QStringLiteral("取消")}));
    }
};

QTEST_MAIN(TranslationsTest)
#include "translations_test.moc"
