// SPDX-License-Identifier: MIT
// vardelin-cli end to end: round trip, exit statuses, messages on standard
// error, OUT written only when allowed, names and passwords byte for byte,
// and the password prompt on a real terminal.
#include "cli_support.h"
#include "test_support.h"
#include "version.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace vardelin;

namespace {

struct Run {
    int exitCode = -1;
    QString err;
    QString out;
};

Run cli(const QStringList &args)
{
    // Runs the command with the default options: standard input from the null device, the
    // 120-second bound, and the test's own umask and user. The finished flag is dropped, so a run
    // that timed out shows only as exitCode -1.
    const test::CliRun run = test::runCli(args);
    return {run.exitCode, run.err, run.out};
}

// A pseudo-terminal to stand for the user's: the test types on the master
// side, the command reads the other side as its standard input.
class Pty {
public:
    // Each step must succeed before the next runs. If opening, granting or unlocking fails, name_
    // stays empty and the slave is never opened, so isOpen() is false and terminalPrompt skips.
    Pty()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
            name_ = ::ptsname(master_);
        // The test keeps its own descriptor on the slave side so that echoes() can read the
        // terminal settings at any moment, whatever the child has done with its copy.
        if (!name_.isEmpty())
            slave_ = ::open(name_.constData(), O_RDWR | O_NOCTTY);
    }
    // Both descriptors are -1 when never opened, so only what the constructor actually opened is
    // closed.
    ~Pty()
    {
        if (slave_ >= 0)
            ::close(slave_);
        if (master_ >= 0)
            ::close(master_);
    }
    // slave_ is opened last, so this is true only when every step of the constructor succeeded.
    bool isOpen() const { return slave_ >= 0; }
    // ECHO is read from the slave's local flags. A failing tcgetattr also gives false, so callers
    // cannot tell "echo off" from "cannot ask"; terminalPrompt first checks that echo is on.
    bool echoes() const
    {
        termios settings{};
        return ::tcgetattr(slave_, &settings) == 0 && (settings.c_lflag & ECHO);
    }
    // What the terminal would show: everything written to it so far.
    QByteArray screen() const
    {
        // Each call consumes what it returns. A second call shows only output written after the
        // first one.
        QByteArray shown;
        char buffer[4096];
        // The master is made non-blocking so that the loop below stops on the first read that
        // finds nothing (it returns -1), instead of waiting for more output. The old flags are put
        // back afterwards.
        const int flags = ::fcntl(master_, F_GETFL);
        ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
        for (ssize_t n; (n = ::read(master_, buffer, sizeof(buffer))) > 0;)
            shown.append(buffer, n);
        ::fcntl(master_, F_SETFL, flags);
        return shown;
    }
    // True only when one write call accepted every byte of keys.
    bool type(const QByteArray &keys) const { return ::write(master_, keys.constData(), std::size_t(keys.size())) == keys.size(); }
    // Makes it the standard input of the process about to start.
    void attach(QProcess &process) const
    {
        // prepare first points standard input at the null device. QProcess runs the modifier in
        // the child after it has set up the standard descriptors, so the dup2 below replaces that
        // with the slave.
        test::CliOptions options;
        // A copy of the name is captured by value, so the lambda that runs in the forked child
        // does not refer back to this Pty object.
        const QByteArray name = name_;
        options.inChild = [name] {
            const int fd = ::open(name.constData(), O_RDWR | O_NOCTTY);
            ::dup2(fd, STDIN_FILENO);
            ::close(fd);
        };
        test::prepare(process, options);
    }

private:
    // master_ and slave_ are -1 while not open.
    int master_ = -1;
    int slave_ = -1;
    // name_ is empty when the pseudo-terminal could not be set up.
    QByteArray name_;
};

// Reads standard error until it holds the prompt and the terminal's echo is
// off: only then may the password be typed (turning echo off flushes input).
bool waitForPrompt(QProcess &process, const Pty &pty, QString &err, const QString &prompt)
{
    // err keeps everything read across calls, so the second call can match "Password (again): " at
    // its end. At most 2000 rounds of a 20 ms wait each give up after roughly 40 seconds.
    if (!process.waitForStarted())
        return false;
    // Each round first takes whatever standard error holds, then checks for the prompt, then
    // checks whether the process has ended, and only then waits for more output.
    for (int i = 0; i < 2000; ++i) {
        err += QString::fromUtf8(process.readAllStandardError());
        // endsWith means nothing has been printed after the prompt. The echo check confirms the
        // terminal is already switched, so the keys typed next are not lost.
        if (err.endsWith(prompt) && !pty.echoes())
            return true;
        // If the command has exited, for example after refusing before it asks, no prompt can
        // come.
        if (process.state() != QProcess::Running)
            return false;
        process.waitForReadyRead(20);
    }
    return false;
}

} // namespace

// Every slot shares dir_. initTestCase creates plain, pw, pw-lf, wrong and enc there, and later
// slots read them. Some slots also leave cut, existing, dec or piped in the same folder.
class CliTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    // plain_ holds 150000 bytes from test::randomBytes (second argument 3). Every successful
    // decrypt must give back exactly these bytes.
    QByteArray plain_ = test::randomBytes(150000, 3);
    // p turns a name into a path inside the shared temporary folder.
    QString p(const QString &name) const { return dir_.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(test::writeFile(p("plain"), plain_));
        // Only the first line is the password; a CR LF ending is no part of it.
        QVERIFY(test::writeFile(p("pw"), "秘密 word\r\nsecond line is ignored\n"));
        // pw-lf holds the same first line as pw but ends in a bare LF with nothing after it.
        // roundTrip decrypts with it, so both files must yield the same password.
        QVERIFY(test::writeFile(p("pw-lf"), "秘密 word\n"));
        // wrong supplies a different password, used by the rows that expect status 22.
        QVERIFY(test::writeFile(p("wrong"), "other\n"));
        // enc is made only once, here. roundTrip, the failure rows, verify and the terminal prompt
        // all open it with the password from pw.
        const Run run = cli({"encrypt", "--password-file", p("pw"), "--strength", "interactive", p("plain"), p("enc")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err.trimmed(), "创建加密文件“" + p("enc") + "”成功！");
    }

    void roundTrip()
    {
        // pw-lf is used although enc was made with pw, which checks that the CR LF and the second
        // line in pw were not part of the password.
        const Run run = cli({"decrypt", "--password-file", p("pw-lf"), p("enc"), p("dec")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err.trimmed(), "创建解密文件“" + p("dec") + "”成功！");
        QCOMPARE(test::readFile(p("dec")), plain_);
        // Standard error is a pipe here, not a terminal, so only the final message is expected.
        QVERIFY(!run.err.contains("MiB/s")); // no progress line when standard error is not a terminal
    }

    void interruptLeavesNothingBehind()
    {
        // A separate folder for OUT, so that "nothing left behind" can be checked as an empty
        // listing.
        QTemporaryDir out;
        QProcess process;
        // The process is started directly instead of through runCli, because the test has to act
        // on it while it runs.
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(qEnvironmentVariable("VARDELIN_CLI"),
                      {"encrypt", "--password-file", p("pw"), "--strength", "sensitive", p("plain"), out.filePath("big.vdl")});
        // The sensitive key derivation takes seconds: interrupt while it runs.
        QVERIFY(test::waitUntilDerivingKey(process));
        process.terminate(); // SIGTERM, handled as Ctrl-C
        QVERIFY(process.waitForFinished(20000));
        // Status 130 is the "interrupted" status that helpListsTheExitStatuses requires.
        QCOMPARE(process.exitCode(), 130);
        // An empty folder means no partial output and no temporary file survived the interruption.
        QCOMPARE(test::entriesOf(out.path()), QStringList());
    }

    void failuresHaveTheirOwnStatusAndMessage_data()
    {
        // Each row gives the arguments, the expected status, and a piece of text that must appear
        // on standard error.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QString pw = p("pw");
        QTest::newRow("wrong password") << QStringList{"decrypt", "--password-file", p("wrong"), p("enc"), p("o")} << 22 << "不正确的密码！";
        QTest::newRow("not encrypted") << QStringList{"decrypt", "--password-file", pw, p("plain"), p("o")} << 21 << "指定文件不是加密文件！";
        // cut does not exist yet when the rows are made; the test function writes it before each
        // run.
        QTest::newRow("tampered") << QStringList{"decrypt", "--password-file", pw, p("cut"), p("o")} << 23 << "文件已经被非法篡改！";
        QTest::newRow("missing to decrypt") << QStringList{"decrypt", "--password-file", pw, p("none"), p("o")} << 20 << "打开指定加密文件失败！";
        QTest::newRow("missing to encrypt") << QStringList{"encrypt", "--password-file", pw, p("none"), p("o")} << 10 << "指定文件不存在！";
        QTest::newRow("into itself") << QStringList{"encrypt", "--password-file", pw, "--force", p("plain"), p("plain")} << 12 << "不能用加密文件覆盖原文件！";
        QTest::newRow("missing folder") << QStringList{"encrypt", "--password-file", pw, "--strength", "interactive", p("plain"), p("nofolder/o")} << 13 << "创建加密文件失败！";
        // OUT is p("plain"), which exists. Without --force the status is 2, and the test function
        // also checks that plain is unchanged.
        QTest::newRow("output exists") << QStringList{"decrypt", "--password-file", pw, p("enc"), p("plain")} << 2 << "--force";
        // Standard input is the null device, so there is no terminal to ask on and no password
        // file was given.
        QTest::newRow("no terminal, no password file") << QStringList{"decrypt", p("enc"), p("o")} << 3 << "--password-file";
        QTest::newRow("unreadable password file") << QStringList{"decrypt", "--password-file", p("none"), p("enc"), p("o")} << 3 << "password";
        QTest::newRow("unknown command") << QStringList{"shred", p("enc"), p("o")} << 1 << "unknown command";
        QTest::newRow("missing OUT") << QStringList{"encrypt", p("plain")} << 1 << "Usage";
        QTest::newRow("strength when decrypting") << QStringList{"decrypt", "--strength", "sensitive", p("enc"), p("o")} << 1 << "--strength";
        QTest::newRow("unknown strength") << QStringList{"encrypt", "--strength", "max", p("plain"), p("o")} << 1 << "strength";
        QTest::newRow("password on the command line") << QStringList{"encrypt", "--password", "x", p("plain"), p("o")} << 1 << "unknown option";
        QTest::newRow("verify, wrong password") << QStringList{"verify", "--password-file", p("wrong"), p("enc")} << 22 << "不正确的密码！";
        QTest::newRow("verify, not encrypted") << QStringList{"verify", "--password-file", pw, p("plain")} << 21 << "指定文件不是加密文件！";
        QTest::newRow("verify, tampered") << QStringList{"verify", "--password-file", pw, p("cut")} << 23 << "文件已经被非法篡改！";
        QTest::newRow("verify, missing") << QStringList{"verify", "--password-file", pw, p("none")} << 20 << "打开指定加密文件失败！";
        // The first IN is valid and the second one is missing. The status expected is the one for
        // the missing file.
        QTest::newRow("verify, two INs, one missing") << QStringList{"verify", "--password-file", pw, p("enc"), p("o")} << 20 << "打开指定加密文件失败！";
        QTest::newRow("verify --force") << QStringList{"verify", "--force", p("enc")} << 1 << "--force";
        QTest::newRow("--allow-empty-password when decrypting") << QStringList{"decrypt", "--allow-empty-password", "--password-file", pw, p("enc"), p("o")} << 1 << "--allow-empty-password";
        QTest::newRow("strength when verifying") << QStringList{"verify", "--strength", "moderate", p("enc")} << 1 << "--strength";
        // An empty string is passed as OUT.
        QTest::newRow("empty OUT") << QStringList{"decrypt", "--password-file", pw, p("enc"), ""} << 1 << "empty name";
        // The password file path names a folder, which exists but cannot be read as a file.
        QTest::newRow("password file is a folder") << QStringList{"decrypt", "--password-file", dir_.path(), p("enc"), p("o")} << 3 << "cannot read the password file";
    }
    void failuresHaveTheirOwnStatusAndMessage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        const QByteArray enc = test::readFile(p("enc"));
        // cut is enc without its last 10 bytes. If enc is N bytes long, cut keeps N - 10. It is
        // rewritten for every row.
        QVERIFY(test::writeFile(p("cut"), enc.left(enc.size() - 10)));
        const Run run = cli(args);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        // No row may create the output name o, whatever it fails on.
        QVERIFY(!QFile::exists(p("o")));
        // No failure may change plain, including the row that names it as its own OUT.
        QCOMPARE(test::readFile(p("plain")), plain_);
    }

    void forceReplacesAnExistingOutput()
    {
        QVERIFY(test::writeFile(p("existing"), "old"));
        // Without --force the existing file makes the run stop with status 2, and "old" must
        // survive.
        QCOMPARE(cli({"decrypt", "--password-file", p("pw"), p("enc"), p("existing")}).exitCode, 2);
        QCOMPARE(test::readFile(p("existing")), QByteArray("old"));
        // With --force, the same command replaces the file with the decrypted bytes.
        QCOMPARE(cli({"decrypt", "--password-file", p("pw"), "--force", p("enc"), p("existing")}).exitCode, 0);
        QCOMPARE(test::readFile(p("existing")), plain_);
    }

    void helpListsTheExitStatuses()
    {
        const Run run = cli({"--help"});
        QCOMPARE(run.exitCode, 0);
        // The codes are right-aligned to three characters, so for example " 22  wrong password"
        // must match with its alignment.
        for (const char *code : {"  0  success", "  2  OUT exists", "  3  no password", "  4  OUT is not a regular file",
                                 "  5  out of memory", " 14  IN is not a regular file", " 22  wrong password",
                                 " 23  IN has been damaged", " 25  IN is not a regular file", "130  interrupted"})
            QVERIFY2(run.out.contains(QLatin1String(code)), code);
        // What it does at the edges: links, special files, names, modes.
        for (const char *said : {"vardelin-cli verify", "symbolic link", "the link stays", "FIFO", "valid UTF-8",
                                 "0600", "umask", "keeps its mode", "4096 bytes"})
            QVERIFY2(run.out.contains(QLatin1String(said)), said);
    }

    void versionNeedsNoDisplay()
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Display variables are removed, so --version has to work with no display available at
        // all.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        process.setProcessEnvironment(env);
        process.start(test::cliPath(), {"--version"});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        // VARDELIN_VERSION comes from version.h and is joined with the string literals at compile
        // time. Standard output must match exactly.
        QCOMPARE(process.readAllStandardOutput(), QByteArray("vardelin-cli " VARDELIN_VERSION "\n"));
    }

    void verifyChecksAndWritesNothing()
    {
        // Listing the folder before and after proves verify created nothing in it, not even a
        // temporary file.
        const QStringList before = test::entriesOf(dir_.path());
        const Run run = cli({"verify", "--password-file", p("pw"), p("enc")});
        QCOMPARE(run.exitCode, 0);
        // Standard error must hold exactly one line, and standard output must be empty.
        QCOMPARE(run.err, "校验加密文件“" + p("enc") + "”成功！\n");
        QCOMPARE(run.out, QString());
        QCOMPARE(test::entriesOf(dir_.path()), before);
    }

    // A name that is not UTF-8 cannot be kept exactly: refused before any
    // work, and nothing is written.
    void namesThatAreNotUtf8AreRefused_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("role");
        // odd is the file name, which is not UTF-8. The other files of the row keep their plain
        // names in the same folder.
        QTest::addColumn<QByteArray>("odd"); // the name, beside the files of the row
        const QByteArray latin1 = "caf\xe9";     // Latin-1, as an old archive might have it
        const QByteArray cut = "\xe7\xa7";       // a UTF-8 sequence cut short
        const QByteArray overlong = "\xc0\xaf";  // an overlong "/"
        QTest::newRow("encrypt, IN") << QByteArray("encrypt") << QByteArray("IN") << latin1;
        QTest::newRow("decrypt, IN") << QByteArray("decrypt") << QByteArray("IN") << cut;
        QTest::newRow("verify, IN") << QByteArray("verify") << QByteArray("IN") << latin1;
        QTest::newRow("encrypt, OUT") << QByteArray("encrypt") << QByteArray("OUT") << overlong;
        QTest::newRow("decrypt, OUT") << QByteArray("decrypt") << QByteArray("OUT") << latin1;
        QTest::newRow("decrypt, OUT in such a folder") << QByteArray("decrypt") << QByteArray("OUT folder") << latin1;
        QTest::newRow("password file") << QByteArray("decrypt") << QByteArray("password file") << cut;
    }
    void namesThatAreNotUtf8AreRefused()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, role);
        QFETCH(QByteArray, odd);
        QTemporaryDir work;
        // The folder is kept as raw bytes ending in '/', so odd names can be joined to it without
        // decoding.
        const QByteArray folder = QFile::encodeName(work.path()) + '/';
        // encrypt reads the plain file; decrypt and verify read enc.
        const QByteArray plainFile = command == "encrypt" ? "plain" : "enc";
        QVERIFY(QFile::copy(p(QString::fromLatin1(plainFile)), work.filePath("in")));
        QVERIFY(QFile::copy(p("pw"), work.filePath("pw")));
        // makeFile copies the bytes of from into a new file called name. O_EXCL makes it fail if
        // name already exists. The target is opened with raw open(), because QFile cannot be given
        // a name that is not valid UTF-8.
        const auto makeFile = [](const QByteArray &name, const QByteArray &from) {
            QFile source(QFile::decodeName(from));
            const QByteArray bytes = source.open(QIODevice::ReadOnly) ? source.readAll() : QByteArray();
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            const bool written = fd >= 0 && ::write(fd, bytes.constData(), std::size_t(bytes.size())) == bytes.size();
            if (fd >= 0)
                ::close(fd);
            return written;
        };
        // Exactly one of these is swapped for the odd name below, depending on the row's role.
        QByteArray in = folder + "in", out = folder + "out", pw = folder + "pw";
        if (role == "IN") {
            in = folder + odd; // it exists: only its name is wrong
            QVERIFY(makeFile(in, folder + "in"));
        } else if (role == "OUT") {
            out = folder + odd;
        } else if (role == "OUT folder") {
            // The folder with the odd name is made beforehand, and OUT is a valid name inside it,
            // so only a parent folder's name is wrong.
            QCOMPARE(::mkdir((folder + odd).constData(), 0755), 0);
            out = folder + odd + "/out";
        } else {
            pw = folder + odd;
            QVERIFY(makeFile(pw, folder + "pw"));
        }
        // QTemporaryDir cannot remove what it cannot name.
        const auto removeOdd = qScopeGuard([&] {
            ::unlink((folder + odd + "/out").constData());
            ::unlink((folder + odd).constData());
            ::rmdir((folder + odd).constData());
        });
        // The listing is taken as raw bytes so the odd name compares exactly. QDir would decode
        // it.
        const QList<QByteArray> before = test::rawEntriesOf(work.path());
        // verify takes no OUT, so the arguments end at IN for it.
        QList<QByteArray> args{command, "--password-file", pw, in};
        if (command != "verify")
            args << out;
        // The arguments go to execv exactly as given, so the command receives the odd bytes
        // unchanged.
        const test::CliRun run = test::runCliRaw(args);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.startsWith("vardelin-cli: the name of ") && run.err.contains("is not valid UTF-8"), qPrintable(run.err));
        QVERIFY2(run.err.contains("rename the file"), qPrintable(run.err));
        QVERIFY2(!run.err.contains(QChar::ReplacementCharacter), qPrintable(run.err)); // shown as \xNN
        // The listing must be the same byte for byte, so no file was created or renamed.
        QCOMPARE(test::rawEntriesOf(work.path()), before);
        if (role == "OUT folder")
            QCOMPARE(test::rawEntriesOf(QFile::decodeName(folder + odd)), QList<QByteArray>());
    }

    // The password is its bytes: never decoded, never replaced, never cut.
    void passwordBytes_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        // longest is 4096 'k' bytes, the largest length the rows expect to be accepted.
        const QByteArray longest(4096, 'k');
        QTest::newRow("not UTF-8 (Latin-1)") << QByteArray("p\xe4ss\n") << 3 << "not valid UTF-8";
        QTest::newRow("not UTF-8, other byte") << QByteArray("p\xf6ss\n") << 3 << "not valid UTF-8";
        QTest::newRow("a UTF-8 sequence cut short") << QByteArray("\xe7\xa7\n") << 3 << "not valid UTF-8";
        QTest::newRow("4097 bytes") << longest + "k\n" << 3 << "longer than 4096 bytes";
        QTest::newRow("4097 bytes, no line break") << longest + "k" << 3 << "longer than 4096 bytes";
        // The CR is followed by k, so it is not part of a line ending and counts as password
        // bytes. That makes the password longer than 4096.
        QTest::newRow("4097 bytes, last one a CR inside") << longest + "\rk\n" << 3 << "longer than 4096 bytes";
        QTest::newRow("4096 bytes") << longest + "\n" << 0 << "";
        QTest::newRow("4096 bytes, CR LF") << longest + "\r\n" << 0 << "";
        // The row expects trailing CRs with no LF to be dropped, leaving the 4096 k bytes.
        QTest::newRow("4096 bytes, CRs, no LF") << longest + "\r\r" << 0 << "";
        QTest::newRow("4096 bytes, nothing after") << longest << 0 << "";
    }
    void passwordBytes()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QTemporaryDir work;
        QVERIFY(test::writeFile(work.filePath("pw"), file));
        // Each row runs both commands, so encrypting and decrypting must apply the same rules to
        // the password file.
        for (const QString command : {"encrypt", "decrypt"}) {
            const QString out = work.filePath(command);
            const Run run = cli(command == u"encrypt"
                                    ? QStringList{"encrypt", "--password-file", work.filePath("pw"), "--strength", "interactive", p("plain"), out}
                                    : QStringList{"decrypt", "--password-file", work.filePath("pw"), p("enc"), out});
            // An accepted password here is the 4096 k bytes, which is not enc's password, so
            // decrypt must end with status 22 instead of 0.
            if (command == u"decrypt" && exitCode == 0) {
                QCOMPARE(run.exitCode, 22); // not the password of enc
                continue;
            }
            QCOMPARE(run.exitCode, exitCode);
            QVERIFY2(run.err.contains(message), qPrintable(run.err));
            // On refusal nothing may be written, so the work folder holds only pw.
            if (exitCode != 0)
                QCOMPARE(test::entriesOf(work.path()), QStringList{"pw"});
        }
        if (exitCode != 0)
            return;
        // The same bytes open it, whatever line break ends them.
        QVERIFY(test::writeFile(work.filePath("pw2"), QByteArray(4096, 'k') + "\r\n"));
        QCOMPARE(cli({"decrypt", "--password-file", work.filePath("pw2"), work.filePath("encrypt"), work.filePath("back")}).exitCode, 0);
        QCOMPARE(test::readFile(work.filePath("back")), plain_);
    }

    // An empty password opens the file for anyone: encrypt refuses it with
    // its own status unless asked for; every such file still opens.
    void emptyPassword_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("options");
        // severalFiles gives two INs and a folder as the last argument; otherwise one IN and one
        // OUT path are given.
        QTest::addColumn<bool>("severalFiles");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QString allow = QStringLiteral("--allow-empty-password");
        QTest::newRow("empty line") << QByteArray("\n") << QStringList{} << false << 16 << allow;
        QTest::newRow("empty file") << QByteArray() << QStringList{} << false << 16 << allow;
        QTest::newRow("CR LF only") << QByteArray("\r\n") << QStringList{} << false << 16 << allow;
        QTest::newRow("several files") << QByteArray("\n") << QStringList{} << true << 16 << allow;
        QTest::newRow("allowed") << QByteArray("\n") << QStringList{allow} << false << 0 << "创建加密文件";
        QTest::newRow("allowed, several files") << QByteArray() << QStringList{allow} << true << 0 << "成功加密 2/2";
        QTest::newRow("a space is a password") << QByteArray(" \n") << QStringList{} << false << 0 << "创建加密文件";
    }
    void emptyPassword()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, options);
        QFETCH(bool, severalFiles);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QTemporaryDir work;
        QVERIFY(test::writeFile(work.filePath("pw"), file));
        QVERIFY(QDir(work.path()).mkdir("out"));
        QVERIFY(test::writeFile(work.filePath("second"), "second"));
        // With several files the last argument is the out folder, and the test expects the file
        // for plain to appear there as plain.vdl.
        const QStringList outputs = severalFiles ? QStringList{p("plain"), work.filePath("second"), work.filePath("out")}
                                                 : QStringList{p("plain"), work.filePath("out/plain.vdl")};
        // The options, if any, come after --strength and before the files.
        const Run run = cli(QStringList{"encrypt", "--password-file", work.filePath("pw"), "--strength", "interactive"}
                            + options + outputs);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        if (exitCode != 0) {
            // When encrypt refuses an empty password, not even the first of several files may
            // appear in out.
            QCOMPARE(test::entriesOf(work.filePath("out")), QStringList{});
            return;
        }
        // Decrypting and verifying take the empty password as any other.
        QCOMPARE(cli({"verify", "--password-file", work.filePath("pw"), work.filePath("out/plain.vdl")}).exitCode, 0);
        QCOMPARE(cli({"decrypt", "--password-file", work.filePath("pw"), work.filePath("out/plain.vdl"),
                      work.filePath("back")}).exitCode, 0);
        QCOMPARE(test::readFile(work.filePath("back")), plain_);
    }

    // Any file that can be read holds a password, a pipe too (a shell's <(...)).
    void passwordFromAPipe()
    {
        QProcess process;
        // /dev/stdin is the process's standard input, which here is QProcess's write channel (a
        // pipe) instead of the null device.
        process.start(test::cliPath(), {"decrypt", "--password-file", "/dev/stdin", p("enc"), p("piped")});
        QVERIFY(process.waitForStarted());
        process.write("秘密 word\r\nnot read\n");
        // Closing the channel gives the command end of input after the two lines.
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(test::readFile(p("piped")), plain_);
        QFile::remove(p("piped"));
    }

    // The prompt on a real terminal: echo off while typing and back on
    // after, whatever happens; asked twice when encrypting.
    void terminalPrompt_data()
    {
        QTest::addColumn<QString>("command");
        // An empty list means no keys are typed; a SIGINT is sent at the first prompt instead.
        QTest::addColumn<QList<QByteArray>>("typed"); // one entry per prompt; empty: interrupted at the first
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("decrypt") << "decrypt" << QList<QByteArray>{"秘密 word\n"} << 0 << "创建解密文件";
        QTest::newRow("decrypt, wrong") << "decrypt" << QList<QByteArray>{"秘密 Word\n"} << 22 << "不正确的密码！";
        QTest::newRow("decrypt, not UTF-8") << "decrypt" << QList<QByteArray>{"p\xf6ss\n"} << 3 << "not valid UTF-8";
        // \x04 is the terminal's end-of-input key when typed at the start of a line.
        QTest::newRow("decrypt, end of input") << "decrypt" << QList<QByteArray>{"\x04"} << 3 << "no password entered";
        QTest::newRow("encrypt, the same twice") << "encrypt" << QList<QByteArray>{"tty 秘密\n", "tty 秘密\n"} << 0 << "创建加密文件";
        QTest::newRow("encrypt, empty twice") << "encrypt" << QList<QByteArray>{"\n", "\n"} << 16 << "--allow-empty-password";
        QTest::newRow("encrypt, two different") << "encrypt" << QList<QByteArray>{"tty 秘密\n", "tty 秘\n"} << 3 << "the two passwords differ";
        QTest::newRow("decrypt, Ctrl-C at the prompt") << "decrypt" << QList<QByteArray>{} << 130 << "";
    }
    void terminalPrompt()
    {
        QFETCH(QString, command);
        QFETCH(QList<QByteArray>, typed);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        // The Pty is const because every member used by the test is const.
        const Pty pty;
        if (!pty.isOpen())
            QSKIP("no pseudo-terminal here");
        // Echo must be on before the run, so that the check after the run proves it was restored
        // and not just never changed.
        QVERIFY(pty.echoes());
        QTemporaryDir work;
        const QString out = work.filePath("out");
        QProcess process;
        // attach must come before start, because it installs the child modifier that puts the
        // slave on standard input.
        pty.attach(process);
        process.start(test::cliPath(), command == u"encrypt"
                          ? QStringList{"encrypt", "--strength", "interactive", p("plain"), out}
                          : QStringList{"decrypt", p("enc"), out});
        QString err;
        QVERIFY2(waitForPrompt(process, pty, err, "Password: "), qPrintable(err));
        if (typed.isEmpty())
            QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
        for (qsizetype i = 0; i < typed.size(); ++i) {
            // Before each later entry, the test waits for the second prompt and for echo to be off
            // again.
            if (i > 0)
                QVERIFY2(waitForPrompt(process, pty, err, "Password (again): "), qPrintable(err));
            QVERIFY(pty.type(typed[i]));
        }
        QVERIFY(process.waitForFinished(60000));
        err += QString::fromUtf8(process.readAllStandardError());
        // Even for SIGINT the command must exit with a status, 130, instead of being killed by the
        // signal.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), exitCode);
        QVERIFY2(err.contains(message), qPrintable(err));
        // screen() drains everything the terminal side has shown so far. No non-blank entry typed
        // by the test may appear in it.
        const QByteArray screen = pty.screen();
        for (const QByteArray &entry : typed)
            if (!entry.trimmed().isEmpty())
                QVERIFY2(!screen.contains(entry.trimmed()), screen.constData()); // never echoed
        // Echo must be back on after success, failure and interruption alike.
        QVERIFY(pty.echoes());
        // OUT exists only when the run succeeded. Every failure leaves the work folder empty.
        QCOMPARE(test::entriesOf(work.path()), exitCode == 0 ? QStringList{"out"} : QStringList{});
        if (exitCode == 0 && command == u"encrypt") {
            // What was typed is what a password file holds: the same bytes.
            QVERIFY(test::writeFile(work.filePath("pw"), "tty 秘密\n"));
            // verify with a password file holding the typed bytes must succeed, so both sources
            // give the same password.
            QCOMPARE(cli({"verify", "--password-file", work.filePath("pw"), out}).exitCode, 0);
        }
    }
};

// No GUI application object is made for this test.
QTEST_GUILESS_MAIN(CliTest)
#include "cli_test.moc"
