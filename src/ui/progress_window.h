// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

namespace vardelin::ui {

// What the running command is doing, with a bar and 取消. It shows and
// hides only when its owner says so: no timer of its own and nothing in
// setValue() brings it back (QProgressDialog does both), so it cannot come
// up over a dialog opened while it was hidden and block that dialog.
class ProgressWindow : public QDialog {
    Q_OBJECT
public:
    explicit ProgressWindow(QWidget *parent);

    QString labelText() const;
    void setLabelText(const QString &text);
    // A range of 0 to 0 shows a busy indicator.
    void setRange(int minimum, int maximum);
    int minimum() const;
    int maximum() const;
    void setValue(int value);
    int value() const;

signals:
    // 取消, Escape or the window's close button.
    void canceled();

public slots:
    void reject() override;

private:
    QLabel *label_;
    QProgressBar *bar_;
    QPushButton *cancel_;
};

} // namespace vardelin::ui
