// SPDX-License-Identifier: MIT
#pragma once

#include "ui/window_host.h"

#include <QAccessible>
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
    QList<std::optional<QString>> againAnswers;
    QList<PasswordDialogSeen> passwordDialogs;
    std::function<void()> onPasswordDialog; // runs while the confirmation is open
    // The window's replace question: what it asked, and the answers, in
    // order (是 when none is left).
    QList<MessageSeen> replaceQuestions;
    QList<bool> replaceAnswers;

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

        dialog.show();
        const std::optional<QString> typed = againAnswers.isEmpty()
            ? std::optional<QString>(QString::fromUtf8(password().view()))
            : againAnswers.takeFirst();
        // Key by key, with the text each key brings (any script, as an input method would).
        for (const QChar c : typed.value_or(QStringLiteral("typed, then cancelled")))
            QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
        seen.echoMode = box->echoMode();
        seen.displayText = box->displayText();
        if (QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box))
            seen.accessibleName = accessible->text(QAccessible::Name);
        if (onPasswordDialog)
            onPasswordDialog();
        const auto button = typed ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel;
        QTest::mouseClick(buttons->button(button), Qt::LeftButton);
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
