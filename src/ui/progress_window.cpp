// SPDX-License-Identifier: MIT
#include "ui/progress_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace vardelin::ui {

ProgressWindow::ProgressWindow(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("进度对话框"));
    setWindowTitle(QStringLiteral("Vardelin"));
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(320);

    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("进度标签"));
    // Plain text, so a file name shown in the label is never read as markup.
    label_->setTextFormat(Qt::PlainText);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("进度条"));
    cancel_ = new QPushButton(QStringLiteral("取消"), this);
    cancel_->setObjectName(QStringLiteral("取消按钮"));
    // Return meant for a dialog that has just closed must not stop the work.
    cancel_->setAutoDefault(false);
    // A click on 取消 goes through reject(), the same path as Escape and the close button, so
    // canceled() is emitted in every one of these cases.
    connect(cancel_, &QPushButton::clicked, this, &ProgressWindow::reject);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel_);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    layout->addWidget(bar_);
    layout->addLayout(buttons);
}

QString ProgressWindow::labelText() const { return label_->text(); }

void ProgressWindow::setLabelText(const QString &text) { label_->setText(text); }

void ProgressWindow::setRange(int minimum, int maximum) { bar_->setRange(minimum, maximum); }

int ProgressWindow::minimum() const { return bar_->minimum(); }

int ProgressWindow::maximum() const { return bar_->maximum(); }

void ProgressWindow::setValue(int value) { bar_->setValue(value); }

int ProgressWindow::value() const { return bar_->value(); }

void ProgressWindow::reject()
{
    // Hidden here as any dialog is on Escape; the runner decides the rest.
    QDialog::reject();
    // The dialog is hidden before the signal goes out, so a handler that opens a message box does
    // not find the progress window still shown over it.
    emit canceled();
}

} // namespace vardelin::ui
