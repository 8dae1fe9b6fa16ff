// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "files/consent.h"

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

class QDialog;
class QFileDialog;
class QLineEdit;
class QWidget;

namespace vardelin::ui {

// The commands' host in the window: the only code that reads or writes the
// edit boxes and runs the file dialogs, the password confirmation and the
// message boxes.
class WindowHost : public encfile::CommandHost {
public:
    static inline const QString kOpenDialogTitle = QStringLiteral("请输入欲加解密的文件名：");
    static inline const QString kChooseFolderTitle = QStringLiteral("请选择欲加密的文件夹：");
    static inline const QString kSaveDialogTitle = QStringLiteral("请输入欲保存到的文件名：");
    static inline const QString kConfirmDialogTitle = QStringLiteral("确认密码");
    static inline const QString kConfirmLabelText = QStringLiteral("请再次输入密码：");
    // The confirmation's notes: an empty password needs a second, explicit choice.
    static inline const QString kEmptyPasswordText = QStringLiteral("密码为空：任何人都能打开加密后的文件！");
    static inline const QString kEmptyPasswordChoice = QStringLiteral("我明白，仍然不设密码加密");
    static inline const QString kAlreadyEncryptedText =
        QStringLiteral("此文件已经是加密文件，再次加密后要解密两次才能还原。");
    static inline const QString kSeveralAlreadyEncryptedText =
        QStringLiteral("以下文件已经是加密文件，再次加密后要解密两次才能还原：");
    static inline const QString kFolderDialogTitle = QStringLiteral("请输入恢复后的文件夹名：");
    static inline const QString kArchiveInsteadText =
        QStringLiteral("文件夹含有不允许的条目，无法恢复。是否改为保存其中的归档文件（.tar）？");
    static inline const QString kSkipQuestionTitle = QStringLiteral("提示");
    static inline const QString kSkipQuestionText = QStringLiteral("跳过这些项目，继续加密吗？");
    static inline const QString kSkipButtonText = QStringLiteral("跳过");
    static inline const QString kTargetFolderDialogTitle = QStringLiteral("请选择欲保存到的文件夹：");
    static inline const QString kReplaceAllText = QStringLiteral("全部替换");
    static inline const QString kCancelText = QStringLiteral("取消");
    static inline const QString kQuestionTitle = QStringLiteral("文件已存在");
    static inline const QString kOpenFolderText = QStringLiteral("打开文件夹");
    // The question for names already taken: the first few, and how many more.
    static QString replaceQuestionText(const QStringList &takenNames);

    WindowHost(QWidget &window, QLineEdit &fileNameBox, QLineEdit &passwordBox);
    ~WindowHost() override = default;

    QString fileNameText() override;
    stream::SecretBytes password() override;
    // The confirmation dialog, with the notes and, for an empty password,
    // a check box that 确定 waits for. A mismatch is said in the dialog,
    // which stays open; nothing when the user cancels it.
    std::optional<stream::SecretBytes> passwordAgain(const encfile::ConfirmationNotes &notes) override;
    // The save dialog, then, for a file already there, the window's own
    // replace question; the file agreed to is held from that question on.
    std::optional<QString> askSaveFileName() override;
    files::Consent agreedToReplace(const QString &chosen) override;
    // A save dialog for the restored folder's name, opened beside the
    // encrypted file and proposing a name that is free there (NAME, else
    // NAME (2), …). A name that is taken is said, and asked again.
    std::optional<QString> askFolderDestination(const QString &suggested) override;
    // NAME, or the first of NAME (2), NAME (3), … that nothing holds.
    static QString freeName(const QString &path);
    bool restoreArchiveInstead() override;
    void showMessage(const QString &text, encfile::MessageIcon icon, const QString &title) override;
    // 跳过 or 取消, with the entries listed.
    encfile::SkipAnswer askSkipEntries(const QString &list) override;

    // The browse command: the open-file dialog fills the file name box when
    // confirmed, with one file or several.
    void browse();
    // 选择文件夹…: a folder dialog fills the file name box when confirmed.
    void browseFolder();
    void setFileNameText(const QString &path);
    // Several files: the box shows each name quoted, and this host keeps the
    // list for as long as the box shows exactly that.
    void setFileNames(const QStringList &paths);
    // The files to work on: the list; else the box's text as one path when
    // something is there or it is not quoted; else each quoted name (so a
    // list edited by hand stays a list).
    QStringList fileNames() const;
    // Where several files go: a folder, starting in startFolder; nothing when cancelled.
    std::optional<QString> askFolder(const QString &startFolder);
    enum class ReplaceAnswer { ReplaceAll, Skip, Cancel };
    // One question for every name that is already taken.
    ReplaceAnswer askReplace(const QStringList &takenNames);
    // Several files' final account, with a 打开文件夹 button for folder.
    void showAccount(const QString &text, QMessageBox::Icon icon, const QString &title, const QString &folder);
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
    // Shows the folder in the desktop's file manager.
    virtual void openFolder(const QString &folder);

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
