// SPDX-License-Identifier: MIT
#include "files/stop_signals.h"
#include "ui/main_window.h"
#include "ui/quit_on_signals.h"
#include "ui/start_options.h"
#include "ui/translations.h"
#include "version.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMessageBox>

#include <cerrno>
#include <cstdio>
#include <memory>
#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// The folder's own bytes, so that a name Qt cannot keep is seen and refused.
QByteArray workingDirectory()
{
#ifdef Q_OS_UNIX
    for (std::size_t size = 4096; size <= (std::size_t{1} << 20); size *= 2) {
        auto buffer = std::make_unique<char[]>(size);
        if (::getcwd(buffer.get(), size))
            return QByteArray(buffer.get());
        if (errno != ERANGE)
            break;
    }
    return {};
#else
    return QDir::currentPath().toUtf8(); // names there are Unicode already
#endif
}

void print(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Only where a window can open: without a display Qt would abort, and in
// Qt's offscreen or minimal platforms nobody could answer the box.
bool displayForRefusal()
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    return false;
}

// Started from a file manager, nobody reads standard error: the refusal is
// shown in a message box as well.
void showRefusal(char *programName, const QString &error)
{
    if (!displayForRefusal())
        return;
    int qtArgc = 1;
    char *qtArgv[] = {programName, nullptr};
    QApplication app(qtArgc, qtArgv);
    const QString platform = QGuiApplication::platformName();
    if (platform == u"offscreen" || platform == u"minimal")
        return;
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/vardelin.png")));
    vardelin::ui::installQtTranslations(app);
    QMessageBox box;
    vardelin::ui::setUpRefusalBox(box, error);
    box.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    // Until the window watches for them, a signal ends the program at once.
    vardelin::files::installStopSignals();
    // The command line is read before QApplication exists, so --help and
    // --version need no display.
    QByteArrayList args;
    for (int i = 1; i < argc; ++i)
        args << QByteArray(argv[i]);
    using vardelin::ui::StartOptions;
    const StartOptions options = vardelin::ui::parseStartOptions(args, workingDirectory());
    switch (options.action) {
    case StartOptions::Action::Help:
        print(stdout, vardelin::ui::startHelpText());
        return std::ferror(stdout) ? 1 : 0;
    case StartOptions::Action::Version:
        print(stdout, vardelin::ui::startVersionText());
        return std::ferror(stdout) ? 1 : 0;
    case StartOptions::Action::Refuse:
        print(stderr, QStringLiteral("vardelin: %1\nTry 'vardelin --help'.\n").arg(options.error));
        showRefusal(argv[0], options.error);
        return 1;
    case StartOptions::Action::Run:
        break;
    }

    // Qt sees only the program name: every argument has been taken above, and
    // a file name must not be read as one of Qt's options.
    int qtArgc = 1;
    char *qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setApplicationName(QStringLiteral("Vardelin"));
    QApplication::setApplicationVersion(QStringLiteral(VARDELIN_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("io.vardelin.Vardelin"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/vardelin.png")));
    // Before any window exists: standard buttons take their texts when made.
    // Without the file (qt6-translations-l10n) Qt's English texts stay.
    vardelin::ui::installQtTranslations(app);

    vardelin::ui::MainWindow window;
    vardelin::ui::showStartInWindow(window, options);
    window.show();
    vardelin::ui::quitOnStopSignals();
    return app.exec();
}
