// SPDX-License-Identifier: MIT
// The window program's command line: what it accepts and refuses, --help and
// --version without a display, and FILE landing in the file name box.
#include "ui/main_window.h"
#include "ui/start_options.h"
#include "version.h"

#include <QLineEdit>
#include <QProcess>
#include <QTest>

using vardelin::ui::StartOptions;
using Action = StartOptions::Action;

class StartOptionsTest : public QObject {
    Q_OBJECT

private slots:
    void parsesTheCommandLine_data()
    {
        QTest::addColumn<QByteArrayList>("args");
        QTest::addColumn<QByteArray>("workingDir");
        QTest::addColumn<Action>("action");
        QTest::addColumn<QString>("file");

        const QByteArray wd = "/home/u/文件";
        QTest::newRow("nothing") << QByteArrayList{} << wd << Action::Run << QString();
        QTest::newRow("relative name") << QByteArrayList{"a.vdl"} << wd << Action::Run
                                       << QStringLiteral("/home/u/文件/a.vdl");
        QTest::newRow("absolute name with a space") << QByteArrayList{"/tmp/x y"} << wd << Action::Run
                                                    << QStringLiteral("/tmp/x y");
        QTest::newRow("dots and double slashes dropped") << QByteArrayList{"./d//./f"} << QByteArray("/w/")
                                                         << Action::Run << QStringLiteral("/w/d/f");
        QTest::newRow("dot-dot kept (links)") << QByteArrayList{"../d/../f"} << QByteArray("/w/s") << Action::Run
                                              << QStringLiteral("/w/s/../d/../f");
        QTest::newRow("root folder") << QByteArrayList{"f"} << QByteArray("/") << Action::Run
                                     << QStringLiteral("/f");
        QTest::newRow("lone dash is a name") << QByteArrayList{"-"} << wd << Action::Run
                                             << QStringLiteral("/home/u/文件/-");
        QTest::newRow("dash name after --") << QByteArrayList{"--", "-platform"} << wd << Action::Run
                                            << QStringLiteral("/home/u/文件/-platform");
        QTest::newRow("--help after -- is a name") << QByteArrayList{"--", "--help"} << wd << Action::Run
                                                   << QStringLiteral("/home/u/文件/--help");
        QTest::newRow("--help") << QByteArrayList{"--help"} << wd << Action::Help << QString();
        QTest::newRow("-h") << QByteArrayList{"-h"} << wd << Action::Help << QString();
        QTest::newRow("--version") << QByteArrayList{"--version"} << wd << Action::Version << QString();
        QTest::newRow("--help wins") << QByteArrayList{"--version", "--help"} << wd << Action::Help << QString();
        QTest::newRow("--version with a file") << QByteArrayList{"f", "--version"} << wd << Action::Version
                                               << QString();
        QTest::newRow("two files") << QByteArrayList{"a", "b"} << wd << Action::Refuse << QString();
        QTest::newRow("two files after --") << QByteArrayList{"--", "a", "b"} << wd << Action::Refuse << QString();
        QTest::newRow("Qt's option") << QByteArrayList{"-platform", "offscreen"} << wd << Action::Refuse
                                     << QString();
        QTest::newRow("unknown option") << QByteArrayList{"--force"} << wd << Action::Refuse << QString();
        QTest::newRow("empty name") << QByteArrayList{""} << wd << Action::Refuse << QString();
        QTest::newRow("name not UTF-8") << QByteArrayList{"/tmp/\xff.vdl"} << wd << Action::Refuse << QString();
        QTest::newRow("folder not UTF-8") << QByteArrayList{"a"} << QByteArray("/tmp/\xfe") << Action::Refuse
                                          << QString();
        QTest::newRow("absolute name, folder not UTF-8") << QByteArrayList{"/a"} << QByteArray("/tmp/\xfe")
                                                         << Action::Run << QStringLiteral("/a");
        QTest::newRow("folder unknown") << QByteArrayList{"a"} << QByteArray() << Action::Refuse << QString();
    }
    void parsesTheCommandLine()
    {
        QFETCH(QByteArrayList, args);
        QFETCH(QByteArray, workingDir);
        QFETCH(Action, action);
        QFETCH(QString, file);

        const StartOptions options = vardelin::ui::parseStartOptions(args, workingDir);
        QCOMPARE(options.action, action);
        QCOMPARE(options.file, file);
        QCOMPARE(options.error.isEmpty(), action != Action::Refuse);
    }

    // Runs the built program with no display at all: these must never reach Qt's
    // platform plugin (which would abort for want of a display).
    void answersWithoutADisplay_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");

        QTest::newRow("--version") << QStringList{"--version"} << 0
                                   << QStringLiteral("vardelin " VARDELIN_VERSION "\n") << QString();
        QTest::newRow("--help") << QStringList{"--help"} << 0 << QString() << QString();
        QTest::newRow("Qt's option") << QStringList{"-platform", "offscreen"} << 1 << QString()
                                     << QStringLiteral("vardelin: unknown option: -platform\n"
                                                       "Try 'vardelin --help'.\n");
        QTest::newRow("two files") << QStringList{"a", "b"} << 1 << QString()
                                   << QStringLiteral("vardelin: expected at most one FILE\n"
                                                     "Try 'vardelin --help'.\n");
    }
    void answersWithoutADisplay()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(qEnvironmentVariable("VARDELIN_GUI"), args);
        QVERIFY(p.waitForFinished(30000));
        const QString stdoutText = QString::fromUtf8(p.readAllStandardOutput());
        const QString stderrText = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), exitCode);
        QCOMPARE(stderrText, err);
        if (args.first() == u"--help") {
            QVERIFY(stdoutText.startsWith(u"Usage: vardelin [--] [FILE]\n"));
            QCOMPARE(stdoutText, vardelin::ui::startHelpText());
        } else {
            QCOMPARE(stdoutText, out);
        }
    }

    // FILE need not exist or be readable: the window only shows the name.
    void fileGoesInTheFileNameBox()
    {
        vardelin::ui::MainWindow window;
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const QString path = QStringLiteral("/nonexistent/加密 文件.vdl");
        QVERIFY(vardelin::ui::showFileInWindow(window, path));
        auto *box = window.findChild<QLineEdit *>(QStringLiteral("文件名编辑框"));
        QVERIFY(box);
        QCOMPARE(box->text(), path);
        QCOMPARE(QApplication::focusWidget(), window.findChild<QLineEdit *>(QStringLiteral("密码编辑框")));

        QWidget noBox;
        QVERIFY(!vardelin::ui::showFileInWindow(noBox, path));
    }
};

QTEST_MAIN(StartOptionsTest)
#include "start_options_test.moc"
