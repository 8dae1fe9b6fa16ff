// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>

namespace vardelin::ui {

// Tells what the program does and who made it, with three links.
class AboutWindow : public QDialog {
    Q_OBJECT
public:
    static inline const QSize kSize{441, 142};
    explicit AboutWindow(QWidget *parent = nullptr);

    // Shows a new About window modally, with no owner, and returns when it is closed.
    static void showModal();
};

} // namespace vardelin::ui
