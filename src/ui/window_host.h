// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "files/consent.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

class QDialog;
class QFileDialog;
class QLineEdit;
class QMessageBox;
class QWidget;

namespace vardelin::ui {

// The commands' host in the window: the only code that reads or writes the
// edit boxes and runs the file dialogs, the password confirmation and the
// message boxes.
class WindowHost : public encfile::CommandHost {
public:
    static inline const QString kOpenDialogTitle = QStringLiteral("请输入欲加解密的文件名：");
    static inline const QString kSaveDialogTitle = QStringLiteral("请输入欲保存到的文件名：");
    static inline const QString kConfirmDialogTitle = QStringLiteral("确认密码");
    static inline const QString kConfirmLabelText = QStringLiteral("请再次输入密码：");
    static inline const QString kFolderDialogTitle = QStringLiteral("请选择恢复文件夹的位置：");
    static inline const QString kArchiveInsteadText =
        QStringLiteral("文件夹含有不允许的条目，无法恢复。是否改为保存其中的归档文件（.tar）？");
    static inline const QString kSkipQuestionTitle = QStringLiteral("提示");
    static inline const QString kSkipQuestionText = QStringLiteral("跳过这些项目，继续加密吗？");
    static inline const QString kSkipButtonText = QStringLiteral("跳过");
    static inline const QString kTargetFolderDialogTitle = QStringLiteral("请选择欲保存到的文件夹：");
    static inline const QString kReplaceAllText = QStringLiteral("全部替换");
    static inline const QString kCancelText = QStringLiteral("取消");
    static inline const QString kQuestionTitle = QStringLiteral("文件已存在");
    // The question for names already taken: the first few, and how many more.
    static QString replaceQuestionText(const QStringList &takenNames);

    WindowHost(QWidget &window, QLineEdit &fileNameBox, QLineEdit &passwordBox);
    ~WindowHost() override = default;

    QString fileNameText() override;
    stream::SecretBytes password() override;
    // The confirmation dialog; nothing when the user cancels it.
    std::optional<stream::SecretBytes> passwordAgain() override;
    // The save dialog, then, for a file already there, the window's own
    // replace question; the file agreed to is held from that question on.
    std::optional<QString> askSaveFileName() override;
    files::Consent agreedToReplace(const QString &chosen) override;
    // A folder dialog, opened where the encrypted file is; the restored
    // folder gets the encrypted file's name, less .tar.vdl, in the chosen one.
    std::optional<QString> askFolderDestination(const QString &suggested) override;
    bool restoreArchiveInstead() override;
    void showMessage(const QString &text, encfile::MessageIcon icon, const QString &title) override;
    // 跳过 or 取消, with the entries listed.
    encfile::SkipAnswer askSkipEntries(const QString &list) override;

    // The browse command: the open-file dialog fills the file name box when
    // confirmed, with one file or several.
    void browse();
    void setFileNameText(const QString &path);
    // Several files: the box shows each name quoted, and this host keeps the
    // list for as long as the box shows exactly that.
    void setFileNames(const QStringList &paths);
    // The files to work on: the list, or the box's text as one literal path
    // once it no longer shows the list.
    QStringList fileNames() const;
    // Where several files go: a folder, starting in startFolder; nothing when cancelled.
    std::optional<QString> askFolder(const QString &startFolder);
    enum class ReplaceAnswer { ReplaceAll, Skip, Cancel };
    // One question for every name that is already taken.
    ReplaceAnswer askReplace(const QStringList &takenNames);
    // Cancels whichever of this host's dialogs is open (the window is closing).
    void dismissDialog();

protected:
    // Where a configured dialog is run; tests replace these so nothing blocks.
    virtual std::optional<QString> runFileDialog(QFileDialog &dialog);
    // The open dialog, where several files may be chosen.
    virtual std::optional<QStringList> runOpenFilesDialog(QFileDialog &dialog);
    virtual void runMessageBox(QMessageBox &box);
    // The replace question: true when the user answered 是.
    virtual bool runReplaceQuestion(QMessageBox &box);
    // True when the password dialog was confirmed; its box then holds the text.
    virtual bool runPasswordDialog(QDialog &dialog);

private:
    std::optional<QString> askFileName(const QString &name, const QString &title, bool save,
                                       const QString &proposed = {});
    bool askToReplace(const QString &title, const QString &path);

    QWidget &window_;
    QLineEdit &fileNameBox_;
    QLineEdit &passwordBox_;
    QPointer<QDialog> open_; // the dialog being run, if any
    QString agreedPath_;      // what the last save dialog chose
    files::Consent agreed_;   // and what the user agreed to replace there
    QStringList fileNames_;  // several files, while the box shows them
};

} // namespace vardelin::ui
