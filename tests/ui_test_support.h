#pragma once

#include "ui/window_host.h"

#include <QFileDialog>
#include <QMessageBox>

#include <functional>
#include <optional>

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
    };
    struct MessageSeen {
        QString text;
        QMessageBox::Icon icon;
        QString title;
        QMessageBox::StandardButtons buttons;
    };

    using ui::WindowHost::WindowHost;
    QList<std::optional<QString>> fileAnswers; // consumed in order; nothing means cancel
    QList<DialogSeen> dialogs;
    QList<MessageSeen> messages;
    std::function<void()> onFileDialog; // runs while a file dialog would be open

protected:
    std::optional<QString> runFileDialog(QFileDialog &dialog) override
    {
        dialogs.append({dialog.objectName(), dialog.windowTitle(), dialog.acceptMode(), dialog.fileMode(),
                        dialog.nameFilters()});
        if (onFileDialog)
            onFileDialog();
        return fileAnswers.isEmpty() ? std::nullopt : fileAnswers.takeFirst();
    }
    void runMessageBox(QMessageBox &box) override
    {
        messages.append({box.text(), box.icon(), box.windowTitle(), box.standardButtons()});
    }
};

} // namespace vardelin::test
