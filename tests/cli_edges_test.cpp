// SPDX-License-Identifier: MIT
// vardelin-cli at the edges, where the kernel decides: what IN and OUT
// name (special files, links, files that appear), the modes of what is
// written, and Ctrl-C / SIGTERM.
#include "cli/interrupt.h"
#include "cli_support.h"
#include "test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vardelin;

namespace {

// Shown for an IN that exists but is not a regular file, under exit codes 14 and 25.
const QString kNotRegular = QStringLiteral("指定文件不是普通文件！");
// Shown for an OUT that is there but is neither a regular file nor a link to one, under exit code
// 4.
const QString kDestinationNotRegular = QStringLiteral("保存位置不是普通文件！");
// Shown for an OUT already there without --force (exit 2); also the first line when a file appears
// at OUT during the work.
const QString kExists = QStringLiteral("目标文件已存在！");

// A special file must never make the command wait: a bound, not a timing.
constexpr int kNeverWaits = 60000;

// System calls get paths in the encoding QFile uses for file names, so they name the same files
// QFile sees.
QByteArray native(const QString &path) { return QFile::encodeName(path); }

// Binds a Unix-domain socket at path, which leaves a socket file there; false when the encoded
// name leaves no room for the terminating zero in sun_path, or socket or bind fails.
bool makeSocket(const QString &path)
{
    const QByteArray name = native(path);
    sockaddr_un address{};
    if (std::size_t(name.size()) >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    if (fd >= 0)
        ::close(fd); // the socket file stays
    return bound;
}

// The target need not exist, which is how the dangling-link rows are made.
bool symlinkTo(const QString &target, const QString &link)
{
    return ::symlink(native(target).constData(), native(link).constData()) == 0;
}

QString readLink(const QString &link)
{
    char buffer[4096];
    // readlink adds no terminating zero, so only length bytes are used; a null QString means the
    // call failed.
    const ssize_t length = ::readlink(native(link).constData(), buffer, sizeof(buffer));
    return length < 0 ? QString() : QFile::decodeName(QByteArray(buffer, length));
}

mode_t typeOf(const QString &path)
{
    struct stat info {};
    // lstat reports a link as a link, not as its target; only the type bits are kept, and 0 means
    // nothing is at path.
    return ::lstat(native(path).constData(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

bool setMode(const QString &path, mode_t mode) { return ::chmod(native(path).constData(), mode) == 0; }

// A folder everyone may enter and write, for the rows run as another user.
bool openToAll(const QTemporaryDir &dir) { return dir.isValid() && setMode(dir.path(), 0777); }

} // namespace

// Every row shares dir_: initTestCase puts the plain text, the password file and two encrypted
// files there, and each row writes its OUT in a QTemporaryDir of its own.
class CliEdgesTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    // The one plain text for all rows; decrypted output is compared with it byte for byte.
    QByteArray plain_ = test::randomBytes(200000, 7);
    QString p(const QString &name) const { return dir_.filePath(name); }
    // The password-file arguments every command here takes.
    QStringList pw() const { return {"--password-file", p("pw")}; }

    // Expected on standard error for each exit status of these tables.
    static QString messageFor(int exitCode, const QString &command, const QString &out)
    {
        // Example: encrypt, exit 0 and out ending in o gives 创建加密文件“…/o”成功！; verify's success
        // names IN, so the caller builds it, and any code not listed gives an empty string.
        switch (exitCode) {
        case 0:
            return command == u"verify" ? QString() // named per row
                : (command == u"encrypt" ? QStringLiteral("创建加密文件“") : QStringLiteral("创建解密文件“")) + out
                    + QStringLiteral("”成功！");
        case 2: return kExists;
        case 4: return kDestinationNotRegular;
        case 10: return QStringLiteral("指定文件不存在！");
        case 11: return QStringLiteral("读取指定文件失败！");
        // 14 comes from encrypt and 25 from decrypt or verify for the same kinds of IN, with one
        // message for both.
        case 14:
        case 25: return kNotRegular;
        case 20: return QStringLiteral("打开指定加密文件失败！");
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        // The shared folder must be enterable by other users for the rows run as nobody.
        QVERIFY(openToAll(dir_));
        QVERIFY(test::writeFile(p("plain"), plain_));
        QVERIFY(test::writeFile(p("pw"), "edges\n"));
        // The password file must be readable by another user too, whatever the umask was.
        QVERIFY(setMode(p("pw"), 0644));
        // The interactive strength keeps this setup encryption quick; enc is then opened to other
        // readers like pw.
        QCOMPARE(test::runCli(QStringList{"encrypt"} + pw() + QStringList{"--strength", "interactive", p("plain"), p("enc")}).exitCode, 0);
        QVERIFY(setMode(p("enc"), 0644));
        // Its key derivation takes seconds: time to act while the command works.
        QCOMPARE(test::runCli(QStringList{"encrypt"} + pw() + QStringList{"--strength", "sensitive", p("plain"), p("slow.vdl")}).exitCode, 0);
    }

    // IN is read only when it is a regular file (a link to one is followed),
    // and its type is told without waiting on it.
    void inputKinds_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("exitCode");
        // Every command gets the same nine kinds; row picks encrypt's code or the shared
        // decrypt/verify code, e.g. missing gives 10 for encrypt and 20 for the others.
        for (const QString command : {"encrypt", "decrypt", "verify"}) {
            const bool encrypt = command == u"encrypt";
            const auto row = [&](const char *kind, int encryptCode, int decryptCode) {
                QTest::addRow("%s %s", qPrintable(command), kind) << command << kind << (encrypt ? encryptCode : decryptCode);
            };
            row("regular", 0, 0);
            row("link to regular", 0, 0);
            row("missing", 10, 20);
            row("dangling link", 10, 20);
            row("directory", 0, 25); // a folder is encrypted whole (folder_encrypt_test)
            row("FIFO", 14, 25);
            row("socket", 14, 25);
            row("device", 14, 25);
            row("unreadable", 11, 20);
        }
    }
    void inputKinds()
    {
        QFETCH(QString, command);
        QFETCH(QString, kind);
        QFETCH(int, exitCode);
        QTemporaryDir work;
        // A fresh folder per row, open to all so the unreadable row can run as another user.
        QVERIFY(openToAll(work));
        const QString in = kind == u"device" ? QStringLiteral("/dev/zero") : work.filePath("in"); // endless, were it read
        // Encrypt reads the plain text; decrypt and verify read the encrypted file.
        const QString real = command == u"encrypt" ? p("plain") : p("enc");
        test::CliOptions options;
        // A command blocked on a FIFO or on /dev/zero shows up as unfinished within this bound
        // instead of hanging the test.
        options.timeoutMs = kNeverWaits;
        if (kind == u"regular") {
            QVERIFY(QFile::copy(real, in));
        } else if (kind == u"link to regular") {
            QVERIFY(symlinkTo(real, in));
        } else if (kind == u"dangling link") {
            QVERIFY(symlinkTo(work.filePath("nowhere"), in));
        } else if (kind == u"directory") {
            QVERIFY(QDir(work.path()).mkdir("in"));
        } else if (kind == u"FIFO") {
            QCOMPARE(::mkfifo(native(in).constData(), 0666), 0); // opening it to read would wait for a writer
        } else if (kind == u"socket") {
            QVERIFY(makeSocket(in));
        } else if (kind == u"unreadable") {
            QVERIFY(QFile::copy(real, in));
            QVERIFY(setMode(in, 0));
            options.asNobody = ::geteuid() == 0; // root reads a mode-0000 file
        }
        QVERIFY(QDir(work.path()).mkdir("out"));
        // OUT sits in a folder of its own, writable by another user, so the listing below sees
        // anything the command leaves there, temporary files included.
        QVERIFY(setMode(work.filePath("out"), 0777));
        const QString out = work.filePath("out/o");

        QStringList args{command, "--password-file", p("pw")};
        if (command == u"encrypt")
            args << "--strength" << "interactive";
        args << in;
        // verify writes nothing and takes no OUT.
        if (command != u"verify")
            args << out;
        const test::CliRun run = test::runCli(args, options);
        // If the run as another user could not start, reported by an error starting with setpriv:,
        // the row is skipped rather than failed.
        if (options.asNobody && run.err.startsWith("setpriv:"))
            QSKIP(qPrintable("cannot run as another user: " + run.err));
        QVERIFY2(run.finished, "the command waited on a special file");
        QCOMPARE(run.exitCode, exitCode);
        // Verify's success message names IN rather than OUT.
        const QString message = command == u"verify" && exitCode == 0
            ? QStringLiteral("校验加密文件“") + in + QStringLiteral("”成功！")
            : messageFor(exitCode, command, out);
        QCOMPARE(run.err.trimmed(), message);
        // Only a successful encrypt or decrypt may leave anything in out, and then exactly the
        // file o.
        const bool writes = exitCode == 0 && command != u"verify";
        QCOMPARE(test::entriesOf(work.filePath("out")), writes ? QStringList{"o"} : QStringList{});
        if (writes && command == u"decrypt")
            QCOMPARE(test::readFile(out), plain_);
    }

    // OUT is a new name, a regular file or a link to one (which counts as
    // that file); anything else is refused, --force or not.
    void destinationKinds_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("force");
        QTest::addColumn<int>("exitCode");
        // Regular and new OUT rows test --force where it matters; every other kind is listed with
        // and without --force and must give 4 both times.
        for (const QString command : {"encrypt", "decrypt"}) {
            const auto row = [&](const char *kind, bool force, int exitCode) {
                QTest::addRow("%s, %s%s", qPrintable(command), kind, force ? ", --force" : "")
                    << command << kind << force << exitCode;
            };
            row("new", false, 0);
            row("file", false, 2);
            row("file", true, 0);
            row("link to file", false, 2);
            row("link to file", true, 0);
            for (const bool force : {false, true}) {
                row("dangling link", force, 4);
                row("device", force, 4);
                row("directory", force, 4);
                row("link to directory", force, 4);
                row("FIFO", force, 4);
                row("socket", force, 4);
            }
        }
    }
    void destinationKinds()
    {
        QFETCH(QString, command);
        QFETCH(QString, kind);
        QFETCH(bool, force);
        QFETCH(int, exitCode);
        QTemporaryDir work;
        const QString out = work.filePath("out");
        const QString target = work.filePath("target");
        if (kind == u"file") {
            QVERIFY(test::writeFile(out, "old"));
            // A mode no default would give, so the later check proves a replaced file keeps it.
            QVERIFY(setMode(out, 0640));
        } else if (kind == u"link to file") {
            QVERIFY(test::writeFile(target, "old"));
            QVERIFY(setMode(target, 0640));
            QVERIFY(symlinkTo(target, out));
        } else if (kind == u"dangling link") {
            QVERIFY(symlinkTo(target, out));
        } else if (kind == u"device") {
            if (::geteuid() == 0) {
                // Never a link to /dev/null here: root could replace the real one.
                if (::mknod(native(out).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                    QSKIP("cannot make a device node here");
            } else {
                // Without root no device node can be made, so a link to /dev/null gives OUT a
                // device to resolve to.
                QVERIFY(symlinkTo("/dev/null", out));
            }
        } else if (kind == u"directory") {
            QVERIFY(QDir(work.path()).mkdir("out"));
        } else if (kind == u"link to directory") {
            QVERIFY(QDir(work.path()).mkdir("target"));
            QVERIFY(symlinkTo(target, out));
        } else if (kind == u"FIFO") {
            QCOMPARE(::mkfifo(native(out).constData(), 0666), 0); // opening it to write would wait for a reader
        } else if (kind == u"socket") {
            QVERIFY(makeSocket(out));
        }
        // Snapshots taken before the run, so a refused command can be shown to leave the folder
        // and OUT's type unchanged.
        const QStringList before = test::entriesOf(work.path());
        const mode_t typeBefore = typeOf(out);

        QStringList args{command, "--password-file", p("pw")};
        if (force)
            args << "--force";
        if (command == u"encrypt")
            args << "--strength" << "interactive" << p("plain") << out;
        else
            args << p("enc") << out;
        test::CliOptions options;
        options.timeoutMs = kNeverWaits;
        // A fixed umask keeps the new files' modes predictable across machines.
        options.umask = 022;
        const test::CliRun run = test::runCli(args, options);
        QVERIFY2(run.finished, "the command waited on a special file");
        QCOMPARE(run.exitCode, exitCode);
        // contains rather than equality: a refusal adds a line about --force after the message.
        QVERIFY2(run.err.contains(messageFor(exitCode, command, out)), qPrintable(run.err));
        if (exitCode == 2) {
            QVERIFY2(run.err.contains("--force"), qPrintable(run.err));
            QVERIFY(!run.err.contains("成功"));
        }

        // Nothing new beside OUT, ever, and OUT keeps its type.
        QCOMPARE(test::entriesOf(work.path()), kind == u"new" ? QStringList{"out"} : before);
        // A new OUT must end up a regular file; any other kind keeps the type it had, a link
        // staying a link.
        QCOMPARE(typeOf(out), kind == u"new" ? mode_t(S_IFREG) : typeBefore);
        // For a link to a file the content goes to the target, so that is the file checked.
        const QString written = kind == u"link to file" ? target : out;
        if (kind == u"link to file")
            QCOMPARE(readLink(out), target); // the link stays, its target is written
        if (kind == u"dangling link")
            QVERIFY(!QFileInfo::exists(target));
        // Encrypted output is checked by running verify with the same password file; decrypted
        // output against the plain text.
        if (exitCode == 0) {
            if (command == u"decrypt")
                QCOMPARE(test::readFile(written), plain_);
            else
                QCOMPARE(test::runCli({"verify", "--password-file", p("pw"), written}).exitCode, 0);
            if (kind != u"new")
                QCOMPARE(test::modeOf(written), mode_t(0640)); // a replaced file keeps its mode
        } else if (kind == u"file" || kind == u"link to file") {
            QCOMPARE(test::readFile(written), QByteArray("old"));
        }
    }

    // New decrypted files are for their owner only, whatever the umask;
    // encrypted files follow it; a replaced file keeps its mode.
    void modes_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("umask");
        QTest::addColumn<int>("existingMode"); // 0: OUT is new
        QTest::addColumn<int>("mode");
        // A new decrypted file gets 0600 even with umask 000; a replaced one keeps its mode even
        // under umask 077, e.g. 0666 stays 0666.
        QTest::newRow("decrypt, new, umask 022") << "decrypt" << 022 << 0 << 0600;
        QTest::newRow("decrypt, new, umask 000") << "decrypt" << 0 << 0 << 0600;
        QTest::newRow("decrypt, replaced 0604") << "decrypt" << 022 << 0604 << 0604;
        QTest::newRow("decrypt, replaced 0666, umask 077") << "decrypt" << 077 << 0666 << 0666;
        // New encrypted files get 0666 less the umask: 022 gives 0644, 000 gives 0666, 077 gives
        // 0600.
        QTest::newRow("encrypt, new, umask 022") << "encrypt" << 022 << 0 << 0644;
        QTest::newRow("encrypt, new, umask 000") << "encrypt" << 0 << 0 << 0666;
        QTest::newRow("encrypt, new, umask 077") << "encrypt" << 077 << 0 << 0600;
        QTest::newRow("encrypt, replaced 0604") << "encrypt" << 022 << 0604 << 0604;
    }
    void modes()
    {
        QFETCH(QString, command);
        QFETCH(int, umask);
        QFETCH(int, existingMode);
        QFETCH(int, mode);
        QTemporaryDir work;
        const QString out = work.filePath("out");
        // existingMode 0 means OUT is absent; otherwise a file with that mode is put there first.
        if (existingMode) {
            QVERIFY(test::writeFile(out, "old"));
            QVERIFY(setMode(out, mode_t(existingMode)));
        }
        // --force in every row, so the replaced rows go ahead.
        QStringList args{command, "--password-file", p("pw"), "--force"};
        args += command == u"encrypt" ? QStringList{"--strength", "interactive", p("plain"), out} : QStringList{p("enc"), out};
        test::CliOptions options;
        options.umask = umask;
        QCOMPARE(test::runCli(args, options).exitCode, 0);
        QCOMPARE(test::modeOf(out), mode_t(mode));
    }

    // A file that appears at a new OUT while the command works is never
    // replaced without --force.
    void destinationAppearingWhileWorking_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("force");
        QTest::newRow("encrypt") << "encrypt" << false;
        QTest::newRow("decrypt") << "decrypt" << false;
        QTest::newRow("encrypt, --force") << "encrypt" << true;
    }
    void destinationAppearingWhileWorking()
    {
        QFETCH(QString, command);
        QFETCH(bool, force);
        QTemporaryDir work;
        const QString out = work.filePath("out");
        QStringList args{command, "--password-file", p("pw")};
        if (force)
            args << "--force";
        // Sensitive strength, or decrypting slow.vdl, makes the key derivation last long enough
        // for the file to appear while the command works.
        args += command == u"encrypt" ? QStringList{"--strength", "sensitive", p("plain"), out} : QStringList{p("slow.vdl"), out};
        QProcess process;
        test::prepare(process, {});
        process.start(test::cliPath(), args);
        // Waits until the command reports deriving its key, so the file is written while the
        // command is already working.
        QVERIFY(test::waitUntilDerivingKey(process));
        QVERIFY(test::writeFile(out, "appeared"));
        // A generous bound, since the sensitive derivation takes seconds.
        const test::CliRun run = test::finish(process, 120000);
        QVERIFY(run.finished);
        // Whatever the outcome, only out is left: no temporary file remains beside it.
        QCOMPARE(test::entriesOf(work.path()), QStringList{"out"});
        if (force) {
            QCOMPARE(run.exitCode, 0);
            QCOMPARE(test::runCli({"verify", "--password-file", p("pw"), out}).exitCode, 0);
            return;
        }
        QCOMPARE(run.exitCode, 2);
        // The exact standard error: the usual refusal, then a line naming OUT and --force.
        QCOMPARE(run.err, kExists + "\nvardelin-cli: " + out + " appeared while working; use --force to replace it\n");
        QCOMPARE(test::readFile(out), QByteArray("appeared"));
    }

    // Ctrl-C or SIGTERM: the first stops the work, a second ends the
    // program at once; either way nothing is left and OUT is as it was.
    void interrupted_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QList<int>>("sent");
        QTest::addColumn<bool>("existing");
        QTest::newRow("encrypt, SIGTERM") << "encrypt" << QList<int>{SIGTERM} << false;
        QTest::newRow("decrypt, SIGINT, OUT there") << "decrypt" << QList<int>{SIGINT} << true;
        // A second SIGINT ends the program at once, yet the outcome is the same: exit 130, nothing
        // left, OUT untouched.
        QTest::newRow("encrypt, SIGINT twice, OUT there") << "encrypt" << QList<int>{SIGINT, SIGINT} << true;
        QTest::newRow("decrypt, SIGTERM then SIGINT") << "decrypt" << QList<int>{SIGTERM, SIGINT} << false;
    }
    void interrupted()
    {
        QFETCH(QString, command);
        QFETCH(QList<int>, sent);
        QFETCH(bool, existing);
        QTemporaryDir work;
        const QString out = work.filePath("out");
        if (existing)
            QVERIFY(test::writeFile(out, "old"));
        // --force is given, so OUT staying old proves the interruption, not a refusal, kept it.
        QStringList args{command, "--password-file", p("pw"), "--force"};
        args += command == u"encrypt" ? QStringList{"--strength", "sensitive", p("plain"), out} : QStringList{p("slow.vdl"), out};
        QProcess process;
        test::prepare(process, {});
        process.start(test::cliPath(), args);
        QVERIFY(test::waitUntilDerivingKey(process));
        // Both signals go straight after the derivation starts, while the work is in progress.
        for (const int signal : sent)
            QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
        const test::CliRun run = test::finish(process, 120000);
        QVERIFY(run.finished);
        // Every row ends with 130 and says nothing on standard error.
        QCOMPARE(run.exitCode, 130);
        QCOMPARE(run.err, QString());
        QCOMPARE(test::entriesOf(work.path()), existing ? QStringList{"out"} : QStringList{});
        if (existing)
            QCOMPARE(test::readFile(out), QByteArray("old"));
    }

    // The handlers themselves, in a child: the first signal during the work
    // only asks to stop, the second ends the process before another line
    // runs. Before the work, the first already ends it.
    void signalHandlers_data()
    {
        QTest::addColumn<bool>("working");
        QTest::addColumn<QByteArray>("reached");
        QTest::newRow("before the work") << false << QByteArray();
        QTest::newRow("during the work") << true << QByteArray("stop asked");
    }
    void signalHandlers()
    {
        QFETCH(bool, working);
        QFETCH(QByteArray, reached);
        // The pipe carries what the child reached; the child writes only with write and leaves
        // with _exit.
        int pipeFds[2];
        QCOMPARE(::pipe(pipeFds), 0);
        // The handlers run in a forked child, so the signals that end it never reach the test
        // process.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            cli::installInterruptHandlers();
            if (working)
                cli::workStarted();
            ::raise(SIGINT);
            // During the work SIGINT only sets the stop request, and the child writes its 10
            // bytes; before the work SIGINT itself ends the child with 130, so nothing is written.
            if (cli::stopRequested() && ::write(pipeFds[1], "stop asked", 10) != 10)
                ::_exit(1);
            ::raise(SIGTERM);
            // Reaching this write would mean SIGTERM did not end the child, and the extra text
            // would make got differ.
            [[maybe_unused]] const ssize_t ignored = ::write(pipeFds[1], " and carried on", 15);
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        // The parent closes its write end first, so the read loop ends once the child's end closes
        // at its exit.
        QByteArray got;
        char buffer[64];
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;)
            got.append(buffer, n);
        ::close(pipeFds[0]);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // The child must exit with status 130, not be killed by the signal.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 130);
        QCOMPARE(got, reached);
    }
};

QTEST_GUILESS_MAIN(CliEdgesTest)
#include "cli_edges_test.moc"
