#include "ui/window_host.h"

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace vardelin::ui {

WindowHost::WindowHost(QWidget &window, QLineEdit &fileNameBox, QLineEdit &passwordBox)
    : window_(window), fileNameBox_(fileNameBox), passwordBox_(passwordBox)
{
}

QString WindowHost::fileNameText() { return fileNameBox_.text(); }

stream::SecretBytes WindowHost::password() { return stream::SecretBytes::fromUtf8(passwordBox_.text()); }

void WindowHost::setFileNameText(const QString &path) { fileNameBox_.setText(path); }

std::optional<QString> WindowHost::askFileName(const QString &name, const QString &title, bool save)
{
    // No filter, no initial name or folder; the save dialog asks before replacing a file.
    QFileDialog dialog(&window_, title);
    dialog.setObjectName(name);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    std::optional<QString> chosen = runFileDialog(dialog);
    if (chosen)
        chosen = QDir::toNativeSeparators(QFileInfo(*chosen).absoluteFilePath());
    return chosen;
}

std::optional<QString> WindowHost::askSaveFileName()
{
    return askFileName(QStringLiteral("通用对话框2"), kSaveDialogTitle, true);
}

void WindowHost::browse()
{
    if (const auto chosen = askFileName(QStringLiteral("通用对话框1"), kOpenDialogTitle, false))
        setFileNameText(*chosen);
}

void WindowHost::showMessage(const QString &text, encfile::MessageIcon icon, const QString &title)
{
    QMessageBox box(icon == encfile::MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                    title, text, QMessageBox::Ok, &window_);
    runMessageBox(box);
}

std::optional<QString> WindowHost::runFileDialog(QFileDialog &dialog)
{
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

void WindowHost::runMessageBox(QMessageBox &box) { box.exec(); }

} // namespace vardelin::ui
