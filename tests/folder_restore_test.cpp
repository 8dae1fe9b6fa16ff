// SPDX-License-Identifier: MIT
// Restoring a folder from NAME.tar.vdl: round trips of trees made with GNU
// tar, in one pass (the command line) and after a check (the window); every
// fault of the file system through the seam, cancel at each step, an
// existing destination, and another user swapping the staging folder or the
// destination's folder for a link. Each failure leaves nothing.
#include "encfile/decrypt_command.h"
#include "encfile/encrypt_command.h"
#include "files/system_calls.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vardelin;
using encfile::CommandStatus;
using files::Call;
using files::testing::Fault;
using files::testing::Step;

Q_DECLARE_METATYPE(files::Call)
Q_DECLARE_METATYPE(files::testing::Step)

namespace {

// The window's part, or with onePass the command line's: the destination known beforehand.
class FolderHost : public test::FakeHost {
public:
    bool onePass = false;
    bool asArchive = false;
    std::optional<QString> folderAnswer;
    QString suggested;
    QString brokenRule;
    std::optional<QString> askFolderDestination(const QString &suggestion) override
    {
        suggested = suggestion;
        return folderAnswer;
    }
    bool destinationKnownBeforehand() const override { return onePass; }
    bool archiveAsFile() const override { return asArchive; }
    void folderRuleBroken(const QString &rule, const QString &) override { brokenRule = rule; }
};

QByteArray bytesOf(const QString &path) { return QFile::encodeName(path); }

void setTime(const QString &path, qint64 seconds, long nanoseconds)
{
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    QCOMPARE(::utimensat(AT_FDCWD, bytesOf(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Names below a folder, the hidden ones too.
QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class FolderRestoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString p(const QString &name) const { return dir_.filePath(name); }
    QString sealed_; // a tree of each kind of entry, as NAME.tar.vdl

    // src/NAME archived by GNU tar (pax) and encrypted as a file.
    QString seal(const QString &source, const QString &name)
    {
        const QString tar = p(name + QStringLiteral(".tar"));
        QProcess tarProcess;
        tarProcess.start(QStringLiteral("tar"), {"--format=pax", "-C", source, "-cf", tar, "NAME"});
        if (!tarProcess.waitForFinished(60000) || tarProcess.exitCode() != 0)
            return {};
        test::FakeHost host;
        host.fileName = tar;
        host.passwordText = QStringLiteral("pw");
        host.saveAnswer = tar + QStringLiteral(".vdl");
        if (encfile::runEncrypt(host, test::kCheap) != CommandStatus::Succeeded)
            return {};
        QFile::remove(tar);
        return *host.saveAnswer;
    }

    CommandStatus restore(const QString &sealed, const QString &destination, bool onePass, FolderHost &host)
    {
        host.fileName = sealed;
        host.passwordText = QStringLiteral("pw");
        host.folderAnswer = destination;
        host.onePass = onePass;
        return encfile::runDecrypt(host);
    }

    QString makeTree(const QString &root)
    {
        const QString top = root + QStringLiteral("/NAME");
        QDir().mkpath(top + QStringLiteral("/空 文件夹"));
        QDir().mkpath(top + QStringLiteral("/sub dir/more"));
        test::writeFile(top + QStringLiteral("/文件 一.txt"), "你好\n");
        test::writeFile(top + QStringLiteral("/empty"), {});
        test::writeFile(top + QStringLiteral("/sub dir/more/chunks.bin"), test::randomBytes(3 * 1024 * 1024 + 17));
        test::writeFile(top + QStringLiteral("/") + QString(120, u'n'), "long name");
        QFile::link(QStringLiteral("文件 一.txt"), top + QStringLiteral("/link"));
        QFile::link(QStringLiteral("/etc"), top + QStringLiteral("/outside"));
        ::chmod(bytesOf(top + QStringLiteral("/empty")).constData(), 0640);
        ::chmod(bytesOf(top + QStringLiteral("/sub dir")).constData(), 0750);
        ::chmod(bytesOf(top + QStringLiteral("/sub dir/more/chunks.bin")).constData(), 0400);
        QString deep = top;
        for (int depth = 0; depth < 50; ++depth)
            deep += QStringLiteral("/d");
        QDir().mkpath(deep);
        test::writeFile(deep + QStringLiteral("/bottom"), "deep");
        // Times to the nanosecond, folders after their entries.
        QDirIterator it(top, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QStringList paths;
        while (it.hasNext())
            paths << it.next();
        std::sort(paths.begin(), paths.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
        paths << top;
        qint64 second = 1600000000;
        for (const QString &path : paths)
            setTime(path, second++, 123456789);
        return top;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        QVERIFY(QDir().mkpath(p("src")));
        makeTree(p("src"));
        sealed_ = seal(p("src"), QStringLiteral("tree"));
        QVERIFY(!sealed_.isEmpty());
    }

    void cleanup()
    {
        files::testing::setFaults({});
        files::testing::setStepHook({});
    }

    void roundTrip_data()
    {
        QTest::addColumn<bool>("onePass");
        QTest::newRow("one pass (command line)") << true;
        QTest::newRow("after a check (window)") << false;
    }
    void roundTrip()
    {
        QFETCH(bool, onePass);
        const QString out = p(QStringLiteral("restored %1").arg(onePass));
        FolderHost host;
        QCOMPARE(restore(sealed_, out, onePass, host), CommandStatus::Succeeded);
        QCOMPARE(host.suggested, p("tree"));
        QCOMPARE(test::describeTree(out), test::describeTree(p("src/NAME")));
        QCOMPARE(QFileInfo(out).lastModified(), QFileInfo(p("src/NAME")).lastModified());
        QProcess diff;
        diff.start(QStringLiteral("diff"), {"-r", "--no-dereference", p("src/NAME"), out});
        QVERIFY(diff.waitForFinished());
        QCOMPARE(diff.exitCode(), 0);
        QCOMPARE(host.messages.last().text, QStringLiteral("恢复文件夹“%1”成功！").arg(out));
        QCOMPARE(namesIn(dir_.path()).filter(QStringLiteral(".vardelin-")), QStringList());
        QVERIFY(QProcess::execute(QStringLiteral("rm"), {"-rf", out}) == 0);
    }

    // Only what ends in .tar.vdl and starts with a folder is a folder; --archive gives the .tar.
    void archiveAsFile()
    {
        FolderHost host;
        host.asArchive = true;
        host.saveAnswer = p("as-archive.tar");
        QCOMPARE(restore(sealed_, p("unused"), true, host), CommandStatus::Succeeded);
        QProcess list;
        list.start(QStringLiteral("tar"), {"-tf", p("as-archive.tar")});
        QVERIFY(list.waitForFinished());
        QVERIFY(list.readAllStandardOutput().startsWith("NAME/"));
        QVERIFY(!QFileInfo::exists(p("unused")));
    }

    void existingDestinationIsNeverReplaced_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("force");
        for (bool folder : {true, false})
            for (bool force : {false, true})
                QTest::addRow("%s%s", folder ? "an empty folder" : "a file", force ? ", --force" : "") << folder << force;
    }
    void existingDestinationIsNeverReplaced()
    {
        QFETCH(bool, folder);
        QFETCH(bool, force);
        const QString out = p("existing");
        QVERIFY(folder ? QDir().mkpath(out) : test::writeFile(out, "mine"));
        struct ForcedHost : FolderHost {
            bool force = false;
            bool mayReplaceAnyFile() const override { return force; }
        } host;
        host.force = force;
        QCOMPARE(restore(sealed_, out, true, host), CommandStatus::DestinationAppeared);
        // Named, and said to be a folder's name.
        QCOMPARE(host.messages.last().text, QStringLiteral("文件夹“") + out + QStringLiteral("”已存在，请换一个名称！"));
        QCOMPARE(folder ? namesIn(out) : QStringList{QString::fromUtf8(test::readFile(out))},
                 folder ? QStringList() : QStringList{QStringLiteral("mine")});
        QCOMPARE(namesIn(dir_.path()).filter(QStringLiteral(".vardelin-")), QStringList());
        QVERIFY(QProcess::execute(QStringLiteral("rm"), {"-rf", out}) == 0);
    }

    // Every file-system call of the restore fails once: a write failure, and nothing left.
    void faultLeavesNothing_data()
    {
        QTest::addColumn<bool>("onePass");
        QTest::addColumn<Call>("call");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("skip");
        const struct {
            const char *name;
            Call call;
            int error;
            int skip;
        } faults[] = {
            {"staging folder not made", Call::MakeFolder, EACCES, 0},
            {"a folder not made", Call::MakeFolder, ENOSPC, 3},
            {"a file not created", Call::OpenNamed, ENOSPC, 2},
            {"full disk", Call::Write, ENOSPC, 1},
            {"a folder not opened", Call::OpenFolder, EIO, 3},
            {"a mode not set", Call::Chmod, EIO, 2},
            {"a time not set", Call::SetTimes, EIO, 4},
            {"a file not closed", Call::Close, EIO, 1},
            {"a link not made", Call::MakeLink, EIO, 1},
            {"flush fails", Call::FolderSync, EIO, 0},
            {"publish fails", Call::RenameNoReplace, EIO, 0},
            {"folder flush after publish fails", Call::FolderSync, EIO, 1},
        };
        for (bool onePass : {true, false})
            for (const auto &f : faults)
                QTest::addRow("%s, %s", f.name, onePass ? "one pass" : "after a check")
                    << onePass << f.call << f.error << f.skip;
    }
    void faultLeavesNothing()
    {
        QFETCH(bool, onePass);
        QFETCH(Call, call);
        QFETCH(int, error);
        QFETCH(int, skip);
        const QStringList before = namesIn(dir_.path());
        files::testing::setFaults({{call, error, skip}});
        FolderHost host;
        const CommandStatus status = restore(sealed_, p("faulted"), onePass, host);
        const int applied = files::testing::faultsApplied();
        files::testing::setFaults({});
        QCOMPARE(applied, 1);
        QCOMPARE(status, CommandStatus::DecryptedFileNotCreated);
        QCOMPARE(host.messages.last().text, QStringLiteral("创建解密文件失败！"));
        QCOMPARE(namesIn(dir_.path()), before);
    }

    // The folder cannot be flushed under its name, nor taken back: it stays
    // whole where it is, and the failure is still reported.
    void undoThatFailsKeepsTheWholeFolder()
    {
        files::testing::setFaults({{Call::FolderSync, EIO, 1}, {Call::RenameNoReplace, EIO, 1}});
        FolderHost host;
        const QString out = p("undo-failed");
        QCOMPARE(restore(sealed_, out, true, host), CommandStatus::DecryptedFileNotCreated);
        QCOMPARE(files::testing::faultsApplied(), 2);
        QCOMPARE(test::describeTree(out), test::describeTree(p("src/NAME")));
        QCOMPARE(namesIn(dir_.path()).filter(QStringLiteral(".vardelin-")), QStringList());
        QVERIFY(QProcess::execute(QStringLiteral("rm"), {"-rf", out}) == 0);
    }

    // Cancel while the key is derived, while the tree is written, and at the last moment.
    void cancelLeavesNothing_data()
    {
        QTest::addColumn<bool>("onePass");
        QTest::addColumn<int>("when"); // 0: deriving the key, 1: half-way, 2: all written
        for (bool onePass : {true, false})
            for (int when : {0, 1, 2})
                QTest::addRow("%s, %s", onePass ? "one pass" : "after a check",
                              when == 0 ? "deriving the key" : when == 1 ? "half-way" : "before publishing")
                    << onePass << when;
    }
    void cancelLeavesNothing()
    {
        QFETCH(bool, onePass);
        QFETCH(int, when);
        const QStringList before = namesIn(dir_.path());
        FolderHost host;
        int endsSeen = 0; // the pass's last report, then the question just before publishing
        host.cancelWhen = [&](qint64 done, qint64 total) {
            const bool writing = host.lastPhase == encfile::ProgressPhase::Writing;
            switch (when) {
            case 0:
                return total < 0;
            case 1:
                return writing && done > 0 && done < total;
            default:
                return writing && done == total && ++endsSeen == 2;
            }
        };
        QCOMPARE(restore(sealed_, p("cancelled"), onePass, host), CommandStatus::Cancelled);
        QVERIFY(host.messages.isEmpty());
        QCOMPARE(namesIn(dir_.path()), before);
    }

    // Another user, in a folder shared without the sticky bit, swaps the
    // staging folder or the destination's folder for a link mid-restore:
    // nothing is written through it, and no plaintext is left for them.
    void racingUserSwapsAFolderForALink_data()
    {
        QTest::addColumn<Step>("step");
        QTest::addColumn<bool>("parent");
        QTest::newRow("staging folder, once made") << Step::StagingMade << false;
        QTest::newRow("staging folder, before publishing") << Step::BeforePublish << false;
        QTest::newRow("destination's folder, before publishing") << Step::BeforePublish << true;
    }
    void racingUserSwapsAFolderForALink()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to act as another user (setpriv)");
        QFETCH(Step, step);
        QFETCH(bool, parent);
        QTemporaryDir shared;
        QVERIFY(::chmod(bytesOf(shared.path()).constData(), 0777) == 0); // world-writable, not sticky
        const QString victim = shared.filePath("victim");
        const QString into = shared.filePath("into");
        QVERIFY(QDir().mkpath(victim) && QDir().mkpath(into));
        QVERIFY(::chmod(bytesOf(victim).constData(), 0777) == 0 && ::chmod(bytesOf(into).constData(), 0777) == 0);
        // What the other user (uid 54321) runs at that moment, in the shared folder.
        const QString swap = parent
            ? QStringLiteral("mv into moved && ln -s victim into")
            : QStringLiteral("cd into && for s in .vardelin-*.d; do mv \"$s\" moved && ln -s ../victim \"$s\"; done");
        bool swapped = false;
        files::testing::setStepHook([&](Step at) {
            if (at != step || swapped)
                return;
            swapped = QProcess::execute(QStringLiteral("setpriv"),
                                        {"--reuid=54321", "--regid=54321", "--clear-groups", "sh", "-c",
                                         QStringLiteral("cd '%1' && %2").arg(shared.path(), swap)})
                == 0;
        });
        FolderHost host;
        const CommandStatus status = restore(sealed_, into + QStringLiteral("/NAME"), true, host);
        files::testing::setStepHook({});
        QVERIFY(swapped);
        QCOMPARE(namesIn(victim), QStringList()); // never written through the link
        if (parent) {
            // The folder the user chose is the one restored into, wherever it was moved.
            QCOMPARE(status, CommandStatus::Succeeded);
            QCOMPARE(test::describeTree(shared.filePath("moved/NAME")), test::describeTree(p("src/NAME")));
        } else {
            QCOMPARE(status, CommandStatus::DecryptedFileNotCreated);
            // The real staging folder, moved away by the other user: emptied, and still private.
            const QString moved = shared.filePath("into/moved");
            QCOMPARE(namesIn(moved), QStringList());
            QCOMPARE(QFileInfo(moved).ownerId(), 0u);
            QCOMPARE(QFileInfo(moved).permissions() & (QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup), QFile::Permissions());
        }
    }
};

QTEST_GUILESS_MAIN(FolderRestoreTest)
#include "folder_restore_test.moc"
