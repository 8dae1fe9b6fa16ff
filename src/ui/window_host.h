#pragma once

#include "encfile/command_host.h"

#include <QString>

#include <optional>

class QFileDialog;
class QLineEdit;
class QMessageBox;
class QWidget;

namespace vardelin::ui {

// The commands' host in the window: the only code that reads or writes the
// edit boxes and runs the file dialogs and message boxes.
class WindowHost : public encfile::CommandHost {
public:
    static inline const QString kOpenDialogTitle = QStringLiteral("请输入欲加解密的文件名：");
    static inline const QString kSaveDialogTitle = QStringLiteral("请输入欲保存到的文件名：");

    WindowHost(QWidget &window, QLineEdit &fileNameBox, QLineEdit &passwordBox);
    ~WindowHost() override = default;

    QString fileNameText() override;
    stream::SecretBytes password() override;
    std::optional<QString> askSaveFileName() override;
    void showMessage(const QString &text, encfile::MessageIcon icon, const QString &title) override;

    // The browse command: the open-file dialog fills the file name box when confirmed.
    void browse();
    void setFileNameText(const QString &path);

protected:
    // Where a configured dialog is run; tests replace these so nothing blocks.
    virtual std::optional<QString> runFileDialog(QFileDialog &dialog);
    virtual void runMessageBox(QMessageBox &box);

private:
    std::optional<QString> askFileName(const QString &name, const QString &title, bool save);

    QWidget &window_;
    QLineEdit &fileNameBox_;
    QLineEdit &passwordBox_;
};

} // namespace vardelin::ui
