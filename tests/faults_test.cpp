// SPDX-License-Identifier: MIT
// Faults of the machine: a process killed mid-way, a full disk, and files
// that change while they are read. Each ends in an error (or in nothing, when
// killed), never in the success message, and leaves nothing half-written.
#include "encfile/decrypt_command.h"
#include "encfile/encrypt_command.h"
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vardelin;
using encfile::CommandStatus;

namespace {

const QString kTampered = QStringLiteral("文件已经被非法篡改！");

// Bytes the process has read so far (Linux).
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
