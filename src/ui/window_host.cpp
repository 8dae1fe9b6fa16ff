// SPDX-License-Identifier: MIT
#include "ui/window_host.h"

#include "encfile/encrypt_command.h"
#include "encfile/messages.h"
#include "files/file_kind.h"
#include "ui/widget_design.h"

#include <QCheckBox>
#include <QDialog>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QUrl>
#include <QVBoxLayout>

namespace vardelin::ui {

WindowHost::WindowHost(QWidget &window, QLineEdit &fileNameBox, QLineEdit &passwordBox)
    : window_(window), fileNameBox_(fileNameBox), passwordBox_(passwordBox)
{
}

QString WindowHost::fileNameText() { return fileNameBox_.text(); }

stream::SecretBytes WindowHost::password() { return stream::SecretBytes::fromUtf8(passwordBox_.text()); }

namespace {
QLabel *addNote(QDialog &dialog, QVBoxLayout &layout, const QString &name, const QString &text)
{
    auto *note = new QLabel(text, &dialog);
    note->setObjectName(name);
    note->setTextFormat(Qt::PlainText);
    QPalette palette = note->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 0, 0));
    note->setPalette(palette);
    layout.addWidget(note);
    return note;
}
} // namespace

std::optional<stream::SecretBytes> WindowHost::passwordAgain(const encfile::ConfirmationNotes &notes)
{
    // One mistyped character in a masked box would lock the new file for
    // good, and the plain file is often deleted next: the password is typed twice.
    QDialog dialog(&window_);
    dialog.setObjectName(QStringLiteral("确认密码对话框"));
    dialog.setWindowTitle(kConfirmDialogTitle);
    applyDesignFont(&dialog);

    auto *label = new QLabel(kConfirmLabelText, &dialog);
    label->setObjectName(QStringLiteral("确认密码标签"));
    label->setTextFormat(Qt::PlainText);
    auto *box = new QLineEdit(&dialog);
    box->setObjectName(QStringLiteral("确认密码编辑框"));
    box->setMinimumWidth(220);
    maskPassword(box);
    label->setBuddy(box); // screen readers announce the box by its label

    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(label);
    layout->addWidget(box);

    // The warnings live in the question itself: no box of their own to click away.
    const QString expected = passwordBox_.text();
    if (!notes.alreadyEncrypted.isEmpty() && fileNames().size() == 1)
        addNote(dialog, *layout, QStringLiteral("已加密提示"), kAlreadyEncryptedText);
    else if (!notes.alreadyEncrypted.isEmpty())
        addNote(dialog, *layout, QStringLiteral("已加密提示"),
                kSeveralAlreadyEncryptedText + u'\n' + notes.alreadyEncrypted.join(u'\n'));
    QCheckBox *emptyChoice = nullptr;
    if (expected.isEmpty()) {
        addNote(dialog, *layout, QStringLiteral("空密码提示"), kEmptyPasswordText);
        emptyChoice = new QCheckBox(kEmptyPasswordChoice, &dialog);
        emptyChoice->setObjectName(QStringLiteral("空密码选择"));
        layout->addWidget(emptyChoice);
    }
    QLabel *mismatch = addNote(dialog, *layout, QStringLiteral("密码不一致提示"),
                               encfile::errorText(encfile::CommandStatus::PasswordMismatch));
    mismatch->hide();

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
    ok->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    if (emptyChoice) {
        // Never the path of least resistance: 确定 waits for the check box.
        ok->setEnabled(false);
        QObject::connect(emptyChoice, &QCheckBox::toggled, ok, &QPushButton::setEnabled);
    }
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        if (emptyChoice && !emptyChoice->isChecked())
            return;
        if (box->text() != expected) {
            // Asked again in place: the save location stays chosen.
            mismatch->show();
            box->setText(QString());
            box->setFocus();
            return;
        }
        dialog.accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    box->setFocus();

    std::optional<stream::SecretBytes> again;
    const QScopedValueRollback<QPointer<QDialog>> opened(open_, &dialog);
    if (runPasswordDialog(dialog))
        again = stream::SecretBytes::fromUtf8(box->text());
    // setText, unlike clear(), also drops the box's undo history.
    box->setText(QString());
    return again;
}

void WindowHost::setFileNameText(const QString &path)
{
    fileNames_.clear();
    fileNameBox_.setText(path);
}

namespace {
// Qt's own way of writing several names has no escape for a quote in a name.
QString quotedNames(const QStringList &paths)
{
    QStringList quoted;
    for (const QString &path : paths)
        quoted << u'"' + QString(path).replace(u'"', QStringLiteral("\\\"")) + u'"';
    return quoted.join(u' ');
}
} // namespace

void WindowHost::setFileNames(const QStringList &paths)
{
    if (paths.size() == 1) {
        setFileNameText(paths.constFirst());
        return;
    }
    QStringList native;
    for (const QString &path : paths)
        native << QDir::toNativeSeparators(path);
    fileNameBox_.setText(quotedNames(native));
    fileNames_ = native;
}

namespace {
// The names of a text written as quotedNames() writes them, spaces between;
// nothing when anything else is there.
std::optional<QStringList> unquotedNames(const QString &text)
{
    QStringList names;
    qsizetype i = 0;
    for (;;) {
        while (i < text.size() && text[i].isSpace())
            ++i;
        if (i == text.size())
            break;
        if (text[i] != u'"')
            return std::nullopt;
        QString name;
        for (++i;; ++i) {
            if (i == text.size())
                return std::nullopt;
            if (text[i] == u'\\' && i + 1 < text.size() && text[i + 1] == u'"')
                name += text[++i];
            else if (text[i] == u'"')
                break;
            else
                name += text[i];
        }
        ++i;
        if (i < text.size() && !text[i].isSpace())
            return std::nullopt;
        if (name.isEmpty())
            return std::nullopt;
        names << name;
    }
    if (names.isEmpty())
        return std::nullopt;
    return names;
}
} // namespace

QStringList WindowHost::fileNames() const
{
    const QString text = fileNameBox_.text();
    if (fileNames_.size() > 1 && text == quotedNames(fileNames_))
        return fileNames_;
    // A path typed by hand is read as today, quotes and all, when it names something.
    if (files::kindOfPath(text) != files::FileKind::Missing)
        return {text};
    return unquotedNames(text).value_or(QStringList{text});
}

std::optional<QString> WindowHost::askFileName(const QString &name, const QString &title, bool save,
                                               const QString &proposed)
{
    // No filter, no initial name or folder (but a folder's NAME.tar.vdl
    // beside it); the save dialog asks before replacing a file.
    QFileDialog dialog(&window_, title);
    dialog.setObjectName(name);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // The window asks itself, so that what the user agrees to is the file it then holds.
    if (save)
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (!proposed.isEmpty()) {
        dialog.setDirectory(QFileInfo(proposed).absolutePath());
        dialog.selectFile(QFileInfo(proposed).fileName());
    }
    const QScopedValueRollback<QPointer<QDialog>> opened(open_, &dialog);
    for (;;) {
        std::optional<QString> chosen = runFileDialog(dialog);
        if (!chosen)
            return chosen;
        // Made absolute without cleaning: "link/.." is for the kernel to resolve.
        if (QDir::isRelativePath(*chosen))
            chosen = QDir::currentPath() + u'/' + *chosen;
        if (!save)
            return QDir::toNativeSeparators(*chosen);
        files::Consent consent = files::Consent::toFileAt(*chosen);
        if (consent.agreedToAFile() && !askToReplace(dialog.windowTitle(), *chosen))
            continue; // back to the dialog, as the dialog's own question does
        agreed_ = std::move(consent);
        agreedPath_ = QDir::toNativeSeparators(*chosen);
        return agreedPath_;
    }
}

bool WindowHost::askToReplace(const QString &title, const QString &path)
{
    // The file dialog's own question, word for word (Qt's translation).
    QMessageBox box(QMessageBox::Warning, title,
                    QFileDialog::tr("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(path).fileName()),
                    QMessageBox::Yes | QMessageBox::No, &window_);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    const QScopedValueRollback<QPointer<QDialog>> opened(open_, &box);
    return runReplaceQuestion(box);
}

std::optional<QString> WindowHost::askSaveFileName()
{
    agreed_ = {};
    agreedPath_.clear();
    return askFileName(QStringLiteral("通用对话框2"), kSaveDialogTitle, true,
                       encfile::proposedNameForFolder(fileNameText()));
}

files::Consent WindowHost::agreedToReplace(const QString &chosen)
{
    // Handed over once, and only for the name the dialog chose.
    files::Consent consent = std::exchange(agreed_, {});
    return chosen == std::exchange(agreedPath_, {}) ? consent : files::Consent();
}

QString WindowHost::freeName(const QString &path)
{
    // Told by lstat: a dangling link takes the name as well.
    const auto taken = [](const QString &candidate) { return files::kindOfPath(candidate) != files::FileKind::Missing; };
    if (!taken(path))
        return path;
    for (int n = 2; n < 10000; ++n)
        if (const QString candidate = QStringLiteral("%1 (%2)").arg(path).arg(n); !taken(candidate))
            return candidate;
    return path;
}

std::optional<QString> WindowHost::askFolderDestination(const QString &suggested)
{
    // A save dialog, so that the folder's own name can be typed; opening an
    // existing folder in it only goes into that folder.
    QFileDialog dialog(&window_, kFolderDialogTitle);
    dialog.setObjectName(QStringLiteral("文件夹对话框"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite); // nothing is ever replaced: a taken name is said below
    const QScopedValueRollback<QPointer<QDialog>> opened(open_, &dialog);
    QString proposed = freeName(suggested);
    for (;;) {
        dialog.setDirectory(QFileInfo(proposed).absolutePath());
        dialog.selectFile(QFileInfo(proposed).fileName());
        std::optional<QString> chosen = runFileDialog(dialog);
        if (!chosen)
            return std::nullopt;
        if (QDir::isRelativePath(*chosen))
            chosen = QDir::currentPath() + u'/' + *chosen;
        const QString shown = QDir::toNativeSeparators(*chosen);
        if (files::kindOfPath(*chosen) == files::FileKind::Missing)
            return shown;
        // Before any writing, and without checking the file again.
        showMessage(encfile::folderExistsText(shown), encfile::MessageIcon::Error, encfile::kErrorTitle);
        proposed = freeName(*chosen);
    }
}

bool WindowHost::restoreArchiveInstead()
{
    QMessageBox box(QMessageBox::Question, encfile::kErrorTitle, kArchiveInsteadText, QMessageBox::NoButton, &window_);
    box.setTextFormat(Qt::PlainText);
    QPushButton *save = box.addButton(QStringLiteral("保存归档"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.setDefaultButton(save);
    const QScopedValueRollback<QPointer<QDialog>> opened(open_, &box);
    runMessageBox(box);
    return box.clickedButton() == save;
}

void WindowHost::browse()
{
    // No filter, no initial name or folder.
    QFileDialog dialog(&window_, kOpenDialogTitle);
    dialog.setObjectName(QStringLiteral("通用对话框1"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    std::optional<QStringList> chosen;
    {
        const QScopedValueRollback<QPointer<QDialog>> opened(open_, &dialog);
        chosen = runOpenFilesDialog(dialog);
    }
    if (!chosen || chosen->isEmpty())
        return;
    QStringList paths;
    for (const QString &path : *chosen)
        paths << QFileInfo(path).absoluteFilePath();
    setFileNames(paths);
}

void WindowHost::browseFolder()
{
    // No file dialog takes files and folders at once: folders have their own.
    QFileDialog dialog(&window_, kChooseFolderTitle);
    dialog.setObjectName(QStringLiteral("选择文件夹对话框"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    std::optional<QString> chosen;
    {
        const QScopedValueRollback<QPointer<QDialog>> opened(open_, &dialog);
        chosen = runFileDialog(dialog);
    }
    if (chosen && !chosen->isEmpty())
        setFileNameText(QDir::toNativeSeparators(QFileInfo(*chosen).absoluteFilePath()));
}

std::optional<QString> WindowHost::askFolder(const QString &startFolder)
{
    QFileDialog dialog(&window_, kTargetFolderDialogTitle, startFolder);
    dialog.setObjectName(QStringLiteral("通用对话框3"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    const QScopedValueRollback<QPointer<QDialog>> opened(open_, &dialog);
    std::optional<QString> chosen = runFileDialog(dialog);
    if (chosen)
        chosen = QDir::toNativeSeparators(QFileInfo(*chosen).absoluteFilePath());
    return chosen;
}

QString WindowHost::replaceQuestionText(const QStringList &takenNames)
{
    constexpr qsizetype kShown = 10; // the box must fit on the screen
    QStringList lines = takenNames.mid(0, kShown);
    if (takenNames.size() > kShown)
        lines << QStringLiteral("……等 %1 个文件").arg(takenNames.size());
    return QStringLiteral("以下文件已存在：\n%1\n要全部替换，还是跳过它们？").arg(lines.join(u'\n'));
}

WindowHost::ReplaceAnswer WindowHost::askReplace(const QStringList &takenNames)
{
    QMessageBox box(QMessageBox::Question, kQuestionTitle, replaceQuestionText(takenNames), QMessageBox::NoButton,
                    &window_);
    box.setTextFormat(Qt::PlainText);
    QPushButton *replace = box.addButton(kReplaceAllText, QMessageBox::AcceptRole);
    QPushButton *skip = box.addButton(kSkipButtonText, QMessageBox::NoRole);
    box.addButton(kCancelText, QMessageBox::RejectRole);
    box.setDefaultButton(skip); // replacing is never the default
    {
        const QScopedValueRollback<QPointer<QDialog>> opened(open_, &box);
        runMessageBox(box);
    }
    if (box.clickedButton() == replace)
        return ReplaceAnswer::ReplaceAll;
    if (box.clickedButton() == skip)
        return ReplaceAnswer::Skip;
    return ReplaceAnswer::Cancel;
}

void WindowHost::showMessage(const QString &text, encfile::MessageIcon icon, const QString &title)
{
    QMessageBox box(icon == encfile::MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                    title, text, QMessageBox::Ok, &window_);
    // Names reach every box (a folder may be called <b>x</b>): shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    const QScopedValueRollback<QPointer<QDialog>> opened(open_, &box);
    runMessageBox(box);
}

encfile::SkipAnswer WindowHost::askSkipEntries(const QString &list)
{
    QMessageBox box(QMessageBox::Warning, kSkipQuestionTitle,
                    encfile::errorText(encfile::CommandStatus::FolderEntriesRefused) + u'\n' + kSkipQuestionText,
                    QMessageBox::NoButton, &window_);
    box.setObjectName(QStringLiteral("跳过对话框"));
    box.setInformativeText(list);
    box.setTextFormat(Qt::PlainText);
    QPushButton *skip = box.addButton(kSkipButtonText, QMessageBox::AcceptRole);
    box.setDefaultButton(box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole));
    const QScopedValueRollback<QPointer<QDialog>> opened(open_, &box);
    runMessageBox(box);
    return box.clickedButton() == skip ? encfile::SkipAnswer::Skip : encfile::SkipAnswer::Cancel;
}

void WindowHost::showAccount(const QString &text, QMessageBox::Icon icon, const QString &title, const QString &folder)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, &window_);
    box.setObjectName(QStringLiteral("结果对话框"));
    box.setTextFormat(Qt::PlainText); // file names are shown as they are
    // A button, not a link in the text: it is reached by Tab and read out as one.
    QPushButton *open = box.addButton(kOpenFolderText, QMessageBox::ActionRole);
    box.setDefaultButton(QMessageBox::Ok);
    {
        const QScopedValueRollback<QPointer<QDialog>> opened(open_, &box);
        runMessageBox(box);
    }
    if (box.clickedButton() == open)
        openFolder(folder);
}

void WindowHost::openFolder(const QString &folder)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void WindowHost::dismissDialog()
{
    if (open_)
        open_->reject();
}

std::optional<QStringList> WindowHost::runOpenFilesDialog(QFileDialog &dialog)
{
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles();
}

std::optional<QString> WindowHost::runFileDialog(QFileDialog &dialog)
{
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

void WindowHost::runMessageBox(QMessageBox &box)
{
    box.exec();
}

bool WindowHost::runReplaceQuestion(QMessageBox &box)
{
    return box.exec() == QMessageBox::Yes;
}

bool WindowHost::runPasswordDialog(QDialog &dialog)
{
    return dialog.exec() == QDialog::Accepted;
}

} // namespace vardelin::ui
