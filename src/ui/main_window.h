// SPDX-License-Identifier: MIT
#pragma once

#include "stream/key_derivation.h"
#include "ui/command_runner.h"
#include "ui/window_host.h"

#include <QWidget>

#include <memory>

class QLineEdit;
class QMenu;

namespace vardelin::ui {

// The program's one start-up window: a file name, a password, and the
// buttons that run the commands.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    static inline const QSize kSize{380, 160};
    static inline const QString kChooseFolderText = QStringLiteral("选择文件夹…");
    static inline const QString kFileNameTip = QStringLiteral("可以输入文件或文件夹的路径，也可以把文件和文件夹拖放到这里。");
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    QLineEdit *fileNameBox() const { return fileNameBox_; }
    QLineEdit *passwordBox() const { return passwordBox_; }
    void setHost(std::unique_ptr<WindowHost> host);
    WindowHost &host() const { return *host_; }
    CommandRunner &runner() { return *runner_; }
    // Key-derivation cost for new encrypted files.
    void setKdfCost(const stream::KdfCost &cost) { cost_ = cost; }

public slots:
    void browse();
    void browseFolder();
    // The … button's menu, below it (right click, the menu key or Shift+F10).
    void showBrowseMenu();
    void encrypt();
    void decrypt();
    void showAbout();

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    QLineEdit *fileNameBox_ = nullptr;
    QLineEdit *passwordBox_ = nullptr;
    QWidget *browseButton_ = nullptr;
    QMenu *browseMenu_ = nullptr;
    std::unique_ptr<WindowHost> host_;
    std::unique_ptr<CommandRunner> runner_;
    stream::KdfCost cost_ = stream::KdfCost::moderate();
    bool closeWhenIdle_ = false; // closed while a command ran
};

} // namespace vardelin::ui
