// SPDX-License-Identifier: MIT
// Encrypting a folder: the payload is a tar that GNU tar extracts to the
// same tree (modes and nanosecond times included), entries that cannot be
// stored are listed before any work, and a folder that changes during the
// work fails with nothing left.
#include "archive/folder_tar_stream.h"
#include "cli_support.h"
#include "encfile/encrypt_command.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace vardelin;
using encfile::CommandStatus;

namespace {

using Fixture = std::function<void(const QString &root)>;

QByteArray local(const QString &path) { return QFile::encodeName(path); }

void setTime(const QString &path, qint64 seconds, long nanoseconds)
{
    const timespec times[2] = {{time_t(seconds), nanoseconds}, {time_t(seconds), nanoseconds}};
    QVERIFY(::utimensat(AT_FDCWD, local(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

// The two names swap what they hold, in one step, as an attacker racing the
// command would do it.
void exchange(const QString &a, const QString &b)
{
    QVERIFY(::renameat2(AT_FDCWD, local(a).constData(), AT_FDCWD, local(b).constData(), RENAME_EXCHANGE) == 0);
}

void makeFile(const QString &path, const QByteArray &bytes, mode_t mode = 0644)
{
    QVERIFY(test::writeFile(path, bytes));
    QVERIFY(::chmod(local(path).constData(), mode) == 0);
}

// Every entry under root, one a line: type, mode bits kept, mtime to the
// nanosecond, contents' digest, link target.
QStringList snapshot(const QString &root)
{
    QStringList lines;
    const std::function<void(const QString &, const QString &)> walk = [&](const QString &dir, const QString &rel) {
        const QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                      QDir::Name);
        for (const QString &name : names) {
            const QString path = dir + u'/' + name;
            struct stat s {};
            if (::lstat(local(path).constData(), &s) != 0) {
                lines << rel + name + QStringLiteral(" lstat failed");
                continue;
            }
            QString line = rel + name + QStringLiteral(" mode=%1").arg(s.st_mode & 0170777, 0, 8);
            if (S_ISLNK(s.st_mode)) {
                char target[4096];
                const ssize_t n = ::readlink(local(path).constData(), target, sizeof target);
                line += QStringLiteral(" -> ") + QString::fromUtf8(target, int(n));
            } else {
                line += QStringLiteral(" mtime=%1.%2").arg(s.st_mtim.tv_sec).arg(s.st_mtim.tv_nsec, 9, 10, QChar(u'0'));
            }
            if (S_ISREG(s.st_mode))
                line += QStringLiteral(" md5=")
                    + QString::fromLatin1(QCryptographicHash::hash(test::readFile(path), QCryptographicHash::Md5).toHex());
            lines << line;
            if (S_ISDIR(s.st_mode))
                walk(path, rel + name + u'/');
        }
    };
    walk(root, {});
    return lines;
}

struct Run {
    int exitCode = -1;
    QString err;
};

Run run(const QString &program, const QStringList &args, const QString &workDir = {},
        const QStringList &environment = {})
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &pair : environment)
        env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    process.setProcessEnvironment(env);
    process.start(program, args);
    Run result;
    if (process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// What tar's listing says of each entry: type, mode, owner, time, name.
QStringList tarListing(const QString &tar)
{
    QProcess process;
    process.start(QStringLiteral("tar"), {"--full-time", "--numeric-owner", "-tvf", tar});
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// Keeps the bits the archive keeps: setuid, setgid and sticky go.
void chmodAll(const QString &path, mode_t mode) { QVERIFY(::chmod(local(path).constData(), mode) == 0); }

} // namespace

class FolderEncryptTest : public QObject {
    Q_OBJECT

    QTemporaryDir work_;
    QString pw_;

    QString p(const QString &name) const { return work_.filePath(name); }

    Run encrypt(const QString &folder, const QString &out, const QStringList &extra = {},
                const QStringList &environment = {})
    {
        return run(test::cliPath(),
                   QStringList{"encrypt", "--password-file", pw_, "--strength", "interactive"} + extra + QStringList{folder, out},
                   {}, environment);
    }

    // The payload as a .tar, through today's decrypt of a single file.
    void decryptToTar(const QString &encrypted, const QString &tar)
    {
        const Run decrypted = run(test::cliPath(), {"decrypt", "--password-file", pw_, encrypted, tar});
        QVERIFY2(decrypted.exitCode == 0, qPrintable(decrypted.err));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work_.isValid());
        QVERIFY(::chmod(local(work_.path()).constData(), 0755) == 0); // the password file, for another user
        pw_ = p("pw");
        QVERIFY(test::writeFile(pw_, "folder password\n"));
        QVERIFY(::chmod(local(pw_).constData(), 0644) == 0);
    }

    void gnuTarExtractsTheSameTree_data()
    {
        QTest::addColumn<Fixture>("fixture");
        QTest::newRow("Chinese names, spaces, empty folders and files") << Fixture([](const QString &r) {
            QVERIFY(QDir(r).mkpath(QStringLiteral("报税 2025/空 文件夹")));
            QVERIFY(QDir(r).mkpath(QStringLiteral("empty")));
            makeFile(r + QStringLiteral("/报税 2025/收据 一.txt"), "收据\n", 0600);
            makeFile(r + QStringLiteral("/empty file"), {}, 0444);
            makeFile(r + QStringLiteral("/file..txt"), "dots", 0755);
            setTime(r + QStringLiteral("/报税 2025/收据 一.txt"), 1577934245, 123456789);
            setTime(r + QStringLiteral("/empty file"), 0, 1);
            setTime(r + QStringLiteral("/报税 2025/空 文件夹"), 1500000000, 999999999);
            chmodAll(r + QStringLiteral("/empty"), 0700);
        });
        QTest::newRow("names longer than 100 bytes, a depth of 50") << Fixture([](const QString &r) {
            QString deep = r;
            for (int level = 1; level <= 50; ++level)
                deep += QStringLiteral("/d%1").arg(level);
            QVERIFY(QDir().mkpath(deep));
            makeFile(deep + QStringLiteral("/bottom"), "at depth 50");
            makeFile(r + u'/' + QString(200, u'n'), "long");
            makeFile(r + u'/' + QString(80, QChar(0x6587)), "240 bytes of UTF-8");
        });
        QTest::newRow("links kept as links, modes without setuid, hard links as files") << Fixture([](const QString &r) {
            makeFile(r + QStringLiteral("/tool"), "#!/bin/sh\n", 04755);
            QVERIFY(QDir(r).mkpath(QStringLiteral("shared")));
            chmodAll(r + QStringLiteral("/shared"), 01777);
            QVERIFY(::symlink("tool", local(r + QStringLiteral("/to tool")).constData()) == 0);
            QVERIFY(::symlink("/etc/passwd", local(r + QStringLiteral("/absolute")).constData()) == 0);
            QVERIFY(::symlink("missing", local(r + QStringLiteral("/dangling")).constData()) == 0);
            QVERIFY(::symlink("shared", local(r + QStringLiteral("/to folder")).constData()) == 0);
            makeFile(r + QStringLiteral("/one name"), "same inode", 0640);
            QVERIFY(::link(local(r + QStringLiteral("/one name")).constData(),
                           local(r + QStringLiteral("/other name")).constData()) == 0);
        });
        QTest::newRow("files across chunk and block boundaries, read twice") << Fixture([](const QString &r) {
            const qint64 sizes[] = {1, 511, 512, 513, 65535, 65536, 65537, 1048576 + 7, 8 * 1048576 + 3};
            int seed = 1;
            for (const qint64 size : sizes)
                makeFile(r + QStringLiteral("/f%1").arg(size), test::randomBytes(size, quint32(seed++)));
        });
    }
    void gnuTarExtractsTheSameTree()
    {
        QFETCH(Fixture, fixture);
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("我的 文件夹"));
        QVERIFY(QDir().mkpath(root));
        fixture(root);
        if (QTest::currentTestFailed())
            return;
        setTime(root, 1700000000, 5);
        const QStringList before = snapshot(root);

        const Run encrypted = encrypt(root, dir.filePath("folder.vdl"), {}, {"LC_ALL=C"});
        QVERIFY2(encrypted.exitCode == 0, qPrintable(encrypted.err));
        decryptToTar(dir.filePath("folder.vdl"), dir.filePath("folder.tar"));
        QVERIFY(QDir().mkpath(dir.filePath("out")));
        const Run extracted = run(QStringLiteral("tar"), {"-xf", dir.filePath("folder.tar"), "-C", dir.filePath("out")});
        QCOMPARE(extracted.exitCode, 0);
        QCOMPARE(extracted.err, QString()); // no hdrcharset=BINARY or other warning

        QStringList expected = before;
        for (QString &line : expected) // setuid, setgid and sticky are not kept
            line.replace(QStringLiteral("mode=104755"), QStringLiteral("mode=100755"))
                .replace(QStringLiteral("mode=41777"), QStringLiteral("mode=40777"));
        QCOMPARE(snapshot(dir.filePath(QStringLiteral("out/我的 文件夹"))), expected);
        QCOMPARE(snapshot(root), before); // the source untouched

        // One top entry, the folder, first; no owner; only files, folders and links.
        const QStringList listing = tarListing(dir.filePath("folder.tar"));
        QVERIFY(!listing.isEmpty());
        QVERIFY2(listing.first().startsWith(u'd') && listing.first().endsWith(QStringLiteral(" 我的 文件夹/")),
                 qPrintable(listing.first()));
        for (const QString &line : listing) {
            QVERIFY2(QStringLiteral("dl-").contains(line.front()), qPrintable(line));
            QVERIFY2(line.section(u' ', 1, 1, QString::SectionSkipEmpty) == QStringLiteral("0/0"), qPrintable(line));
            QVERIFY2(line.contains(QStringLiteral(" 我的 文件夹/")), qPrintable(line));
        }
    }

    // The pax headers hold the path and the time, and nothing of the owner,
    // the other times or the extended attributes; the same folder always
    // gives the same archive.
    void headersHoldOnlyWhatIsKept()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("f");
        QVERIFY(QDir().mkpath(root));
        makeFile(root + QStringLiteral("/名字"), "x");
        QVERIFY(::setxattr(local(root + QStringLiteral("/名字")).constData(), "user.note", "secret", 6, 0) == 0
                || errno == ENOTSUP);
        setTime(root + QStringLiteral("/名字"), 1600000000, 42);
        for (const char *name : {"a.vdl", "b.vdl"}) {
            const Run encrypted = encrypt(root, dir.filePath(name), {}, {"LC_ALL=C"});
            QVERIFY2(encrypted.exitCode == 0, qPrintable(encrypted.err));
        }
        decryptToTar(dir.filePath("a.vdl"), dir.filePath("a.tar"));
        decryptToTar(dir.filePath("b.vdl"), dir.filePath("b.tar"));
        const QByteArray tar = test::readFile(dir.filePath("a.tar"));
        QCOMPARE(tar, test::readFile(dir.filePath("b.tar")));
        QVERIFY(tar.contains("mtime=1600000000.000000042"));
        QVERIFY(tar.contains("path=f/名字") || tar.contains("f/名字"));
        for (const char *absent : {"hdrcharset", "atime", "ctime", "uname", "gname", "SCHILY", "LIBARCHIVE", "user.note", "secret"})
            QVERIFY2(!tar.contains(absent), absent);
        // Ends right after the two end-of-archive blocks.
        QCOMPARE(tar.size() % 512, 0);
        QCOMPARE(tar.right(1024), QByteArray(1024, '\0'));
        QVERIFY(tar.chopped(1024).right(512) != QByteArray(512, '\0'));
    }

    void unstorableEntriesAreListedBeforeAnyWork_data()
    {
        QTest::addColumn<Fixture>("fixture");
        QTest::addColumn<bool>("asNobody");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("FIFO") << Fixture([](const QString &r) {
            QVERIFY(::mkfifo(local(r + QStringLiteral("/管道")).constData(), 0644) == 0);
        }) << false << QStringList{"f/管道（特殊文件）"};
        QTest::newRow("socket and device") << Fixture([](const QString &r) {
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            const QByteArray path = local(r + QStringLiteral("/sock"));
            std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
            QVERIFY(::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
            ::close(s);
            if (::geteuid() == 0)
                QVERIFY(::mknod(local(r + QStringLiteral("/null")).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0);
            else
                QVERIFY(::mkfifo(local(r + QStringLiteral("/null")).constData(), 0644) == 0);
        }) << false << QStringList{"f/null（特殊文件）", "f/sock（特殊文件）"};
        QTest::newRow("unreadable file and folder") << Fixture([](const QString &r) {
            makeFile(r + QStringLiteral("/closed"), "no", 0);
            QVERIFY(QDir(r).mkpath(QStringLiteral("locked/inside")));
            chmodAll(r + QStringLiteral("/locked"), 0);
        }) << true << QStringList{"f/closed（无法读取）", "f/locked（无法读取）"};
        QTest::newRow("names that are not UTF-8") << Fixture([](const QString &r) {
            const QByteArray bad = local(r) + "/bad\xff";
            QVERIFY(::close(::open(bad.constData(), O_CREAT | O_WRONLY, 0644)) == 0);
            QVERIFY(::symlink("target\xfe", (local(r) + "/link").constData()) == 0);
        }) << false << QStringList{"f/bad\uFFFD（名称不是UTF-8编码）", "f/link（名称不是UTF-8编码）"};
        QTest::newRow("more than 100: the first 100 and a count") << Fixture([](const QString &r) {
            for (int i = 0; i < 150; ++i)
                QVERIFY(::mkfifo(local(r + QStringLiteral("/p%1").arg(i, 3, 10, QChar(u'0'))).constData(), 0644) == 0);
        }) << false << QStringList{"f/p000（特殊文件）", "f/p099（特殊文件）", "……共150项"};
    }
    void unstorableEntriesAreListedBeforeAnyWork()
    {
        QFETCH(Fixture, fixture);
        QFETCH(bool, asNobody);
        QFETCH(QStringList, listed);
        if (asNobody && ::geteuid() != 0)
            QSKIP("needs root to run the command as another user");
        QTemporaryDir dir;
        QVERIFY(::chmod(local(dir.path()).constData(), 0755) == 0);
        const QString root = dir.filePath("f");
        QVERIFY(QDir().mkpath(root));
        makeFile(root + QStringLiteral("/kept"), "kept");
        fixture(root);
        if (QTest::currentTestFailed())
            return;
        const QString outDir = dir.filePath("out");
        QVERIFY(QDir().mkpath(outDir));
        if (asNobody)
            QVERIFY(::chown(local(outDir).constData(), 65534, 65534) == 0);
        const auto cli = [&](const QStringList &extra) {
            const QStringList args = QStringList{"encrypt", "--password-file", pw_, "--strength", "interactive"} + extra
                + QStringList{root, outDir + QStringLiteral("/f.vdl")};
            test::CliOptions options;
            options.asNobody = asNobody;
            return test::runCli(args, options);
        };

        // QTemporaryDir removes neither a locked folder nor a name that is not UTF-8.
        const auto remove = qScopeGuard([&] { run(QStringLiteral("rm"), {"-rf", root}); });
        const test::CliRun refused = cli({});
        QCOMPARE(refused.exitCode, 15);
        QVERIFY2(refused.err.startsWith(QStringLiteral("文件夹中有无法加密的项目！\n")), qPrintable(refused.err));
        for (const QString &line : listed)
            QVERIFY2(refused.err.contains(line), qPrintable(refused.err));
        if (listed.last().startsWith(QStringLiteral("……")))
            QCOMPARE(refused.err.count(QStringLiteral("（特殊文件）")), 100);
        QCOMPARE(QDir(outDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());

        const test::CliRun skipped = cli({"--skip-unreadable"});
        QVERIFY2(skipped.exitCode == 0, qPrintable(skipped.err));
        QVERIFY2(skipped.err.contains(QStringLiteral("成功！\n已跳过以下项目：\n")), qPrintable(skipped.err));
        for (const QString &line : listed)
            QVERIFY2(skipped.err.contains(line), qPrintable(skipped.err));
        decryptToTar(outDir + QStringLiteral("/f.vdl"), dir.filePath("f.tar"));
        QStringList names;
        for (const QString &line : tarListing(dir.filePath("f.tar")))
            names << line.section(QStringLiteral(" f/"), 1);
        QCOMPARE(names, (QStringList{QString(), QStringLiteral("kept")}));
    }

    // Nothing is written inside the folder being stored: the work would change
    // it, and a file of it replaced by the encrypted folder would be its one
    // plain copy. Told by the folders, not only by the names.
    void destinationInsideTheFolderIsRefused_data()
    {
        QTest::addColumn<QString>("out"); // relative to the test's folder; f is the one encrypted
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("bindMount"); // mount f on "mounted" first
        QTest::newRow("in the folder") << "f/f.vdl" << false << false;
        QTest::newRow("through a link to a subfolder") << "alias/f.vdl" << false << false;
        QTest::newRow("a link to a file in it, --force") << "to-file" << true << false;
        QTest::newRow("a link to a file in a subfolder, --force") << "to-sub-file" << true << false;
        QTest::newRow("a bind mount of it") << "mounted/f.vdl" << false << true;
    }
    void destinationInsideTheFolderIsRefused()
    {
        QFETCH(QString, out);
        QFETCH(bool, force);
        QFETCH(bool, bindMount);
        QTemporaryDir dir;
        const QString root = dir.filePath("f");
        QVERIFY(QDir().mkpath(root + QStringLiteral("/sub")));
        makeFile(root + QStringLiteral("/plain"), "only copy");
        makeFile(root + QStringLiteral("/sub/plain"), "only copy too");
        QVERIFY(QFile::link(root + QStringLiteral("/sub"), dir.filePath("alias")));
        QVERIFY(QFile::link(root + QStringLiteral("/plain"), dir.filePath("to-file")));
        QVERIFY(QFile::link(root + QStringLiteral("/sub/plain"), dir.filePath("to-sub-file")));
        const QStringList before = snapshot(root);
        if (bindMount) {
            QVERIFY(QDir().mkpath(dir.filePath("mounted")));
            if (::geteuid() != 0 || run("mount", {"--bind", root, dir.filePath("mounted")}).exitCode != 0)
                QSKIP("needs root to bind-mount a folder");
        }
        const auto unmount = qScopeGuard([&] {
            if (bindMount)
                run("umount", {dir.filePath("mounted")});
        });
        const Run refused = encrypt(root, dir.filePath(out), force ? QStringList{"--force"} : QStringList{});
        QCOMPARE(refused.exitCode, 12);
        QVERIFY2(refused.err.contains(QStringLiteral("加密文件不能保存在要加密的文件夹中！")), qPrintable(refused.err));
        QCOMPARE(snapshot(root), before);
        QCOMPARE(test::readFile(root + QStringLiteral("/plain")), QByteArray("only copy"));
    }

    // Between the survey and the work (here: while the save dialog is open),
    // or while it is read: the command fails, and nothing is left.
    void folderChangedDuringTheWorkLeavesNothing_data()
    {
        QTest::addColumn<Fixture>("change");
        QTest::newRow("a file appears") << Fixture([](const QString &r) { makeFile(r + QStringLiteral("/new"), "new"); });
        QTest::newRow("a file vanishes") << Fixture([](const QString &r) { QVERIFY(QFile::remove(r + QStringLiteral("/sub/b"))); });
        QTest::newRow("a file changes, same size") << Fixture([](const QString &r) {
            makeFile(r + QStringLiteral("/sub/b"), "BBBB");
            setTime(r + QStringLiteral("/sub/b"), 1000, 1);
        });
        QTest::newRow("a mode changes") << Fixture([](const QString &r) { chmodAll(r + QStringLiteral("/a"), 0600); });
        QTest::newRow("a file becomes a folder") << Fixture([](const QString &r) {
            QVERIFY(QFile::remove(r + QStringLiteral("/a")));
            QVERIFY(QDir(r).mkdir(QStringLiteral("a")));
        });
        // Copies with every name, mode, size and time the same: only the
        // folders' identities tell them apart.
        QTest::newRow("the folder exchanged for a copy") << Fixture([](const QString &r) {
            QCOMPARE(QProcess::execute("cp", {"-a", r, r + QStringLiteral("-copy")}), 0);
            exchange(r, r + QStringLiteral("-copy"));
        });
        QTest::newRow("the folder exchanged for a link to a copy") << Fixture([](const QString &r) {
            QCOMPARE(QProcess::execute("cp", {"-a", r, r + QStringLiteral("-copy")}), 0);
            QVERIFY(QFile::link(r + QStringLiteral("-copy"), r + QStringLiteral("-link")));
            exchange(r, r + QStringLiteral("-link"));
        });
        QTest::newRow("a subfolder exchanged for a copy") << Fixture([](const QString &r) {
            struct stat top {};
            QVERIFY(::stat(local(r).constData(), &top) == 0);
            QCOMPARE(QProcess::execute("cp", {"-a", r + QStringLiteral("/sub"), r + QStringLiteral("-sub")}), 0);
            exchange(r + QStringLiteral("/sub"), r + QStringLiteral("-sub"));
            setTime(r, top.st_mtim.tv_sec, top.st_mtim.tv_nsec);
        });
    }
    void folderChangedDuringTheWorkLeavesNothing()
    {
        QFETCH(Fixture, change);
        QTemporaryDir dir;
        const QString root = dir.filePath("f");
        QVERIFY(QDir().mkpath(root + QStringLiteral("/sub")));
        makeFile(root + QStringLiteral("/a"), test::randomBytes(3 * 1048576, 3));
        makeFile(root + QStringLiteral("/sub/b"), "bbbb");
        setTime(root + QStringLiteral("/sub/b"), 1000, 0);
        const QString outDir = dir.filePath("out");
        QVERIFY(QDir().mkpath(outDir));

        test::FakeHost host;
        host.fileName = root;
        host.passwordText = QStringLiteral("pw");
        host.saveAnswer = outDir + QStringLiteral("/f.vdl");
        host.onSaveDialog = [&] { change(root); };
        QCOMPARE(encfile::runEncrypt(host, test::kCheap), CommandStatus::FolderChanged);
        QCOMPARE(host.messages.size(), 1);
        QVERIFY2(host.messages.first().text.startsWith(QStringLiteral("文件夹在加密过程中被修改！")),
                 qPrintable(host.messages.first().text));
        QCOMPARE(QDir(outDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // A file written to, grown or shrunk while its bytes are being stored.
    void fileChangedWhileReadFailsTheStream_data()
    {
        QTest::addColumn<int>("change");
        QTest::newRow("grows") << 0;
        QTest::newRow("shrinks") << 1;
        QTest::newRow("rewritten in place") << 2;
    }
    void fileChangedWhileReadFailsTheStream()
    {
        QFETCH(int, change);
        QTemporaryDir dir;
        const QString root = dir.filePath("f");
        QVERIFY(QDir().mkpath(root));
        const QString file = root + QStringLiteral("/big");
        makeFile(file, test::randomBytes(4 * 1048576, 4));
        const archive::FolderSurvey survey = archive::surveyFolder(root);
        QCOMPARE(survey.failure, archive::TarFailure::None);
        archive::FolderTarStream stream(survey);
        QByteArray buffer(2048, '\0');
        QCOMPARE(stream.read(buffer.data(), buffer.size()), qint64(buffer.size()));
        QCOMPARE(stream.currentPath(), QByteArray("f/big"));

        const int fd = ::open(local(file).constData(), O_WRONLY);
        QVERIFY(fd >= 0);
        if (change == 0)
            QCOMPARE(::pwrite(fd, "more", 4, 4 * 1048576), ssize_t(4));
        else if (change == 1)
            QVERIFY(::ftruncate(fd, 1048576) == 0);
        else
            QCOMPARE(::pwrite(fd, "X", 1, 3 * 1048576), ssize_t(1));
        ::close(fd);

        QByteArray rest(1048576, '\0');
        qint64 got = 0;
        while ((got = stream.read(rest.data(), rest.size())) == rest.size()) {
        }
        QCOMPARE(got, qint64(-1));
        QCOMPARE(stream.failure(), archive::TarFailure::Changed);
        QCOMPARE(stream.failedPath(), QByteArray("f/big"));
    }

    // The survey's size is the stream's, and a second stream gives the same bytes.
    void surveyGivesTheStreamsSize()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("f");
        QVERIFY(QDir().mkpath(root + QStringLiteral("/a/b")));
        for (int i = 0; i < 40; ++i)
            makeFile(root + QStringLiteral("/a/file %1").arg(i), test::randomBytes(i * 1000, quint32(i)));
        const archive::FolderSurvey survey = archive::surveyFolder(root);
        QCOMPARE(survey.failure, archive::TarFailure::None);
        QCOMPARE(survey.refusedCount, qint64(0));
        QByteArray first, second;
        for (QByteArray *into : {&first, &second}) {
            archive::FolderTarStream stream(survey);
            QByteArray block(7777, '\0');
            qint64 got;
            while ((got = stream.read(block.data(), block.size())) > 0)
                into->append(block.constData(), got);
            QCOMPARE(got, qint64(0));
        }
        QCOMPARE(qint64(first.size()), survey.tarSize);
        QCOMPARE(first, second);
    }
};

QTEST_GUILESS_MAIN(FolderEncryptTest)
#include "folder_encrypt_test.moc"
