// SPDX-License-Identifier: MIT
// Faults of the machine: a process killed mid-way, a full disk, and files
// that change while they are read. Each ends in an error (or in nothing, when
// killed), never in the success message, and leaves nothing half-written.
#include "encfile/decrypt_command.h"
#include "encfile/encrypt_command.h"
#include "files/system_calls.h"
#include "test_support.h"

#include <QDateTime>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <memory>
#include <tuple>
#include <utility>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vardelin;
using encfile::CommandStatus;

namespace {

const QString kTampered = QStringLiteral("文件已经被非法篡改！");

// Bytes the process has read so far (Linux).
// Every name in a folder, the hidden ones too.
QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The window's part of a restore: the folder to restore into.
class FolderHost : public test::FakeHost {
public:
    std::optional<QString> folderAnswer;
    std::optional<QString> askFolderDestination(const QString &) override { return folderAnswer; }
    bool destinationKnownBeforehand() const override { return true; }
};

// What Python's tarfile makes (pax): folder(name, mode) and file(name, data,
// mode), then the script's own lines.
const QString kTarPrelude = QStringLiteral(R"(import io, os, sys, tarfile
t = tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT)
def folder(name, mode=0o755):
    entry = tarfile.TarInfo(name)
    entry.type, entry.mode = tarfile.DIRTYPE, mode
    t.addfile(entry)
def file(name, data, mode=0o644):
    entry = tarfile.TarInfo(name)
    entry.size, entry.mode = len(data), mode
    t.addfile(entry, io.BytesIO(data))
)");

qint64 bytesRead(qint64 pid)
{
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

} // namespace

class FaultsTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString p(const QString &name) const { return dir_.filePath(name); }

    QProcess *startCli(const QStringList &args, QObject *owner)
    {
        auto *process = new QProcess(owner);
        process->setStandardInputFile(QProcess::nullDevice());
        process->start(qEnvironmentVariable("VARDELIN_CLI"), args);
        process->waitForStarted();
        return process;
    }

    // The command line to its end, under strace where options for it are
    // given (with the leak checker off: it cannot run under a tracer).
    std::unique_ptr<QProcess> runCli(const QStringList &strace, const QStringList &args)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        process->setProcessEnvironment(env);
        process->setStandardInputFile(QProcess::nullDevice());
        if (strace.isEmpty())
            process->start(qEnvironmentVariable("VARDELIN_CLI"), args);
        else
            process->start("strace", QStringList{"-f", "-qq"} + strace + QStringList{qEnvironmentVariable("VARDELIN_CLI")}
                                         + args);
        process->waitForFinished(120000);
        return process;
    }

    // The command line to its end, run by wrapper (prlimit, strace, setpriv).
    std::unique_ptr<QProcess> runUnder(const QStringList &wrapper, const QStringList &args)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ASAN_OPTIONS", "detect_leaks=0"); // no leak checker under a tracer
        process->setProcessEnvironment(env);
        process->setStandardInputFile(QProcess::nullDevice());
        process->start(wrapper.first(), wrapper.mid(1) + args);
        process->waitForFinished(180000);
        return process;
    }

    // NAME.tar.vdl in folder, from a tar that script makes (after kTarPrelude).
    QString sealTar(const QString &folder, const QString &script)
    {
        const QString tar = folder + QStringLiteral("/NAME.tar");
        QProcess python;
        python.start("python3", {"-c", kTarPrelude + script + "\nt.close()\n", tar});
        if (!python.waitForFinished(60000) || python.exitCode() != 0)
            return {};
        const QString sealed = tar + QStringLiteral(".vdl");
        if (runCli({}, {"encrypt", "--password-file", p("pw"), "--strength", "interactive", tar, sealed})->exitCode() != 0)
            return {};
        QFile::remove(tar);
        return sealed;
    }

    // "small", 300,000 random bytes, and "small.vdl", its encrypted file.
    bool sealSmall()
    {
        if (!test::writeFile(p("small"), test::randomBytes(300000, 3)))
            return false;
        const QStringList encrypt{"encrypt", "--password-file", p("pw"), "--strength", "interactive", "--force",
                                  p("small"), p("small.vdl")};
        return runCli({}, encrypt)->exitCode() == 0;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        QFile big(p("big"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        const QByteArray block = test::randomBytes(1 << 20);
        for (int i = 0; i < 256; ++i)
            big.write(block);
        big.close();
        QVERIFY(test::writeFile(p("pw"), "pw\n"));
        QProcess encrypt;
        encrypt.start(qEnvironmentVariable("VARDELIN_CLI"),
                      {"encrypt", "--password-file", p("pw"), "--strength", "interactive", p("big"), p("big.vdl")});
        QVERIFY(encrypt.waitForFinished(120000));
        QCOMPARE(encrypt.exitCode(), 0);
    }

    void killedMidwayLeavesTheDestinationAsItWas_data()
    {
        QTest::addColumn<bool>("encrypting");
        QTest::addColumn<bool>("existing");
        for (bool encrypting : {true, false})
            for (bool existing : {false, true})
                QTest::addRow("%s, %s", encrypting ? "encrypt" : "decrypt", existing ? "file there" : "no file")
                    << encrypting << existing;
    }
    void killedMidwayLeavesTheDestinationAsItWas()
    {
        QFETCH(bool, encrypting);
        QFETCH(bool, existing);
        QTemporaryDir out;
        const QString destination = out.filePath("dest");
        if (existing)
            QVERIFY(test::writeFile(destination, "what was there"));
        const QString source = encrypting ? p("big") : p("big.vdl");
        QStringList args{encrypting ? "encrypt" : "decrypt", "--password-file", p("pw"), "--force", source, destination};
        if (encrypting)
            args << "--strength" << "interactive";
        QProcess *process = startCli(args, this);
        // Kill once a quarter of the file has been read: both write as they go.
        const qint64 threshold = QFileInfo(source).size() / 4;
        while (process->state() == QProcess::Running && bytesRead(process->processId()) < threshold)
            QThread::usleep(200);
        QCOMPARE(process->state(), QProcess::Running);
        ::kill(pid_t(process->processId()), SIGKILL);
        QVERIFY(process->waitForFinished(20000));
        QCOMPARE(process->exitStatus(), QProcess::CrashExit);
        QCOMPARE(test::entriesOf(out.path()), existing ? QStringList{"dest"} : QStringList{});
        if (existing)
            QCOMPARE(test::readFile(destination), QByteArray("what was there"));
        delete process;
    }

    void fullDiskIsAnError_data()
    {
        QTest::addColumn<bool>("encrypting");
        QTest::newRow("encrypt") << true;
        QTest::newRow("decrypt") << false;
    }
    void fullDiskIsAnError()
    {
        QFETCH(bool, encrypting);
        QVERIFY(test::writeFile(p("five"), test::randomBytes(5 << 20)));
        QVERIFY(test::writeFile(p("five.vdl"), QByteArray()));
        QProcess make;
        make.start(qEnvironmentVariable("VARDELIN_CLI"),
                   {"encrypt", "--password-file", p("pw"), "--strength", "interactive", "--force", p("five"), p("five.vdl")});
        QVERIFY(make.waitForFinished(60000));
        QTemporaryDir out;
        QVERIFY(test::writeFile(out.filePath("dest"), "what was there"));
        QProcess process;
        // The child may write at most 1 MB, as on a disk that fills up.
        process.setChildProcessModifier([] {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{1000000, 1000000};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(qEnvironmentVariable("VARDELIN_CLI"),
                      QStringList{encrypting ? "encrypt" : "decrypt", "--password-file", p("pw"), "--force",
                                  encrypting ? p("five") : p("five.vdl"), out.filePath("dest")}
                          + (encrypting ? QStringList{"--strength", "interactive"} : QStringList{}));
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), encrypting ? 13 : 24);
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()).trimmed(),
                 encrypting ? QStringLiteral("创建加密文件失败！") : QStringLiteral("创建解密文件失败！"));
        QCOMPARE(test::entriesOf(out.path()), QStringList{"dest"});
        QCOMPARE(test::readFile(out.filePath("dest")), QByteArray("what was there"));
    }

    // The real program, with the kernel's answer changed by strace: a failed
    // flush is a failure, Ctrl-C during the final flush keeps nothing, and
    // signals once the file is being named change nothing.
    void flushFaultsOfTheRealProgram_data()
    {
        QTest::addColumn<QStringList>("inject");
        QTest::addColumn<bool>("encrypting");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<int>("exitCode"); // -1: the decrypt/encrypt write-failure status
        const QStringList afterTheName{"linkat:signal=SIGINT:when=2", "fsync:signal=SIGTERM"};
        for (const auto &[name, inject, exitCode] :
             {std::tuple{"fdatasync fails", QStringList{"fdatasync:error=EIO"}, -1},
              {"folder fsync fails", QStringList{"fsync:error=EIO"}, -1},
              {"Ctrl-C in the final flush", QStringList{"fdatasync:signal=SIGINT"}, 130},
              {"Ctrl-\\ in the final flush", QStringList{"fdatasync:signal=SIGQUIT"}, 130},
              {"Ctrl-C and SIGTERM while the file is named", afterTheName, 0},
              {"Ctrl-\\ while the file is named", QStringList{"linkat:signal=SIGQUIT:when=2"}, 0}})
            for (bool encrypting : {true, false})
                for (bool existing : {false, true})
                    QTest::addRow("%s, %s, %s", name, encrypting ? "encrypt" : "decrypt",
                                  existing ? "replacing" : "new")
                        << inject << encrypting << existing << exitCode;
    }
    void flushFaultsOfTheRealProgram()
    {
        QFETCH(QStringList, inject);
        QFETCH(bool, encrypting);
        QFETCH(bool, existing);
        QFETCH(int, exitCode);
        if (QStandardPaths::findExecutable("strace").isEmpty())
            QSKIP("strace is not installed");
        QVERIFY(sealSmall());

        QTemporaryDir out;
        if (existing)
            QVERIFY(test::writeFile(out.filePath("dest"), "what was there"));
        QStringList strace{"-o", "/dev/null"};
        for (const QString &spec : inject)
            strace << "-e" << "inject=" + spec;
        const auto process = runCli(strace, QStringList{encrypting ? "encrypt" : "decrypt", "--password-file", p("pw"), "--force",
                                                        encrypting ? p("small") : p("small.vdl"), out.filePath("dest")}
                                                + (encrypting ? QStringList{"--strength", "interactive"} : QStringList{}));
        QCOMPARE(process->state(), QProcess::NotRunning);
        QCOMPARE(process->exitCode(), exitCode >= 0 ? exitCode : encrypting ? 13 : 24);
        QCOMPARE(test::entriesOf(out.path()), existing || exitCode == 0 ? QStringList{"dest"} : QStringList{});
        if (exitCode == 0 && !encrypting)
            QCOMPARE(test::readFile(out.filePath("dest")), test::readFile(p("small")));
        else if (existing && exitCode != 0)
            QCOMPARE(test::readFile(out.filePath("dest")), QByteArray("what was there"));
    }

    // A folder, with one failed call of the real program: a read of a file's
    // data while encrypting, a write or a flush while restoring. Each is a
    // failure that leaves nothing beside OUT (neither OUT nor a temporary
    // file nor a staging folder), and the source as it was.
    void folderFaultsOfTheRealProgram_data()
    {
        QTest::addColumn<bool>("encrypting");
        QTest::addColumn<QString>("inject");
        // strace counts each thread's calls apart: the digest pass's thread
        // meets the fault first, while the private output is already open.
        QTest::newRow("encrypt, a read inside a file's data") << true << "read:error=EIO:when=2";
        QTest::newRow("restore, a write in the middle") << false << "pwrite64:error=ENOSPC:when=3";
        QTest::newRow("restore, the tree's flush") << false << "syncfs:error=EIO";
        QTest::newRow("restore, the flush after the publish") << false << "fsync:error=EIO";
    }
    void folderFaultsOfTheRealProgram()
    {
        QFETCH(bool, encrypting);
        QFETCH(QString, inject);
        if (QStandardPaths::findExecutable("strace").isEmpty())
            QSKIP("strace is not installed");
        QTemporaryDir work;
        const QString tree = work.filePath("tree"), data = tree + "/sub/data";
        QVERIFY(QDir().mkpath(tree + "/sub/empty"));
        QVERIFY(test::writeFile(tree + "/first", test::randomBytes(70000, 4)));
        QVERIFY(test::writeFile(data, test::randomBytes(3 << 20, 5))); // read in several calls
        QVERIFY(test::writeFile(tree + "/sub/last", test::randomBytes(90000, 6)));
        const QStringList sourceBefore = test::describeTree(tree);
        const QString sealed = work.filePath("tree.tar.vdl");
        const QStringList encrypt{"encrypt", "--password-file", p("pw"), "--strength", "interactive", tree, sealed};
        QTemporaryDir out;
        QStringList strace{"-o", "/dev/null"};
        QStringList args{"decrypt", "--password-file", p("pw"), sealed, out.filePath("tree")};
        if (encrypting) {
            args = encrypt;
            args.last() = out.filePath("tree.tar.vdl");
            strace << "-P" << data << "-e" << "trace=read";
        } else {
            QCOMPARE(runCli({}, encrypt)->exitCode(), 0);
        }
        strace << "-e" << "inject=" + inject;
        const auto process = runCli(strace, args);
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), encrypting ? 11 : 24);
        QCOMPARE(QString::fromUtf8(process->readAllStandardError()).trimmed(),
                 encrypting ? QStringLiteral("读取指定文件失败！\ntree/sub/data") : QStringLiteral("创建解密文件失败！"));
        QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList());
        QCOMPARE(test::describeTree(tree), sourceBefore);
    }

    // The staging folder is used only as made. In a folder others may
    // write, its name is given to a folder found there (the caller's own,
    // exchanged in) just after mkdirat: the restore fails and the folder is
    // left exactly as it was. A new folder in a setgid folder is 02700, and used.
    void stagingTakesOnlyTheFolderItMade_data()
    {
        QTest::addColumn<QString>("found"); // shell lines making ./found, or none
        QTest::addColumn<bool>("setgidParent");
        QTest::newRow("a found folder holding a file") << "mkdir -m 0700 found && echo precious >found/precious.txt"
                                                        << false;
        QTest::newRow("a found empty folder, 0750") << "mkdir -m 0750 found" << false;
        QTest::newRow("a found folder holding a folder") << "mkdir -m 0700 found found/inner" << false;
        QTest::newRow("made in a setgid folder: 02700") << QString() << true;
    }
    void stagingTakesOnlyTheFolderItMade()
    {
        QFETCH(QString, found);
        QFETCH(bool, setgidParent);
        QTemporaryDir work;
        const QString sealed = sealTar(work.path(), "folder('NAME')\nfile('NAME/a', b'restored')\n");
        QVERIFY(!sealed.isEmpty());
        QTemporaryDir out;
        if (setgidParent)
            QCOMPARE(::chmod(QFile::encodeName(out.path()).constData(), 02770), 0);
        QStringList foundBefore;
        if (!found.isEmpty()) {
            QCOMPARE(QProcess::execute("sh", {"-c", QStringLiteral("cd '%1' && %2").arg(work.path(), found)}), 0);
            foundBefore = test::describeTree(work.filePath("found"));
        }
        QString stagingName;
        mode_t made = 0;
        files::testing::setStepHook([&](files::testing::Step) {
            const QStringList staging = QDir(out.path()).entryList({".vardelin-*.d"}, QDir::Dirs | QDir::Hidden);
            if (staging.size() != 1 || !stagingName.isEmpty())
                return;
            stagingName = staging.first();
            const QByteArray path = QFile::encodeName(out.filePath(stagingName));
            if (found.isEmpty()) {
                struct stat st {};
                QCOMPARE(::stat(path.constData(), &st), 0);
                made = st.st_mode & 07777;
                return;
            }
            // The other user's exchange, done here so it comes just after mkdirat.
            QCOMPARE(::rename(path.constData(), QFile::encodeName(work.filePath("made")).constData()), 0);
            QCOMPARE(::rename(QFile::encodeName(work.filePath("found")).constData(), path.constData()), 0);
        });
        FolderHost host;
        host.fileName = sealed;
        host.passwordText = "pw";
        host.folderAnswer = out.filePath("NAME");
        const CommandStatus status = encfile::runDecrypt(host);
        files::testing::setStepHook({});
        QVERIFY(!stagingName.isEmpty());
        if (found.isEmpty()) {
            QCOMPARE(status, CommandStatus::Succeeded);
            QCOMPARE(made, mode_t(02700));
            QCOMPARE(test::readFile(out.filePath("NAME/a")), QByteArray("restored"));
            QCOMPARE(namesIn(out.path()), QStringList{"NAME"});
            return;
        }
        QCOMPARE(status, CommandStatus::DecryptedFileNotCreated);
        // Neither filled, nor given a mode, nor renamed, nor removed.
        QCOMPARE(namesIn(out.path()), QStringList{stagingName});
        QCOMPARE(test::describeTree(out.filePath(stagingName)), foundBefore);
        QCOMPARE(namesIn(work.filePath("made")), QStringList());
    }

    // A refused or failed restore leaves nothing, whatever it made: 1,500
    // nested folders (one descriptor each, were they held at once) under
    // the usual limit of 1,024, and folders the archive makes 0000, by a
    // user whom their mode binds (not root).
    void failedRestoreLeavesNothing_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("wrapper");
        QTest::addColumn<bool>("asUser");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("1,500 nested folders then a duplicate, 1,024 descriptors")
            << "folder('NAME')\nname = 'NAME'\nfor _ in range(1500):\n    name += '/d'\n    folder(name)\nfolder('NAME/d')\n"
            << QStringList{"prlimit", "--nofile=1024"} << false << 26;
        QTest::newRow("the user's own 0000 folders, the tree's flush fails")
            << "folder('NAME')\nfolder('NAME/locked', 0)\nfolder('NAME/locked/inner', 0)\n"
               "file('NAME/locked/inner/file', b'inside', 0)\nfile('NAME/after', b'after')\n"
            << QStringList{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=syncfs:error=EIO"} << true << 24;
    }
    void failedRestoreLeavesNothing()
    {
        QFETCH(QString, script);
        QFETCH(QStringList, wrapper);
        QFETCH(bool, asUser);
        QFETCH(int, exitCode);
        if (QStandardPaths::findExecutable(wrapper.first()).isEmpty())
            QSKIP("the wrapper is not installed");
        QTemporaryDir work;
        QVERIFY(QFile::copy(p("pw"), work.filePath("pw")));
        const QString sealed = sealTar(work.path(), script);
        QVERIFY(!sealed.isEmpty());
        QVERIFY(QDir().mkpath(work.filePath("out")));
        if (asUser && ::geteuid() == 0) {
            for (const QString &path : {work.path(), work.filePath("out")})
                QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0777), 0);
            for (const QString &path : {work.filePath("pw"), sealed})
                QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0644), 0);
            wrapper = QStringList{"setpriv", "--reuid=4251", "--regid=4251", "--clear-groups"} + wrapper;
        }
        const auto process =
            runUnder(wrapper, {qEnvironmentVariable("VARDELIN_CLI"), "decrypt", "--password-file", work.filePath("pw"),
                               sealed, work.filePath("out/NAME")});
        QCOMPARE(process->state(), QProcess::NotRunning);
        QVERIFY2(process->exitCode() == exitCode, process->readAllStandardError().constData());
        QCOMPARE(namesIn(work.filePath("out")), QStringList());
    }

    // Every signal that asks a program to end, in the middle of a restore
    // (the third write), in the command line and in the window: the work
    // stops and what it made is removed (status 130). Past the file size
    // limit, SIGXFSZ is ignored and the write fails as on a full disk.
    void signalsInTheMiddleOfARestore_data()
    {
        QTest::addColumn<QStringList>("wrapper");
        QTest::addColumn<bool>("window");
        QTest::addColumn<int>("exitCode");
        const std::pair<const char *, int> stops[] = {
            {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2},     {"SIGALRM", SIGALRM},     {"SIGVTALRM", SIGVTALRM},
            {"SIGPROF", SIGPROF}, {"SIGXCPU", SIGXCPU},     {"SIGIO", SIGIO},         {"SIGPWR", SIGPWR},
            {"SIGSTKFLT", SIGSTKFLT}, {"SIGRTMIN", SIGRTMIN}, {"SIGRTMAX", SIGRTMAX}, {"SIGHUP", SIGHUP},
            {"SIGTERM", SIGTERM}};
        for (bool window : {false, true}) {
            const char *where = window ? "window" : "command line";
            for (const auto &[name, number] : stops)
                if (window || (number != SIGHUP && number != SIGTERM)) // the command line had these already
                    QTest::addRow("%s, %s", name, where)
                        << QStringList{"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                       QStringLiteral("inject=pwrite64:signal=%1:when=3").arg(number)}
                        << window << 130;
            // The window shows its failure message and ends by itself.
            QTest::addRow("SIGXFSZ past the file size limit, %s", where)
                << QStringList{"prlimit", "--fsize=1000000"} << window << (window ? 0 : 24);
        }
    }
    void signalsInTheMiddleOfARestore()
    {
        QFETCH(QStringList, wrapper);
        QFETCH(bool, window);
        QFETCH(int, exitCode);
        if (QStandardPaths::findExecutable(wrapper.first()).isEmpty())
            QSKIP("the wrapper is not installed");
        static QString sealed;
        if (sealed.isEmpty())
            sealed = sealTar(dir_.path(), "folder('NAME')\nfolder('NAME/sub')\nfile('NAME/first', os.urandom(70000))\n"
                                          "file('NAME/sub/data', os.urandom(3 << 20))\nfile('NAME/last', os.urandom(90000))\n");
        QVERIFY(!sealed.isEmpty());
        QTemporaryDir out;
        const QStringList args = window
            ? QStringList{qEnvironmentVariable("VARDELIN_WINDOW_HELPER"), sealed, "pw", out.filePath("NAME")}
            : QStringList{qEnvironmentVariable("VARDELIN_CLI"), "decrypt", "--password-file", p("pw"), sealed,
                          out.filePath("NAME")};
        const auto process = runUnder(wrapper, args);
        QCOMPARE(process->state(), QProcess::NotRunning);
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QVERIFY2(process->exitCode() == exitCode, process->readAllStandardError().constData());
        QCOMPARE(namesIn(out.path()), QStringList());
    }

    // Killed at each step of a replace (at the call's entry): the new
    // plaintext left behind is 0600 and the caller's, never the mode of the
    // file it replaces, and the old file is whole, at OUT or under the name
    // the README gives.
    void killedWhileReplacing_data()
    {
        QTest::addColumn<QString>("inject");
        QTest::addColumn<bool>("workAtName");
        // The first linkat and unlinkat are the probe's.
        QTest::newRow("at the link to a temporary name") << "linkat:signal=KILL:when=2" << false;
        QTest::newRow("at the exchange") << "renameat2:signal=KILL" << false;
        QTest::newRow("at the old file's unlink") << "unlinkat:signal=KILL:when=2" << true;
    }
    void killedWhileReplacing()
    {
        QFETCH(QString, inject);
        QFETCH(bool, workAtName);
        if (QStandardPaths::findExecutable("strace").isEmpty())
            QSKIP("strace is not installed");
        QVERIFY(sealSmall());
        QTemporaryDir out;
        const QString dest = out.filePath("dest");
        QVERIFY(test::writeFile(dest, "what was there"));
        QVERIFY(QFile::setPermissions(dest, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                | QFileDevice::ReadOther));
        const auto process = runCli({"-o", "/dev/null", "-e", "inject=" + inject},
                                    {"decrypt", "--password-file", p("pw"), "--force", p("small.vdl"), dest});
        QCOMPARE(process->state(), QProcess::NotRunning);
        QVERIFY2(process->exitCode() != 0, "the command was not killed");

        const QByteArray plain = test::readFile(p("small"));
        QCOMPARE(test::readFile(dest), workAtName ? plain : QByteArray("what was there"));
        QStringList left = test::entriesOf(out.path());
        left.removeAll("dest");
        QCOMPARE(left.size(), inject.startsWith("linkat") ? 0 : 1);
        for (const QString &name : left) {
            QVERIFY(name.startsWith(".vardelin-") && name.endsWith(".tmp"));
            const QString path = out.filePath(name);
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
            if (workAtName) {
                QCOMPARE(test::readFile(path), QByteArray("what was there"));
                QCOMPARE(st.st_mode & 07777, mode_t(0644));
            } else {
                QCOMPARE(test::readFile(path), plain);
                QCOMPARE(st.st_mode & 07777, mode_t(0600));
                QCOMPARE(st.st_uid, ::geteuid());
            }
        }
    }

    // The last message goes to standard error once the work is done: a
    // reader that went away (a broken pipe) does not change the status.
    // A stop that comes while a file of a run is being given its name waits
    // for that name, and still ends the run: the file is kept whole, the
    // next one is never begun (status 130).
    void stopWhileAFileOfARunIsNamedEndsTheRun()
    {
        if (QStandardPaths::findExecutable("strace").isEmpty())
            QSKIP("strace is not installed");
        QTemporaryDir work;
        QVERIFY(test::writeFile(work.filePath("one.txt"), "the first file"));
        QVERIFY(test::writeFile(work.filePath("two.txt"), "the second file"));
        QVERIFY(QDir(work.path()).mkdir("out"));
        // The first linkat is the probe of how the folder names a file; the
        // second names the first file.
        const auto process = runUnder(
            {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=linkat:signal=SIGINT:when=2"},
            {qEnvironmentVariable("VARDELIN_CLI"), "encrypt", "--password-file", p("pw"), "--strength", "interactive",
             work.filePath("one.txt"), work.filePath("two.txt"), work.filePath("out")});
        QCOMPARE(process->state(), QProcess::NotRunning);
        QVERIFY2(process->exitCode() == 130, process->readAllStandardError().constData());
        QCOMPARE(namesIn(work.filePath("out")), QStringList{"one.txt.vdl"});
        QProcess decrypt;
        decrypt.start(qEnvironmentVariable("VARDELIN_CLI"), {"decrypt", "--password-file", p("pw"),
                                                             work.filePath("out/one.txt.vdl"), work.filePath("back")});
        QVERIFY(decrypt.waitForFinished(60000));
        QCOMPARE(decrypt.exitCode(), 0);
        QCOMPARE(test::readFile(work.filePath("back")), QByteArray("the first file"));
    }

    void brokenPipeOnStandardErrorKeepsTheStatus()
    {
        QTemporaryDir out;
        QProcess process;
        // The reader of the pipe ends at once; the status is written elsewhere.
        process.start("bash", {"-c", R"(("$@" 2>&1 >/dev/null; echo $? >&3) 3>"$0" | true)",
                               out.filePath("status"), qEnvironmentVariable("VARDELIN_CLI"), "decrypt",
                               "--password-file", p("pw"), p("big.vdl"), out.filePath("dest")});
        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(test::readFile(out.filePath("status")).trimmed(), QByteArray("0"));
        QCOMPARE(QFileInfo(out.filePath("dest")).size(), QFileInfo(p("big")).size());
    }

    void plainFileChangingWhileReadIsAnError_data()
    {
        QTest::addColumn<bool>("shrinks");
        QTest::newRow("shrinks") << true;
        QTest::newRow("rewritten in place") << false;
    }
    void plainFileChangingWhileReadIsAnError()
    {
        QFETCH(bool, shrinks);
        QVERIFY(test::writeFile(p("moving"), test::randomBytes(3 << 20)));
        QFile plain(p("moving"));
        QVERIFY(plain.open(QIODevice::ReadWrite));
        QVERIFY(plain.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        QTemporaryDir out;
        test::FakeHost host;
        host.fileName = p("moving");
        host.passwordText = "pw";
        host.saveAnswer = out.filePath("dest");
        bool changed = false;
        host.cancelWhen = [&](qint64 done, qint64) {
            if (done > 0 && !changed) {
                changed = true;
                if (shrinks)
                    plain.resize(1 << 20);
                else
                    plain.write("changed"); // at the start, already read
                plain.flush();
            }
            return false;
        };
        QCOMPARE(encfile::runEncrypt(host, test::kCheap), CommandStatus::PlainFileUnreadable);
        QVERIFY(changed);
        QCOMPARE(host.messages.size(), 1);
        QCOMPARE(host.messages[0].text, QStringLiteral("读取指定文件失败！"));
        QCOMPARE(test::entriesOf(out.path()), QStringList{});
    }

    // Sealing re-reads what the MD5 pass read while the key was derived: a
    // block changed in between, even with its time kept, is caught.
    void plainFileChangedBeforeSealingIsAnError()
    {
        QVERIFY(test::writeFile(p("readahead"), test::randomBytes(8 << 20, 5)));
        QFile plain(p("readahead"));
        QVERIFY(plain.open(QIODevice::ReadWrite));
        const QDateTime modified = QFileInfo(plain).lastModified();
        QTemporaryDir out;
        test::FakeHost host;
        host.fileName = p("readahead");
        host.passwordText = "pw";
        host.saveAnswer = out.filePath("dest");
        bool changed = false;
        host.cancelWhen = [&](qint64 done, qint64) {
            // Still digesting: the key is being derived, block 0 was read ahead.
            if (host.lastPhase == encfile::ProgressPhase::Digesting && done >= (2 << 20) && !changed) {
                changed = true;
                plain.seek(10);
                plain.write("changed");
                plain.flush();
                plain.setFileTime(modified, QFileDevice::FileModificationTime);
            }
            return false;
        };
        QCOMPARE(encfile::runEncrypt(host, stream::KdfCost::moderate()), CommandStatus::PlainFileUnreadable);
        QVERIFY(changed);
        QCOMPARE(host.messages.size(), 1);
        QCOMPARE(host.messages[0].text, QStringLiteral("读取指定文件失败！"));
        QCOMPARE(test::entriesOf(out.path()), QStringList{});
    }

    void encryptedFileChangingWhileReadIsAnError_data()
    {
        QTest::addColumn<int>("change");
        QTest::newRow("cut between the passes") << 0;
        QTest::newRow("replaced between the passes") << 1;
        QTest::newRow("cut while written out") << 2;
    }
    void encryptedFileChangingWhileReadIsAnError()
    {
        QFETCH(int, change);
        const QByteArray plain = test::randomBytes(3 << 20);
        QVERIFY(test::writeFile(p("mplain"), plain));
        test::FakeHost maker;
        maker.fileName = p("mplain");
        maker.passwordText = "pw";
        maker.saveAnswer = p("menc");
        QFile::remove(p("menc"));
        QCOMPARE(encfile::runEncrypt(maker, test::kCheap), CommandStatus::Succeeded);
        const QByteArray encrypted = test::readFile(p("menc"));
        maker.saveAnswer = p("menc2"); // the same plain file, encrypted again: another salt
        QFile::remove(p("menc2"));
        QCOMPARE(encfile::runEncrypt(maker, test::kCheap), CommandStatus::Succeeded);

        QTemporaryDir out;
        QVERIFY(test::writeFile(out.filePath("dest"), "what was there"));
        test::FakeHost host;
        host.fileName = p("menc");
        host.passwordText = "pw";
        host.saveAnswer = out.filePath("dest");
        host.onSaveDialog = [&] {
            if (change == 0)
                test::writeFile(p("menc"), encrypted.left(encrypted.size() / 2));
            if (change == 1)
                test::writeFile(p("menc"), test::readFile(p("menc2")));
        };
        host.cancelWhen = [&](qint64 done, qint64) {
            if (change == 2 && host.saveDialogsShown > 0 && done > 0)
                QFile::resize(p("menc"), encrypted.size() / 2);
            return false;
        };
        QCOMPARE(encfile::runDecrypt(host), CommandStatus::Tampered);
        QCOMPARE(host.messages.size(), 1);
        QCOMPARE(host.messages[0].text, kTampered);
        QCOMPARE(test::entriesOf(out.path()), QStringList{"dest"});
        QCOMPARE(test::readFile(out.filePath("dest")), QByteArray("what was there"));
    }
};

QTEST_GUILESS_MAIN(FaultsTest)
#include "faults_test.moc"
