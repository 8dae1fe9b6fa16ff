// SPDX-License-Identifier: MIT
// The window program's command line: what it accepts and refuses, --help and
// --version without a display, the PATHs landing in the file name box, and
// Enter in the password box after --encrypt or --decrypt.
#include "ui/main_window.h"
#include "ui/start_options.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "version.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QTest>

using vardelin::test::SeamHost;
using vardelin::ui::StartOptions;
using Action = StartOptions::Action;
using Command = StartOptions::Command;

// Qt Test runs each private slot as a test; a slot ending in _data fills a table of named rows,
// and the slot of the same name without the suffix then runs once per row, reading the row's
// values with QFETCH.
class StartOptionsTest : public QObject {
    Q_OBJECT

private slots:
    void parsesTheCommandLine_data()
    {
        // The columns' order here must match the order of the << values in every newRow below, and
        // each column type must match its QFETCH in parsesTheCommandLine.
        QTest::addColumn<QByteArrayList>("args");
        QTest::addColumn<QByteArray>("workingDir");
        QTest::addColumn<Action>("action");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<Command>("command");

        // The working folder holds non-ASCII characters, so each joined relative name also checks
        // that UTF-8 survives the join: "a.vdl" here becomes "/home/u/文件/a.vdl".
        const QByteArray wd = "/home/u/文件";
        const Command none = Command::None;
        QTest::newRow("nothing") << QByteArrayList{} << wd << Action::Run << QStringList() << none;
        QTest::newRow("relative name") << QByteArrayList{"a.vdl"} << wd << Action::Run
                                       << QStringList{"/home/u/文件/a.vdl"} << none;
        QTest::newRow("absolute name with a space") << QByteArrayList{"/tmp/x y"} << wd << Action::Run
                                                    << QStringList{"/tmp/x y"} << none;
        // The folder "/w/" with "./d//./f" expects "/w/d/f". The folder's trailing slash, each "."
        // segment and each empty segment between double slashes are all dropped.
        QTest::newRow("dots and double slashes dropped") << QByteArrayList{"./d//./f"} << QByteArray("/w/")
                                                         << Action::Run << QStringList{"/w/d/f"} << none;
        // ".." segments are expected to stay as written. "/w/s" with "../d/../f" stays
        // "/w/s/../d/../f" and is not collapsed to "/w/f", since a link in the path could lead
        // somewhere else.
        QTest::newRow("dot-dot kept (links)") << QByteArrayList{"../d/../f"} << QByteArray("/w/s") << Action::Run
                                              << QStringList{"/w/s/../d/../f"} << none;
        // Joining with the root folder "/" must give "/f", not "//f".
        QTest::newRow("root folder") << QByteArrayList{"f"} << QByteArray("/") << Action::Run
                                     << QStringList{"/f"} << none;
        QTest::newRow("lone dash is a name") << QByteArrayList{"-"} << wd << Action::Run
                                             << QStringList{"/home/u/文件/-"} << none;
        // After "--", every argument is a name, even one that looks like Qt's own option.
        QTest::newRow("dash name after --") << QByteArrayList{"--", "-platform"} << wd << Action::Run
                                            << QStringList{"/home/u/文件/-platform"} << none;
        QTest::newRow("--help after -- is a name") << QByteArrayList{"--", "--help"} << wd << Action::Run
                                                   << QStringList{"/home/u/文件/--help"} << none;
        QTest::newRow("--help") << QByteArrayList{"--help"} << wd << Action::Help << QStringList() << none;
        QTest::newRow("-h") << QByteArrayList{"-h"} << wd << Action::Help << QStringList() << none;
        QTest::newRow("--version") << QByteArrayList{"--version"} << wd << Action::Version << QStringList()
                                   << none;
        // Help wins whichever order the two flags come in. The next row shows that Version also
        // drops any PATHs given beside it.
        QTest::newRow("--help wins") << QByteArrayList{"--version", "--help"} << wd << Action::Help
                                     << QStringList() << none;
        QTest::newRow("--version with a file") << QByteArrayList{"f", "--version"} << wd << Action::Version
                                               << QStringList() << none;
        // Several paths, as a file manager passes its selection.
        QTest::newRow("two files") << QByteArrayList{"a", "b"} << wd << Action::Run
                                   << QStringList{"/home/u/文件/a", "/home/u/文件/b"} << none;
        // In this row absolute names pass through unchanged and relative ones are joined to "/w".
        // The order is kept, and quotes, a leading dash, a spelled-out "--help" and a trailing
        // slash all stay as written.
        QTest::newRow("several after --, in order, names kept")
            << QByteArrayList{"--", "/d/z", "-x.vdl", "--help", "it's \"q\"", "/加密 文件/"} << QByteArray("/w")
            << Action::Run
            << QStringList{"/d/z", "/w/-x.vdl", "/w/--help", "/w/it's \"q\"", "/加密 文件/"} << none;
        QTest::newRow("--encrypt") << QByteArrayList{"--encrypt", "--", "/a b", "-c"} << wd << Action::Run
                                   << QStringList{"/a b", "/home/u/文件/-c"} << Command::Encrypt;
        QTest::newRow("--decrypt") << QByteArrayList{"--decrypt", "--", "x.vdl"} << wd << Action::Run
                                   << QStringList{"/home/u/文件/x.vdl"} << Command::Decrypt;
        // A command flag counts anywhere before "--", even after a path. Giving it twice, as in
        // the next row, is not refused.
        QTest::newRow("--encrypt after a path") << QByteArrayList{"/a", "--encrypt"} << wd << Action::Run
                                                << QStringList{"/a"} << Command::Encrypt;
        QTest::newRow("--encrypt twice") << QByteArrayList{"--encrypt", "--encrypt", "/a"} << wd << Action::Run
                                         << QStringList{"/a"} << Command::Encrypt;
        QTest::newRow("--decrypt after -- is a name") << QByteArrayList{"--", "--decrypt"} << wd << Action::Run
                                                      << QStringList{"/home/u/文件/--decrypt"} << none;
        // Help beats a command. The command is then reported as None and no files are kept.
        QTest::newRow("--help with --encrypt") << QByteArrayList{"--encrypt", "--help"} << wd << Action::Help
                                               << QStringList() << none;
        // Refusals.
        QTest::newRow("--encrypt and --decrypt") << QByteArrayList{"--encrypt", "--decrypt", "/a"} << wd
                                                 << Action::Refuse << QStringList() << none;
        // "--" followed by nothing leaves --encrypt with no PATH, so the line is refused.
        QTest::newRow("--encrypt without a path") << QByteArrayList{"--encrypt", "--"} << wd << Action::Refuse
                                                  << QStringList() << none;
        QTest::newRow("--decrypt without a path") << QByteArrayList{"--decrypt"} << wd << Action::Refuse
                                                  << QStringList() << none;
        // Qt's own options are not passed through to Qt. A dash argument before "--" that the
        // parser does not know refuses the whole line.
        QTest::newRow("Qt's option") << QByteArrayList{"-platform", "offscreen"} << wd << Action::Refuse
                                     << QStringList() << none;
        QTest::newRow("unknown option") << QByteArrayList{"--force"} << wd << Action::Refuse << QStringList()
                                        << none;
        QTest::newRow("unknown option among paths") << QByteArrayList{"/a", "-x.vdl"} << wd << Action::Refuse
                                                    << QStringList() << none;
        // An empty argument is refused, whether it is alone or among valid names.
        QTest::newRow("empty name") << QByteArrayList{""} << wd << Action::Refuse << QStringList() << none;
        QTest::newRow("empty name among several") << QByteArrayList{"--encrypt", "/a", ""} << wd
                                                  << Action::Refuse << QStringList() << none;
        QTest::newRow("name not UTF-8") << QByteArrayList{"/tmp/\xff.vdl"} << wd << Action::Refuse
                                        << QStringList() << none;
        QTest::newRow("second name not UTF-8") << QByteArrayList{"/a", "/tmp/\xff.vdl"} << wd << Action::Refuse
                                               << QStringList() << none;
        // A working folder that is not UTF-8 only matters when a relative name must be joined to
        // it. The next row shows that an absolute name still runs.
        QTest::newRow("folder not UTF-8") << QByteArrayList{"a"} << QByteArray("/tmp/\xfe") << Action::Refuse
                                          << QStringList() << none;
        QTest::newRow("absolute name, folder not UTF-8") << QByteArrayList{"/a"} << QByteArray("/tmp/\xfe")
                                                         << Action::Run << QStringList{"/a"} << none;
        // An empty QByteArray stands for a working folder that is not known. That too is refused
        // only when some name is relative.
        QTest::newRow("folder unknown") << QByteArrayList{"a"} << QByteArray() << Action::Refuse << QStringList()
                                        << none;
        QTest::newRow("one relative among several, folder unknown") << QByteArrayList{"/a", "b"} << QByteArray()
                                                                    << Action::Refuse << QStringList() << none;
    }
    void parsesTheCommandLine()
    {
        QFETCH(QByteArrayList, args);
        QFETCH(QByteArray, workingDir);
        QFETCH(Action, action);
        QFETCH(QStringList, files);
        QFETCH(Command, command);

        // The arguments and the folder go in as raw bytes rather than QStrings, so invalid UTF-8
        // can be detected and refused instead of being replaced.
        const StartOptions options = vardelin::ui::parseStartOptions(args, workingDir);
        QCOMPARE(options.action, action);
        QCOMPARE(options.files, files);
        QCOMPARE(options.command, command);
        // The error text must be non-empty exactly on a refusal, so every refusal carries a
        // message and no accepted line does.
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

        // VARDELIN_VERSION is a string literal pasted into the expected line at compile time.
        QTest::newRow("--version") << QStringList{"--version"} << 0
                                   << QStringLiteral("vardelin " VARDELIN_VERSION "\n") << QString();
        // The expected output of the help row is unused, because the test compares --help output
        // against startHelpText() instead.
        QTest::newRow("--help") << QStringList{"--help"} << 0 << QString() << QString();
        QTest::newRow("Qt's option") << QStringList{"-platform", "offscreen"} << 1 << QString()
                                     << QStringLiteral("vardelin: unknown option: -platform\n"
                                                       "Try 'vardelin --help'.\n");
        QTest::newRow("--encrypt without a path") << QStringList{"--encrypt"} << 1 << QString()
                                                  << QStringLiteral("vardelin: --encrypt needs at least one PATH\n"
                                                                    "Try 'vardelin --help'.\n");
        QTest::newRow("both commands") << QStringList{"--decrypt", "--encrypt", "a"} << 1 << QString()
                                       << QStringLiteral("vardelin: --encrypt and --decrypt cannot be given "
                                                         "together\nTry 'vardelin --help'.\n");
    }
    void answersWithoutADisplay()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Dropping these variables leaves Qt no display and no chosen platform, so any of these
        // arguments that reached the platform plugin would abort.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        QProcess p;
        p.setProcessEnvironment(env);
        // The program to run is named by the VARDELIN_GUI environment variable of the test run.
        p.start(qEnvironmentVariable("VARDELIN_GUI"), args);
        // The wait is given in milliseconds. The check fails if the process does not finish within
        // 30 seconds.
        QVERIFY(p.waitForFinished(30000));
        const QString stdoutText = QString::fromUtf8(p.readAllStandardOutput());
        const QString stderrText = QString::fromUtf8(p.readAllStandardError());
        // Checking NormalExit first means an abort is not mistaken for an exit code.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), exitCode);
        QCOMPARE(stderrText, err);
        // The fixed usage line guards the start of the help text. The full comparison with
        // startHelpText() keeps the test from repeating the whole text.
        if (args.first() == u"--help") {
            QVERIFY(stdoutText.startsWith(u"Usage: vardelin [--encrypt | --decrypt] [--] [PATH...]\n"));
            QCOMPARE(stdoutText, vardelin::ui::startHelpText());
        } else {
            QCOMPARE(stdoutText, out);
        }
    }

    // FILE need not exist or be readable: the window only shows the name.
    void fileGoesInTheFileNameBox()
    {
        // The window is shown and waited on until it is active, because the focus check at the end
        // only holds in an active window.
        vardelin::ui::MainWindow window;
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const QString path = QStringLiteral("/nonexistent/加密 文件.vdl");
        QVERIFY(vardelin::ui::showFileInWindow(window, path));
        // The box is found by its object name. QVERIFY stops the test before a null pointer is
        // used.
        auto *box = window.findChild<QLineEdit *>(QStringLiteral("文件名编辑框"));
        QVERIFY(box);
        QCOMPARE(box->text(), path);
        // After the name is filled in, keyboard focus is expected to move to the password box.
        QCOMPARE(QApplication::focusWidget(), window.findChild<QLineEdit *>(QStringLiteral("密码编辑框")));

        // A plain widget has none of the window's boxes, so showFileInWindow returns false instead
        // of failing.
        QWidget noBox;
        QVERIFY(!vardelin::ui::showFileInWindow(noBox, path));
    }

    // Several paths: the box shows them as the several-files mode does, and
    // the commands take them as several files.
    void severalPathsFillTheBoxAsSeveralFiles()
    {
        vardelin::ui::MainWindow window;
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // The paths carry a space, a leading dash, quotes and a trailing slash, the characters
        // most likely to upset quoting in the box.
        const QStringList paths{"/nonexistent/a b.txt", "/nonexistent/-x.vdl", "/nonexistent/it's \"q\"",
                                "/nonexistent/文件夹/"};
        StartOptions options;
        options.files = paths;
        vardelin::ui::showStartInWindow(window, options);
        // The host keeps the names as a list equal to the input, separately from the box text that
        // shows them quoted.
        QCOMPARE(window.host().fileNames(), paths);
        // Each name in the box is wrapped in double quotes and separated by a space. Only the
        // first name and the start of the second are checked.
        QVERIFY(window.fileNameBox()->text().startsWith(u"\"/nonexistent/a b.txt\" \""));
        QCOMPARE(QApplication::focusWidget(), window.passwordBox());
    }

    // Enter in the password box runs the command named on the command line,
    // and nothing before it: the paths are not even looked at until then.
    void enterRunsTheNamedCommand_data()
    {
        QTest::addColumn<Command>("command");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("--encrypt") << Command::Encrypt << QStringList{"指定文件不存在！"};
        QTest::newRow("--decrypt") << Command::Decrypt << QStringList{"打开指定加密文件失败！"};
        QTest::newRow("neither") << Command::None << QStringList();
    }
    void enterRunsTheNamedCommand()
    {
        QFETCH(Command, command);
        QFETCH(QStringList, messages);

        vardelin::ui::MainWindow window;
        // A cheap key-derivation cost keeps the test fast if a command does reach encryption or
        // decryption.
        window.setKdfCost(vardelin::test::kCheap);
        // SeamHost records messages and password dialogs instead of showing them, so the test can
        // read what the window tried to show.
        auto seam = std::make_unique<SeamHost>(window, *window.fileNameBox(), *window.passwordBox());
        // The reference is taken before the move, because the window owns the host once setHost
        // takes the unique_ptr.
        SeamHost &host = *seam;
        window.setHost(std::move(seam));
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        StartOptions options;
        options.files = {QStringLiteral("/nonexistent/加密 文件")};
        options.command = command;
        vardelin::ui::showStartInWindow(window, options);
        QCOMPARE(QApplication::focusWidget(), window.passwordBox());
        QTest::keyClicks(window.passwordBox(), QStringLiteral("pw"));
        // Showing the start options and typing the password must not run anything. Both records
        // are still empty here.
        QVERIFY(host.messages.isEmpty());
        QVERIFY(host.passwordDialogs.isEmpty());

        // Return runs the command. The path does not exist, so each command reports one failure
        // message, and None shows nothing.
        QTest::keyClick(window.passwordBox(), Qt::Key_Return);
        QStringList shown;
        for (const SeamHost::MessageSeen &message : host.messages)
            shown << message.text;
        // The comparison is on the exact list, so an extra or repeated message fails the test.
        QCOMPARE(shown, messages);
    }

    // Started from a file manager, a refusal is seen in a box, not only on
    // standard error.
    void refusalIsShownInABox()
    {
        QMessageBox box;
        // The reason is passed without a prefix. The box adds "vardelin: " in front of it in the
        // informative text.
        vardelin::ui::setUpRefusalBox(box, QStringLiteral("a PATH is an empty name"));
        QCOMPARE(box.icon(), QMessageBox::Critical);
        QVERIFY(box.text().contains(u"无法"));
        QCOMPARE(box.informativeText(), QStringLiteral("vardelin: a PATH is an empty name"));
        QCOMPARE(box.standardButtons(), QMessageBox::Ok);
    }
};

// QTEST_MAIN creates the application object and runs every test slot. The .moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(StartOptionsTest)
#include "start_options_test.moc"
