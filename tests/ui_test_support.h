// SPDX-License-Identifier: MIT
#pragma once

#include "ui/window_host.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vardelin::test {

// The window's real host with the dialogs' exec() replaced: each dialog is
// configured by the real code, recorded here, and answered from a script.
class SeamHost : public ui::WindowHost {
public:
    struct DialogSeen {
        QString objectName;
        QString title;
        QFileDialog::AcceptMode acceptMode;
        QFileDialog::FileMode fileMode;
        QStringList nameFilters;
        bool confirmsOverwrite = true; // the dialog's own replace question
        QStringList selected; // what the dialog proposes
        QString directory; // where it opens
    };
    struct MessageSeen {
        QString text;
        QMessageBox::Icon icon;
        QString title;
        QMessageBox::StandardButtons buttons;
        QString shown = {}; // as the box renders it: see shownText()
    };
    struct PasswordDialogSeen {
        QString objectName;
        QString title;
        bool ownedByWindow = false;
        QString labelText;
        QString buddyName;     // the object the label names
        QString accessibleName; // what a screen reader announces for the box
        QLineEdit::EchoMode echoMode = QLineEdit::Normal;
        QString displayText; // after typing
        QString lastText;    // the box's text when it was last changed
        QStringList notes;   // the warnings shown with the question
        bool okEnabledAtFirst = true;
        int mismatches = 0;  // times 确定 was answered 两次输入的密码不一致！ in place
        QString boxAfterMismatch; // what the box held then
    };

    // A box's text and informative text as shown, told as a screen reader
    // has them: a label taken for rich text loses its tags.
    static QString shownText(QMessageBox &box)
    {
        QStringList parts;
        for (const char *name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
            if (auto *label = box.findChild<QLabel *>(QLatin1StringView(name)))
                if (QAccessibleInterface *shown = QAccessible::queryAccessibleInterface(label))
                    parts << shown->text(QAccessible::Name);
        return parts.join(u'\n');
    }

    SeamHost(QWidget &window, QLineEdit &fileNameBox, QLineEdit &passwordBox)
        : ui::WindowHost(window, fileNameBox, passwordBox), owner_(&window)
    {
    }
    QList<std::optional<QString>> fileAnswers; // consumed in order; nothing means cancel
    // The open dialog's answers with several files; when empty, fileAnswers serve.
    QList<std::optional<QStringList>> filesAnswers;
    // The button each message box with its own buttons is answered with, by text, in order.
    QList<QString> buttonAnswers;
    QList<DialogSeen> dialogs;
    QList<MessageSeen> messages;
    std::function<void()> onFileDialog; // runs while a file dialog would be open
    std::function<void(QMessageBox &)> onMessageBox; // may click one of its buttons
    // What is typed into the password confirmation, consumed in order;
    // nothing clicks 取消. When empty, the password box's text is typed.
    // A mismatch leaves the dialog open: the next answer is typed there.
    QList<std::optional<QString>> againAnswers;
    // For an empty password: tick the check box that 确定 waits for, or
    // leave it (确定 is tried, then 取消 clicked).
    bool acceptEmptyPassword = false;
    QList<PasswordDialogSeen> passwordDialogs;
    std::function<void()> onPasswordDialog; // runs while the confirmation is open
    // The window's replace question: what it asked, and the answers, in
    // order (是 when none is left).
    QList<MessageSeen> replaceQuestions;
    QList<bool> replaceAnswers;
    QStringList openedFolders; // what 打开文件夹 would have shown

protected:
    std::optional<QString> runFileDialog(QFileDialog &dialog) override
    {
        dialogs.append({dialog.objectName(), dialog.windowTitle(), dialog.acceptMode(), dialog.fileMode(),
                        dialog.nameFilters(), !dialog.testOption(QFileDialog::DontConfirmOverwrite),
                        dialog.selectedFiles(), dialog.directory().absolutePath()});
        if (onFileDialog)
            onFileDialog();
        return fileAnswers.isEmpty() ? std::nullopt : fileAnswers.takeFirst();
    }
    std::optional<QStringList> runOpenFilesDialog(QFileDialog &dialog) override
    {
        if (filesAnswers.isEmpty()) {
            const std::optional<QString> one = runFileDialog(dialog);
            return one ? std::optional<QStringList>(QStringList{*one}) : std::nullopt;
        }
        dialogs.append({dialog.objectName(), dialog.windowTitle(), dialog.acceptMode(), dialog.fileMode(),
                        dialog.nameFilters(), !dialog.testOption(QFileDialog::DontConfirmOverwrite),
                        dialog.selectedFiles(), dialog.directory().absolutePath()});
        return filesAnswers.takeFirst();
    }
    void runMessageBox(QMessageBox &box) override
    {
        messages.append({box.text(), box.icon(), box.windowTitle(), box.standardButtons(), shownText(box)});
        if (onMessageBox)
            onMessageBox(box);
        if (box.buttons().size() > 1 && !buttonAnswers.isEmpty()) {
            const QString answer = buttonAnswers.takeFirst();
            for (QAbstractButton *button : box.buttons())
                if (button->text() == answer)
                    button->click();
        }
    }
    void openFolder(const QString &folder) override { openedFolders << folder; }
    bool runReplaceQuestion(QMessageBox &box) override
    {
        replaceQuestions.append({box.text(), box.icon(), box.windowTitle(), box.standardButtons(), shownText(box)});
        return replaceAnswers.isEmpty() || replaceAnswers.takeFirst();
    }
    // The dialog is shown, typed into and answered with its own buttons.
    bool runPasswordDialog(QDialog &dialog) override
    {
        const qsizetype index = passwordDialogs.size();
        passwordDialogs.append(PasswordDialogSeen{});
        PasswordDialogSeen &seen = passwordDialogs.last();
        seen.objectName = dialog.objectName();
        seen.title = dialog.windowTitle();
        seen.ownedByWindow = dialog.parentWidget() == owner_;
        auto *box = dialog.findChild<QLineEdit *>(QStringLiteral("确认密码编辑框"));
        auto *buttons = dialog.findChild<QDialogButtonBox *>();
        if (!box || !buttons)
            return false;
        for (QLabel *label : dialog.findChildren<QLabel *>())
            if (label->buddy()) {
                seen.labelText = label->text();
                seen.buddyName = label->buddy()->objectName();
            }
        QObject::connect(box, &QLineEdit::textChanged, box, [this, index](const QString &text) {
            passwordDialogs[index].lastText = text;
        });

        for (const QString &name : {QStringLiteral("已加密提示"), QStringLiteral("空密码提示")})
            if (auto *note = dialog.findChild<QLabel *>(name))
                seen.notes << note->text();
        auto *emptyChoice = dialog.findChild<QCheckBox *>(QStringLiteral("空密码选择"));
        auto *mismatch = dialog.findChild<QLabel *>(QStringLiteral("密码不一致提示"));
        seen.okEnabledAtFirst = buttons->button(QDialogButtonBox::Ok)->isEnabled();

        dialog.show();
        for (int attempt = 0; attempt < 10 && dialog.isVisible(); ++attempt) {
            const std::optional<QString> typed = againAnswers.isEmpty()
                ? std::optional<QString>(QString::fromUtf8(password().view()))
                : againAnswers.takeFirst();
            // Key by key, with the text each key brings (any script, as an input method would).
            for (const QChar c : typed.value_or(QStringLiteral("typed, then cancelled")))
                QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
            passwordDialogs[index].echoMode = box->echoMode();
            passwordDialogs[index].displayText = box->displayText();
            if (QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box))
                passwordDialogs[index].accessibleName = accessible->text(QAccessible::Name);
            if (onPasswordDialog && attempt == 0)
                onPasswordDialog();
            if (!dialog.isVisible())
                break; // closed from outside
            if (!typed) {
                QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
                break;
            }
            if (emptyChoice && acceptEmptyPassword && !emptyChoice->isChecked())
                emptyChoice->click();
            QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
            if (!dialog.isVisible())
                break;
            if (mismatch && mismatch->isVisible()) {
                ++passwordDialogs[index].mismatches;
                passwordDialogs[index].boxAfterMismatch = box->text();
                mismatch->hide(); // so the next one is seen
            } else {
                // 确定 did nothing: the empty password was not chosen.
                QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
            }
        }
        return dialog.result() == QDialog::Accepted && !dialog.isVisible();
    }

private:
    QWidget *owner_;
};

// Turns a hang into a failure: aborts the test when not destroyed in time.
// The window's thread may be the one that is stuck, so this waits on its own.
class Watchdog {
public:
    explicit Watchdog(const char *what, std::chrono::seconds limit = std::chrono::seconds(60))
        : thread_([this, what, limit] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, limit, [this] { return done_; }))
                  qFatal("still waiting: %s", what);
          })
    {
    }
    ~Watchdog()
    {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace vardelin::test
