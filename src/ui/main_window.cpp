// SPDX-License-Identifier: MIT
#include "ui/main_window.h"

#include "encfile/decrypt_command.h"
#include "encfile/encrypt_command.h"
#include "encfile/messages.h"
#include "ui/about_window.h"
#include "ui/several_files.h"
#include "ui/widget_design.h"

#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>

#include <utility>

namespace vardelin::ui {

namespace {

QLineEdit *addEdit(QWidget *parent, const QString &name, const QRect &geometry)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setGeometry(geometry);
    edit->setAcceptDrops(false); // a dropped file goes to the window, which takes its path
    return edit;
}

QStringList localFiles(const QMimeData *mime)
{
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    for (const QUrl &url : mime->urls())
        if (url.isLocalFile())
            paths << QDir::toNativeSeparators(url.toLocalFile());
    return paths;
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("主窗口"));
    setWindowTitle(QStringLiteral("Vardelin  By Tovanel"));
    applyDesignFont(this);
    setFixedSize(kSize);
    setAcceptDrops(true);

    addLabel(this, QStringLiteral("标签3"), {267, 4, 93, 20}, QStringLiteral("Made By Tovanel"), QColor(0, 0, 255));
    QLabel *fileLabel = addLabel(this, QStringLiteral("标签1"), {16, 9, 168, 16}, QStringLiteral("请选择欲操作的文件："));
    fileNameBox_ = addEdit(this, QStringLiteral("文件名编辑框"), {30, 32, 256, 20});
    QPushButton *browseButton = addButton(this, QStringLiteral("浏览按钮"), {293, 30, 30, 20}, QStringLiteral("..."));
    addLabel(this, QStringLiteral("标签4"), {296, 64, 48, 24}, QStringLiteral("请牢记！"), QColor(255, 0, 0));
    passwordBox_ = addEdit(this, QStringLiteral("密码编辑框"), {114, 66, 168, 20});
    maskPassword(passwordBox_);
    QLabel *passwordLabel = addLabel(this, QStringLiteral("标签2"), {16, 68, 88, 16}, QStringLiteral("请输入密码："));
    QPushButton *aboutButton = addButton(this, QStringLiteral("加密1"), {10, 98, 80, 21}, QStringLiteral("关于"));
    QPushButton *encryptButton = addButton(this, QStringLiteral("加密"), {189, 98, 80, 21}, QStringLiteral("加密(&E)"));
    QPushButton *decryptButton = addButton(this, QStringLiteral("解密"), {282, 98, 80, 21}, QStringLiteral("解密(&D)"));

    // Screen readers announce each box by its label.
    fileLabel->setBuddy(fileNameBox_);
    passwordLabel->setBuddy(passwordBox_);

    // One chain through all focusable controls, matching their visual order: file box, browse,
    // password, About, Encrypt, Decrypt.
    setTabOrder(fileNameBox_, browseButton);
    setTabOrder(browseButton, passwordBox_);
    setTabOrder(passwordBox_, aboutButton);
    setTabOrder(aboutButton, encryptButton);
    setTabOrder(encryptButton, decryptButton);
    fileNameBox_->setFocus();

    // Folders: the … button's own menu, since its dialog takes files only.
    // Around the designed controls, never changing them.
    fileNameBox_->setToolTip(kFileNameTip);
    // Kept so showBrowseMenu can place the menu just below the button's bottom-left corner.
    browseButton_ = browseButton;
    browseMenu_ = new QMenu(this);
    browseMenu_->setObjectName(QStringLiteral("浏览菜单"));
    QAction *chooseFolder = browseMenu_->addAction(kChooseFolderText);
    chooseFolder->setObjectName(QStringLiteral("选择文件夹"));
    connect(chooseFolder, &QAction::triggered, this, &MainWindow::browseFolder);
    browseButton->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(browseButton, &QWidget::customContextMenuRequested, this, &MainWindow::showBrowseMenu);
    // Shift+F10 and the Menu key open the same menu from the keyboard. WidgetShortcut limits both
    // to when the browse button has focus.
    for (const QKeySequence &keys : {QKeySequence(Qt::SHIFT | Qt::Key_F10), QKeySequence(Qt::Key_Menu)}) {
        auto *shortcut = new QShortcut(keys, browseButton);
        shortcut->setContext(Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this, &MainWindow::showBrowseMenu);
    }
    connect(browseButton, &QPushButton::clicked, this, &MainWindow::browse);
    connect(encryptButton, &QPushButton::clicked, this, &MainWindow::encrypt);
    connect(decryptButton, &QPushButton::clicked, this, &MainWindow::decrypt);
    connect(aboutButton, &QPushButton::clicked, this, &MainWindow::showAbout);

    // The host must exist before the runner, which keeps a pointer to it and asks it every
    // question a command has.
    host_ = std::make_unique<WindowHost>(*this, *fileNameBox_, *passwordBox_);
    runner_ = std::make_unique<CommandRunner>(*this, *host_);
    connect(runner_.get(), &CommandRunner::finished, this, [this] {
        // run() clears busy_ before emitting finished, so close() here passes through closeEvent
        // normally. The flag is cleared first, so a later idle close is ordinary.
        if (std::exchange(closeWhenIdle_, false))
            close();
    });

    // The window is centred in the primary screen's available area. With no screen it keeps Qt's
    // default position.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect placed(QPoint(), kSize);
        placed.moveCenter(screen->availableGeometry().center());
        move(placed.topLeft());
    }
}

MainWindow::~MainWindow() = default;

void MainWindow::setHost(std::unique_ptr<WindowHost> host)
{
    // The old host is destroyed by this assignment, and only then is the runner repointed to the
    // new one.
    host_ = std::move(host);
    runner_->setHost(*host_);
}

// While a command runs, the window takes no other command.
void MainWindow::browse()
{
    if (!runner_->busy())
        host_->browse();
}

void MainWindow::browseFolder()
{
    if (!runner_->busy())
        host_->browseFolder();
}

void MainWindow::showBrowseMenu()
{
    if (!runner_->busy())
        browseMenu_->popup(browseButton_->mapToGlobal(QPoint(0, browseButton_->height())));
}

void MainWindow::encrypt()
{
    // More than one name goes to the batch path. Zero or one falls through to the single command,
    // which reads the file name itself through the host.
    if (const QStringList files = host_->fileNames(); files.size() > 1) {
        runOnSeveralFiles(encfile::CommandKind::Encrypt, files, *host_, *runner_, cost_);
        return;
    }
    const stream::KdfCost cost = cost_;
    // The lambda captures a copy of the cost, so the worker thread never reads cost_.
    runner_->run([cost](encfile::CommandHost &host) { return encfile::runEncrypt(host, cost); });
}

void MainWindow::decrypt()
{
    if (const QStringList files = host_->fileNames(); files.size() > 1) {
        runOnSeveralFiles(encfile::CommandKind::Decrypt, files, *host_, *runner_, cost_);
        return;
    }
    // Decryption takes no cost here; cost_ reaches the decrypt path only through
    // runOnSeveralFiles.
    runner_->run([](encfile::CommandHost &host) { return encfile::runDecrypt(host); });
}

void MainWindow::showAbout()
{
    if (!runner_->busy())
        AboutWindow::showModal();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Closing during work stops it, unasked: the window closes as soon as
    // the worker has ended, and no message follows.
    if (runner_->busy()) {
        runner_->stop();
        // Read by the finished handler set up in the constructor, which closes the window once
        // run() returns.
        closeWhenIdle_ = true;
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    // The drag is accepted only if at least one item is a local file; otherwise it is refused.
    if (!localFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    const QStringList paths = localFiles(event->mimeData());
    // A drop during a command is ignored even though its drag was accepted on entry.
    if (paths.isEmpty() || runner_->busy())
        return;
    event->acceptProposedAction();
    // A single path goes into the file name box as text, where the user can still edit it.
    if (paths.size() == 1) {
        host_->setFileNameText(paths.constFirst());
        return;
    }
    // Several items are each encrypted on their own: a folder as one NAME.tar.vdl.
    host_->setFileNames(paths);
}

} // namespace vardelin::ui
