// SPDX-License-Identifier: MIT
// Several files at once: the runner over the commands (order of commits,
// cancel in the middle, a later output never landing on an earlier one),
// and vardelin-cli with several INs (round trip, a mix of good and failing
// files, exit statuses, an interrupt, two spellings of one name on exFAT).
#include "batch/batch_names.h"
#include "batch/batch_runner.h"
#include "batch/file_item_host.h"
#include "encfile/decrypt_command.h"
#include "encfile/encrypt_command.h"
#include "stream/key_derivation.h"
#include "cli_support.h"
#include "test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <unistd.h>

using namespace vardelin;
using encfile::CommandKind;
using encfile::CommandStatus;

namespace {

// Every name a shell or a parser could stumble on.
const QStringList kAwkwardNames{QStringLiteral("with space.txt"), QStringLiteral("quote\"d.txt"),
                                QStringLiteral("合同.pdf"), QStringLiteral("-leading dash.txt")};

// A batch host that records the order items end in, every label shown, and whether progress stayed
// steady. It can also cancel through cancelWhen.
class RecordingHost : public batch::BatchHost {
public:
    std::unique_ptr<encfile::CommandHost> itemHost(const batch::BatchItem &item) override
    {
        // Each item gets its own FileItemHost with a fresh SecretBytes made from password.
        return std::make_unique<batch::FileItemHost>(item, stream::SecretBytes::fromUtf8(password), mayReplace);
    }
    CommandStatus refusalOf(encfile::CommandHost &host) override
    {
        // An item host that gives no refusal counts as Cancelled.
        return static_cast<batch::FileItemHost &>(host).refusal().value_or(CommandStatus::Cancelled);
    }
    bool progress(const batch::BatchProgress &progress) override
    {
        // steady drops when done goes back or when total differs from the value seen at the
        // previous call.
        if (progress.done < lastDone || progress.total != firstTotal.value_or(progress.total))
            steady = false;
        // Reassigned on each call, so it holds the latest total. While steady stays true, that
        // equals the first one.
        firstTotal = progress.total;
        lastDone = progress.done;
        labels.insert(encfile::batchItemLabel(progress.index, progress.count, progress.name));
        // Returning false asks the batch to cancel.
        return !(cancelWhen && cancelWhen(progress));
    }
    // Appended as each item ends, so order shows the order of commits, not of starts.
    void itemEnded(const batch::ItemOutcome &outcome) override { order << outcome.index; }

    QString password = QStringLiteral("密码 one");
    bool mayReplace = false;
    std::function<bool(const batch::BatchProgress &)> cancelWhen;
    QList<qsizetype> order;
    QSet<QString> labels;
    qint64 lastDone = 0;
    std::optional<qint64> firstTotal;
    bool steady = true; // done never went back, total never changed
};

QStringList pathsIn(const QString &dir, const QStringList &names)
{
    QStringList paths;
    for (const QString &name : names)
        paths << QDir(dir).filePath(name);
    return paths;
}

// The plaintext of an encrypted file, or nothing.
std::optional<QByteArray> decrypted(const QString &encrypted, const QString &password, const QString &scratch)
{
    // Decrypts with a FakeHost into scratch and returns the bytes. scratch is removed before and
    // after, so a leftover file cannot pass as output. Returns nullopt on any status but
    // Succeeded.
    test::FakeHost host;
    host.fileName = encrypted;
    host.passwordText = password;
    host.saveAnswer = scratch;
    QFile::remove(scratch);
    if (encfile::runDecrypt(host) != CommandStatus::Succeeded)
        return std::nullopt;
    const QByteArray plain = test::readFile(scratch);
    QFile::remove(scratch);
    return plain;
}

// An exFAT image on a loop device, mounted through FUSE as a USB stick is
// (see exfat_test.sh); unmounted and detached when it goes.
class ExfatStick {
public:
    // The image and the mount point both live inside the given work folder.
    explicit ExfatStick(const QString &work) : image_(work + "/stick.img"), path_(work + "/stick") {}
    ~ExfatStick()
    {
        // Unmounts before detaching the loop device, because the device stays busy while mounted.
        if (mounted_)
            quietly("umount", {path_});
        if (!device_.isEmpty())
            quietly("losetup", {"-d", device_});
    }
    // Empty when mounted; otherwise why not, and whether that is a skip.
    QString mount(bool &skip)
    {
        // The three checks on root, /dev/fuse and loop devices end in a skip.
        skip = true;
        if (::geteuid() != 0)
            return "needs root to attach a loop device and mount it";
        if (!QFileInfo::exists("/dev/fuse"))
            return "no /dev/fuse: FUSE is not available here";
        if (!QFileInfo::exists("/dev/loop-control") && !QFileInfo::exists("/dev/loop0"))
            return "no loop devices here";
        // From here a missing tool, an image that cannot be made or a failed mkfs is a failure. A
        // loop device that cannot be attached, or a refused mount, is a skip again.
        skip = false;
        // The sbin folders are searched as well, where these tools may live outside the user's
        // PATH.
        const QString path = qEnvironmentVariable("PATH") + ":/usr/sbin:/sbin";
        for (const char *tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"})
            if (QStandardPaths::findExecutable(tool, path.split(u':')).isEmpty())
                return QStringLiteral("missing %1 (scripts/ensure-packages.sh lists its package)").arg(tool);
        QFile image(image_);
        // A 64 MiB image file, made by resizing an empty file.
        if (!image.open(QIODevice::WriteOnly) || !image.resize(64 << 20))
            return "could not make the image";
        image.close();
        if (quietly("mkfs.exfat", {"-L", "VARDELIN", image_}) != 0)
            return "mkfs.exfat failed";
        QProcess losetup;
        losetup.start("losetup", {"--find", "--show", image_});
        if (!losetup.waitForFinished() || losetup.exitCode() != 0) {
            skip = true;
            return "no loop device could be attached: " + QString::fromLocal8Bit(losetup.readAllStandardError());
        }
        // With --show, losetup prints the device it attached, which the destructor later detaches.
        device_ = QString::fromLocal8Bit(losetup.readAllStandardOutput()).trimmed();
        if (!QDir().mkpath(path_) || quietly("mount.exfat-fuse", {device_, path_}) != 0) {
            skip = true;
            return "the FUSE mount was refused";
        }
        mounted_ = true;
        return {};
    }
    QString path() const { return path_; }

private:
    static int quietly(const QString &program, const QStringList &args)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, args);
        // Returns the exit code, or -1 on timeout or abnormal exit. Output is merged and never
        // read.
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QString image_;
    QString path_;
    QString device_;
    bool mounted_ = false;
};

} // namespace

class SeveralFilesTest : public QObject {
    Q_OBJECT

private slots:
    void outputNames_data()
    {
        QTest::addColumn<CommandKind>("kind");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        // Encrypting appends ".vdl" even when the name already ends in it.
        QTest::newRow("encrypt") << CommandKind::Encrypt << "a.txt" << "a.txt.vdl";
        QTest::newRow("encrypt a .vdl") << CommandKind::Encrypt << "a.vdl" << "a.vdl.vdl";
        QTest::newRow("decrypt") << CommandKind::Decrypt << "a.txt.vdl" << "a.txt";
        // Decrypting strips ".vdl" whatever its case.
        QTest::newRow("decrypt, upper case") << CommandKind::Decrypt << "A.VDL" << "A";
        QTest::newRow("decrypt, no .vdl") << CommandKind::Decrypt << "a.bin" << "a.bin.out";
        // A name without the suffix, or that is only ".vdl", gets ".out" added.
        QTest::newRow("decrypt, only .vdl") << CommandKind::Decrypt << ".vdl" << ".vdl.out";
    }
    void outputNames()
    {
        QFETCH(CommandKind, kind);
        QFETCH(QString, input);
        QFETCH(QString, output);
        QCOMPARE(batch::outputNameFor(kind, input), output);
    }

    // Encrypted and restored byte for byte, every file on its own, with one
    // progress that never goes back and a label for each file.
    void roundTripInProcess()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir("plain") && QDir(dir.path()).mkdir("enc") && QDir(dir.path()).mkdir("back"));
        QStringList inputs = pathsIn(dir.filePath("plain"), kAwkwardNames);
        // Sizes of 1, 300001, 600001 and 900001 bytes, each from its own seed.
        for (qsizetype i = 0; i < inputs.size(); ++i)
            QVERIFY(test::writeFile(inputs[i], test::randomBytes(i * 300000 + 1, quint32(i + 1))));
        // An empty file as the fifth input.
        inputs << dir.filePath("plain/empty");
        QVERIFY(test::writeFile(inputs.last(), {}));

        RecordingHost host;
        auto outcomes = batch::runBatch(batch::itemsInto(CommandKind::Encrypt, inputs, dir.filePath("enc")), host,
                                        {CommandKind::Encrypt, test::kCheap, 2});
        QCOMPARE(outcomes.size(), inputs.size());
        for (const batch::ItemOutcome &outcome : outcomes)
            QCOMPARE(outcome.status, CommandStatus::Succeeded);
        // Commits come in input order even with two items running side by side.
        QCOMPARE(host.order, (QList<qsizetype>{0, 1, 2, 3, 4}));
        QVERIFY(host.steady);
        // At the end, done has reached the total.
        QCOMPARE(host.lastDone, *host.firstTotal);
        // The third item's label counts from one: index 2 of 5 is shown as 3/5.
        QVERIFY(host.labels.contains(QStringLiteral("第 3/5 个：合同.pdf")));

        const QStringList encrypted = pathsIn(dir.filePath("enc"), test::entriesOf(dir.filePath("enc")));
        QCOMPARE(encrypted.size(), inputs.size());
        RecordingHost back;
        outcomes = batch::runBatch(batch::itemsInto(CommandKind::Decrypt, encrypted, dir.filePath("back")), back,
                                   {CommandKind::Decrypt, test::kCheap, 2});
        for (const batch::ItemOutcome &outcome : outcomes)
            QCOMPARE(outcome.status, CommandStatus::Succeeded);
        // Each output keeps its input's file name, and its bytes match.
        for (const QString &input : inputs)
            QCOMPARE(test::readFile(dir.filePath("back/" + QFileInfo(input).fileName())), test::readFile(input));
    }

    // One key derivation per run: encrypting N files derives once and writes
    // version 2 under one salt with a nonce per file; decrypting and
    // verifying them derive once; a mix of two runs' files and a version 1
    // file derives once per salt. A single file stays version 1.
    void oneKeyDerivationPerRun()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const char *sub : {"plain", "one", "two", "single", "back", "mixed"})
            QVERIFY(QDir(dir.path()).mkdir(sub));
        QStringList plain;
        for (int i = 0; i < 4; ++i) {
            plain << dir.filePath(QStringLiteral("plain/f%1").arg(i));
            // Sizes of 3, 70003, 140003 and 210003 bytes.
            QVERIFY(test::writeFile(plain.last(), test::randomBytes(i * 70000 + 3, quint32(i + 11))));
        }
        // Runs one batch, one item at a time. Returns -1 if any item fails; otherwise returns how
        // many key derivations the run made.
        const auto run = [&](CommandKind kind, const QStringList &inputs, const QString &folder) {
            RecordingHost host;
            const int before = stream::keyDerivationCount();
            for (const batch::ItemOutcome &outcome :
                 batch::runBatch(batch::itemsInto(kind, inputs, folder), host, {kind, test::kCheap, 1}))
                if (outcome.status != CommandStatus::Succeeded)
                    return -1;
            return stream::keyDerivationCount() - before;
        };
        QCOMPARE(run(CommandKind::Encrypt, plain, dir.filePath("one")), 1);
        QCOMPARE(run(CommandKind::Encrypt, plain.mid(0, 2), dir.filePath("two")), 1);
        // mid(3) leaves only f3, a single file, which still derives once.
        QCOMPARE(run(CommandKind::Encrypt, plain.mid(3), dir.filePath("single")), 1);

        const QStringList one = pathsIn(dir.filePath("one"), test::entriesOf(dir.filePath("one")));
        QCOMPARE(one.size(), 4);
        QSet<QByteArray> salts, nonces;
        for (const QString &file : one) {
            // The test reads byte 8 as the version, bytes 18 to 33 as the salt and bytes 34 to 49
            // as the nonce.
            const QByteArray header = test::readFile(file).left(82);
            QCOMPARE(int(header[8]), 2);
            salts.insert(header.mid(18, 16));
            nonces.insert(header.mid(34, 16));
        }
        QCOMPARE(salts.size(), 1);
        // One salt across the run's four files, but four different nonces.
        QCOMPARE(nonces.size(), 4);
        const QString single = dir.filePath("single/f3.vdl");
        QCOMPARE(int(test::readFile(single)[8]), 1);
        // A separate run draws its own salt.
        QVERIFY(!salts.contains(test::readFile(dir.filePath("two/f0.vdl")).mid(18, 16)));

        QCOMPARE(run(CommandKind::Decrypt, one, dir.filePath("back")), 1);
        for (const QString &input : plain)
            QCOMPARE(test::readFile(dir.filePath("back/" + QFileInfo(input).fileName())), test::readFile(input));
        // Verifying needs no output folder.
        QCOMPARE(run(CommandKind::Verify, one, {}), 1);

        QStringList mixed{one[0], dir.filePath("two/f0.vdl"), single, one[1], dir.filePath("two/f1.vdl"), one[2]};
        // Six files with three salts between them (run one, run two and the single file),
        // interleaved. This gives three derivations, so one is made per salt and not per change of
        // salt.
        QCOMPARE(run(CommandKind::Verify, mixed, {}), 3);
        mixed = QStringList{one[0], dir.filePath("two/f1.vdl"), single, one[2]}; // four names
        // Four files with the same three salts still derive three times.
        QCOMPARE(run(CommandKind::Decrypt, mixed, dir.filePath("mixed")), 3);
    }

    // The user cancels in the middle of the third of five files: the first
    // two are whole, nothing is left of the rest, whichever ran beside it.
    void cancelInTheThirdOfFive_data()
    {
        QTest::addColumn<CommandKind>("kind");
        QTest::addColumn<int>("parallel");
        QTest::newRow("encrypt") << CommandKind::Encrypt << 2;
        QTest::newRow("decrypt") << CommandKind::Decrypt << 2;
        QTest::newRow("encrypt, one at a time") << CommandKind::Encrypt << 1;
    }
    void cancelInTheThirdOfFive()
    {
        QFETCH(CommandKind, kind);
        QFETCH(int, parallel);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir("in") && QDir(dir.path()).mkdir("out"));
        // 24 MiB per file, large enough for the cancel to land in the middle of the third file.
        constexpr qint64 kSize = 24 << 20;
        const QByteArray plain = test::randomBytes(kSize, 7);
        QStringList plainFiles;
        for (int i = 1; i <= 5; ++i) {
            plainFiles << dir.filePath(QStringLiteral("in/file%1").arg(i));
            QVERIFY(test::writeFile(plainFiles.last(), plain));
        }
        QStringList inputs = plainFiles;
        if (kind == CommandKind::Decrypt) {
            QVERIFY(QDir(dir.path()).mkdir("enc"));
            RecordingHost host;
            for (const auto &outcome : batch::runBatch(batch::itemsInto(CommandKind::Encrypt, plainFiles, dir.filePath("enc")),
                                                       host, {CommandKind::Encrypt, test::kCheap, 2}))
                QCOMPARE(outcome.status, CommandStatus::Succeeded);
            inputs = pathsIn(dir.filePath("enc"), test::entriesOf(dir.filePath("enc")));
        }

        RecordingHost host;
        // The test counts each file as kKeyDerivationUnits plus its size in progress units.
        const qint64 unit = batch::kKeyDerivationUnits + kSize;
        host.cancelWhen = [&](const batch::BatchProgress &progress) {
            // Cancels once the third item (index 2) is past two whole files, its own derivation
            // and a quarter of its bytes, that is done > 2*unit + kKeyDerivationUnits + 6 MiB.
            return progress.index == 2 && progress.done > 2 * unit + batch::kKeyDerivationUnits + kSize / 4;
        };
        const auto outcomes = batch::runBatch(batch::itemsInto(kind, inputs, dir.filePath("out")), host,
                                              {kind, test::kCheap, parallel});
        QCOMPARE(outcomes.size(), 5);
        QCOMPARE(outcomes[0].status, CommandStatus::Succeeded);
        QCOMPARE(outcomes[1].status, CommandStatus::Succeeded);
        for (int i = 2; i < 5; ++i)
            QCOMPARE(outcomes[i].status, CommandStatus::Cancelled);
        // The third item had started, while the fifth never did. The fourth may or may not have
        // started beside it.
        QVERIFY(outcomes[2].started);
        QVERIFY(!outcomes[4].started);
        QCOMPARE(host.order, (QList<qsizetype>{0, 1, 2, 3, 4}));

        // Only the first two outputs are in the folder, and nothing is left of the third or of any
        // temporary file.
        const QStringList written = test::entriesOf(dir.filePath("out"));
        QCOMPARE(written, (QStringList{batch::outputNameFor(kind, QFileInfo(inputs[0]).fileName()),
                                       batch::outputNameFor(kind, QFileInfo(inputs[1]).fileName())}));
        if (kind == CommandKind::Decrypt) {
            QCOMPARE(test::readFile(dir.filePath("out/" + written[0])), plain);
            QCOMPARE(test::readFile(dir.filePath("out/" + written[1])), plain);
        }
    }

    // A destination another file of the batch takes, or that is another
    // input of the batch, is refused, even where replacing is allowed.
    void neverReplacesAnotherFileOfTheBatch_data()
    {
        QTest::addColumn<CommandKind>("kind");
        QTest::addColumn<QStringList>("inputs"); // in the folder; "out" is the destination folder
        QTest::addColumn<QString>("folder");
        QTest::addColumn<CommandStatus>("second");
        // Both inputs end up as out/x.vdl, so the second finds the first one's output in its
        // place.
        QTest::newRow("two inputs of one name") << CommandKind::Encrypt << QStringList{"a/x", "b/x"} << "out"
                                                << CommandStatus::DestinationAppeared;
        // a/x.vdl becomes a/x.vdl.vdl, and a/x then becomes a/x.vdl, which is the batch's first
        // input.
        QTest::newRow("encrypt onto a later input") << CommandKind::Encrypt << QStringList{"a/x.vdl", "a/x"} << "a"
                                                    << CommandStatus::DestinationIsSource;
        // a/y.vdl decrypts to a/y, which is the batch's earlier input.
        QTest::newRow("decrypt onto an earlier input") << CommandKind::Decrypt << QStringList{"a/y", "a/y.vdl"} << "a"
                                                       << CommandStatus::DestinationAppeared;
    }
    void neverReplacesAnotherFileOfTheBatch()
    {
        QFETCH(CommandKind, kind);
        QFETCH(QStringList, inputs);
        QFETCH(QString, folder);
        QFETCH(CommandStatus, second);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("a") && QDir(dir.path()).mkpath("b") && QDir(dir.path()).mkpath("out"));
        QVERIFY(test::writeFile(dir.filePath("a/x"), "first") && test::writeFile(dir.filePath("b/x"), "second"));
        QVERIFY(test::writeFile(dir.filePath("a/x.vdl"), "not encrypted, but the user's"));
        QVERIFY(test::writeFile(dir.filePath("a/y"), "the user's"));
        {
            test::FakeHost host;
            host.fileName = dir.filePath("a/x");
            host.passwordText = QStringLiteral("密码 one");
            host.saveAnswer = dir.filePath("a/y.vdl");
            QCOMPARE(encfile::runEncrypt(host, test::kCheap), CommandStatus::Succeeded);
        }
        // A snapshot of every file in a and b, so any replaced input shows up below.
        QMap<QString, QByteArray> before;
        for (const QString &sub : {QStringLiteral("a"), QStringLiteral("b")})
            for (const QString &name : test::entriesOf(dir.filePath(sub)))
                before[sub + '/' + name] = test::readFile(dir.filePath(sub + '/' + name));
        RecordingHost host;
        host.mayReplace = true;
        const auto outcomes = batch::runBatch(batch::itemsInto(kind, pathsIn(dir.path(), inputs), dir.filePath(folder)),
                                              host, {kind, test::kCheap, 2});
        // Only the second item's verdict is checked; the first may fail in the decrypt row, since
        // a/y is not encrypted.
        QCOMPARE(outcomes[1].status, second);
        QCOMPARE(outcomes[1].message, encfile::errorText(second));
        // Every file in a and b keeps its bytes, even with replacing allowed.
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            QCOMPARE(test::readFile(dir.filePath(it.key())), it.value());
    }

    // A later output whose name holds an earlier output of the run (here a
    // link to it, the caller's own, which --force may follow) is refused,
    // and the earlier output stays whole: told by the files, not the names.
    void laterOutputNeverLandsOnAnEarlierOne_data()
    {
        QTest::addColumn<CommandKind>("kind");
        QTest::newRow("encrypt") << CommandKind::Encrypt;
        QTest::newRow("decrypt") << CommandKind::Decrypt;
    }
    void laterOutputNeverLandsOnAnEarlierOne()
    {
        QFETCH(CommandKind, kind);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("out"));
        const QString password = QStringLiteral("密码 one");
        QStringList inputs;
        for (const QString &name : {QStringLiteral("a"), QStringLiteral("b")}) {
            QVERIFY(test::writeFile(dir.filePath(name), name.toUtf8() + " data"));
            inputs << dir.filePath(name);
            // For decrypt, each input is first encrypted to NAME.vdl, and that becomes the input.
            if (kind == CommandKind::Decrypt) {
                test::FakeHost host;
                host.fileName = inputs.last();
                host.passwordText = password;
                host.saveAnswer = inputs.last() + ".vdl";
                QCOMPARE(encfile::runEncrypt(host, test::kCheap), CommandStatus::Succeeded);
                inputs.last() += ".vdl";
            }
        }
        const QList<batch::BatchItem> items = batch::itemsInto(kind, inputs, dir.filePath("out"));
        const QString first = items[0].output;
        // A relative link at the second output's path points to the first output's file name in
        // the same folder.
        QVERIFY(::symlink(QFile::encodeName(QFileInfo(first).fileName()).constData(),
                          QFile::encodeName(items[1].output).constData()) == 0);

        RecordingHost host;
        host.mayReplace = true;
        // One at a time, so the second file's --force agrees to the first output, through the link.
        const auto outcomes = batch::runBatch(items, host, {kind, test::kCheap, 1});
        QCOMPARE(outcomes[0].status, CommandStatus::Succeeded);
        QCOMPARE(outcomes[1].status, CommandStatus::DestinationAppeared);
        // The message names the first output.
        QCOMPARE(outcomes[1].message, encfile::earlierOutputText(first));
        // For encrypt, the first output is checked by decrypting it.
        const QByteArray firstPlain = kind == CommandKind::Encrypt
            ? decrypted(first, password, dir.filePath("back")).value_or("not decrypted")
            : test::readFile(first);
        QCOMPARE(firstPlain, QByteArray("a data"));
        // Only the first output and the link remain.
        QCOMPARE(test::entriesOf(dir.filePath("out")).size(), 2); // the output and the link, nothing else
    }

    // vardelin-cli: the same names round trip, one line per file and a summary.
    void cliRoundTrip()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir("enc") && QDir(dir.path()).mkdir("back"));
        const QStringList inputs = pathsIn(dir.path(), kAwkwardNames);
        for (qsizetype i = 0; i < inputs.size(); ++i)
            QVERIFY(test::writeFile(inputs[i], test::randomBytes(100000 + i, quint32(i + 11))));
        QVERIFY(test::writeFile(dir.filePath("pw"), "secret\n"));

        QDir::setCurrent(dir.path()); // a bare "-leading dash.txt" must be taken as a name after --
        test::CliRun run = test::runCli(QStringList{"encrypt", "--password-file", "pw", "--strength", "interactive", "--"}
                                        + kAwkwardNames + QStringList{"enc"});
        QCOMPARE(run.exitCode, 0);
        // Progress goes to stderr, one line per file plus a summary line.
        QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), kAwkwardNames.size() + 1);
        // The third line belongs to the third name. Paths are printed as given, here relative to
        // the current folder.
        QCOMPARE(lines[2], QStringLiteral("创建加密文件“enc/合同.pdf.vdl”成功！"));
        QCOMPARE(lines.last(), QStringLiteral("成功加密 4/4 个文件。"));

        // Relative "enc/..." paths, resolved against the current folder set above.
        const QStringList encrypted = pathsIn("enc", test::entriesOf(dir.filePath("enc")));
        run = test::runCli(QStringList{"verify", "--password-file", "pw", "--"} + encrypted);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.endsWith(QStringLiteral("校验通过 4/4 个文件。\n")), qPrintable(run.err));
        run = test::runCli(QStringList{"decrypt", "--password-file", "pw", "--"} + encrypted + QStringList{"back"});
        QCOMPARE(run.exitCode, 0);
        for (const QString &input : inputs)
            QCOMPARE(test::readFile(dir.filePath("back/" + QFileInfo(input).fileName())), test::readFile(input));
    }

    // A folder's NAME.tar.vdl among several files gives NAME.tar in the folder
    // chosen, byte for byte: a run never restores a folder anywhere else.
    void cliFolderArchiveAmongFilesStaysATar()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath("tree/NAME/sub") && QDir(dir.path()).mkdir("back"));
        QVERIFY(test::writeFile(dir.filePath("tree/NAME/sub/a.txt"), "in a folder"));
        QVERIFY(test::writeFile(dir.filePath("plain.txt"), "a plain file"));
        QVERIFY(test::writeFile(dir.filePath("pw"), "secret\n"));
        QDir::setCurrent(dir.path());
        // Encrypting a folder gives NAME.tar.vdl.
        QCOMPARE(test::runCli({"encrypt", "--password-file", "pw", "--strength", "interactive", "tree/NAME", "NAME.tar.vdl"}).exitCode, 0);
        QCOMPARE(test::runCli({"encrypt", "--password-file", "pw", "--strength", "interactive", "plain.txt", "plain.txt.vdl"}).exitCode, 0);
        // A decrypt with --archive gives the tar used as the reference below.
        QCOMPARE(test::runCli({"decrypt", "--password-file", "pw", "--archive", "NAME.tar.vdl", "NAME.tar"}).exitCode, 0);

        // Several INs without --archive.
        const test::CliRun run = test::runCli({"decrypt", "--password-file", "pw", "NAME.tar.vdl", "plain.txt.vdl", "back"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(test::entriesOf(dir.filePath("back")), (QStringList{"NAME.tar", "plain.txt"}));
        QVERIFY(QFileInfo(dir.filePath("back/NAME.tar")).isFile());
        QCOMPARE(test::readFile(dir.filePath("back/NAME.tar")), test::readFile(dir.filePath("NAME.tar")));
        // Nothing was unpacked into a NAME folder.
        QVERIFY(!QFileInfo::exists(dir.filePath("NAME")));
    }

    // Good files among failing ones, as a user without root runs it: each
    // file gets its own line and outcome, the good ones are restored, and
    // the status is the first failure's.
    void cliMixOfGoodAndFailingFiles()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The folder is open to other users, so the run as another user can enter and write in it.
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                      | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
        const QString plain = dir.filePath("plain");
        QVERIFY(test::writeFile(plain, test::randomBytes(200000, 5)));
        QVERIFY(test::writeFile(dir.filePath("pw"), "right\n"));
        QVERIFY(test::writeFile(dir.filePath("other"), "wrong\n"));
        const auto encrypt = [&](const QString &out, const QString &passwordFile) {
            return test::runCli({"encrypt", "--password-file", passwordFile, "--strength", "interactive", plain, out})
                .exitCode;
        };
        const QStringList names{"good1.vdl", "wrong.vdl", "damaged.vdl", "unreadable.vdl", "taken.vdl", "good2.vdl"};
        for (const QString &name : names)
            QCOMPARE(encrypt(dir.filePath(name), dir.filePath(name == "wrong.vdl" ? "other" : "pw")), 0);
        QByteArray damaged = test::readFile(dir.filePath("damaged.vdl"));
        // A bit 100 bytes from the end is flipped.
        damaged[damaged.size() - 100] = char(damaged[damaged.size() - 100] ^ 1);
        QVERIFY(test::writeFile(dir.filePath("damaged.vdl"), damaged));
        // Mode zero on unreadable.vdl, which below also keeps its owner.
        QVERIFY(QFile::setPermissions(dir.filePath("unreadable.vdl"), {}));
        QVERIFY(QDir(dir.path()).mkdir("out"));
        // out/taken is already there, so taken.vdl decrypting to it is refused.
        QVERIFY(test::writeFile(dir.filePath("out/taken"), "keep me"));
        // The output folder, the taken file and the password file go to uid and gid 65534.
        for (const QString &path : {dir.filePath("out"), dir.filePath("out/taken"), dir.filePath("pw")})
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        for (const QString &name : names)
            if (name != "unreadable.vdl")
                QVERIFY(::chown(QFile::encodeName(dir.filePath(name)).constData(), 65534, 65534) == 0);

        test::CliOptions asNobody;
        asNobody.asNobody = true;
        const test::CliRun run = test::runCli(QStringList{"decrypt", "--password-file", dir.filePath("pw")}
                                                  + pathsIn(dir.path(), names) + QStringList{dir.filePath("out")},
                                              asNobody);
        QCOMPARE(run.exitCode, 22); // the first failure: the wrong password
        const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        // One line per input plus a summary, in input order.
        QCOMPARE(lines.size(), names.size() + 1);
        QVERIFY2(lines[0].startsWith(QStringLiteral("创建解密文件")), qPrintable(run.err));
        QCOMPARE(lines[1], dir.filePath("wrong.vdl") + QStringLiteral(": 不正确的密码！"));
        QCOMPARE(lines[2], dir.filePath("damaged.vdl") + QStringLiteral(": 文件已经被非法篡改！"));
        QCOMPARE(lines[3], dir.filePath("unreadable.vdl") + QStringLiteral(": 打开指定加密文件失败！"));
        QCOMPARE(lines[4], dir.filePath("taken.vdl") + QStringLiteral(": 目标文件已存在！"));
        QVERIFY2(lines[5].startsWith(QStringLiteral("创建解密文件")), qPrintable(run.err));
        QCOMPARE(lines[6], QStringLiteral("成功解密 2/6 个文件。"));
        // Only the two good outputs were added, and the existing file kept its bytes.
        QCOMPARE(test::entriesOf(dir.filePath("out")), (QStringList{"good1", "good2", "taken"}));
        QCOMPARE(test::readFile(dir.filePath("out/good1")), test::readFile(plain));
        QCOMPARE(test::readFile(dir.filePath("out/good2")), test::readFile(plain));
        QCOMPARE(test::readFile(dir.filePath("out/taken")), QByteArray("keep me"));
    }

    // Which last argument is taken for what: one IN keeps OUT as the new
    // file's name, so an existing folder there is refused; several INs need one.
    void cliDestinationArgument_data()
    {
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QString>("last");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        // With one IN, the last argument names the new file, so an existing folder there is
        // refused.
        QTest::newRow("one IN, a folder") << QStringList{"a"} << "folder" << 4 << "保存位置不是普通文件！";
        // With several INs, the last argument must be an existing folder; a missing name or a file
        // fails with exit code 1.
        QTest::newRow("two INs, no such folder") << QStringList{"a", "b"} << "missing" << 1 << "is not an existing folder";
        QTest::newRow("two INs, a file") << QStringList{"a", "b"} << "a" << 1 << "is not an existing folder";
    }
    void cliDestinationArgument()
    {
        QFETCH(QStringList, inputs);
        QFETCH(QString, last);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        QVERIFY(test::writeFile(dir.filePath("a"), "a") && test::writeFile(dir.filePath("b"), "b"));
        QVERIFY(test::writeFile(dir.filePath("pw"), "pw\n"));
        // encrypt and decrypt must give the same code and message, and leave the folder empty.
        for (const char *command : {"encrypt", "decrypt"}) {
            const test::CliRun run = test::runCli(QStringList{QString::fromLatin1(command), "--password-file", dir.filePath("pw")}
                                                  + pathsIn(dir.path(), inputs) + QStringList{dir.filePath(last)});
            QCOMPARE(run.exitCode, exitCode);
            QVERIFY2(run.err.contains(message), qPrintable(run.err));
            QCOMPARE(test::entriesOf(dir.filePath("folder")), QStringList{});
        }
    }

    // On exFAT (case-insensitive), two inputs whose names differ in case get
    // one output name: the later one is refused even with --force, with its
    // reason, and the earlier output stays whole. A file of another spelling
    // that was there before the run is still replaced.
    void cliTwoSpellingsOfOneNameOnExfat_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QString>("before"); // on the stick before the run, if anything
        QTest::addColumn<QString>("output"); // the one output left
        QTest::newRow("encrypt") << "encrypt" << QStringList{"x/Report.txt", "y/report.txt"} << "" << "Report.txt.vdl";
        QTest::newRow("decrypt") << "decrypt" << QStringList{"x/Report.vdl", "y/report.vdl"} << "" << "Report";
        QTest::newRow("encrypt, an older REPORT.TXT.VDL there")
            << "encrypt" << QStringList{"x/Report.txt", "y/report.txt"} << "REPORT.TXT.VDL" << "Report.txt.vdl";
    }
    void cliTwoSpellingsOfOneNameOnExfat()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, inputs);
        QFETCH(QString, before);
        QFETCH(QString, output);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ExfatStick stick(dir.path());
        bool skip = false;
        // Environment shortfalls skip the test; other mount problems fail it.
        if (const QString why = stick.mount(skip); !why.isEmpty()) {
            if (skip)
                QSKIP(qPrintable(why));
            QFAIL(qPrintable(why));
        }
        QVERIFY(QDir(dir.path()).mkpath("x") && QDir(dir.path()).mkpath("y"));
        QVERIFY(test::writeFile(dir.filePath("pw"), "pw\n"));
        const QString password = QStringLiteral("pw");
        for (const QString &input : std::as_const(inputs)) {
            // A ".vdl" input is first made by encrypting its plain file into it, so each plaintext
            // carries its own path, which tells the outputs apart.
            const QString plain = input.endsWith(".vdl") ? input.chopped(4) : input;
            QVERIFY(test::writeFile(dir.filePath(plain), plain.toUtf8() + " data"));
            if (plain != input)
                QCOMPARE(test::runCli({"encrypt", "--password-file", dir.filePath("pw"), "--strength", "interactive",
                                       dir.filePath(plain), dir.filePath(input)}).exitCode, 0);
        }
        if (!before.isEmpty())
            QVERIFY(test::writeFile(stick.path() + '/' + before, "older"));

        QStringList args{command, "--force", "--password-file", dir.filePath("pw")};
        if (command == "encrypt")
            args << "--strength" << "interactive";
        const test::CliRun run = test::runCli(args + pathsIn(dir.path(), inputs) + QStringList{stick.path()});
        // Exit code 2 for this partial success.
        QVERIFY2(run.exitCode == 2, qPrintable(run.err));
        const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        // Three lines: the first file's success, the second's refusal, and the summary.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[1], dir.filePath(inputs[1]) + ": " + encfile::earlierOutputText(stick.path() + '/' + output));
        QCOMPARE(lines[2], command == "encrypt" ? QStringLiteral("成功加密 1/2 个文件。") : QStringLiteral("成功解密 1/2 个文件。"));
        // One entry is left, in the first input's spelling. In the third row, the older upper-case
        // file was replaced by it.
        QCOMPARE(test::entriesOf(stick.path()), QStringList{output});
        const QString written = stick.path() + '/' + output;
        // The content comes from x/Report, the first input.
        const QByteArray expected = "x/Report" + QByteArray(command == "encrypt" ? ".txt" : "") + " data";
        QCOMPARE(command == "encrypt" ? decrypted(written, password, dir.filePath("back")).value_or("not decrypted")
                                      : test::readFile(written),
                 expected);
    }

    // Ctrl-C while the files are worked on: a prefix of them is whole, the
    // rest absent, nothing else left, and the status says interrupted.
    void cliInterruptKeepsWholeFilesOnly()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir("out"));
        QStringList inputs;
        // Five 32 MiB files, large enough that the run usually cannot finish before the interrupt.
        const QByteArray plain = test::randomBytes(32 << 20, 3);
        for (int i = 1; i <= 5; ++i) {
            inputs << dir.filePath(QStringLiteral("f%1").arg(i));
            QVERIFY(test::writeFile(inputs.last(), plain));
        }
        QVERIFY(test::writeFile(dir.filePath("pw"), "pw\n"));
        QProcess process;
        test::prepare(process, {});
        process.start(test::cliPath(), QStringList{"encrypt", "--password-file", dir.filePath("pw"), "--strength",
                                                   "interactive"} + inputs + QStringList{dir.filePath("out")});
        QVERIFY(process.waitForStarted());
        // Polls until two entries appear in the output folder or the process exits.
        while (process.state() == QProcess::Running && test::entriesOf(dir.filePath("out")).size() < 2)
            QThread::msleep(2);
        QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
        const test::CliRun run = test::finish(process, 60000);
        const QStringList written = test::entriesOf(dir.filePath("out"));
        // If all five finished first, the test has nothing to check.
        if (written.size() == 5)
            QSKIP("every file was finished before the interrupt arrived");
        QCOMPARE(run.exitCode, 130);
        QVERIFY(written.size() >= 2);
        for (qsizetype i = 0; i < written.size(); ++i)
            QCOMPARE(written[i], QStringLiteral("f%1.vdl").arg(i + 1)); // in order, nothing else
        QVERIFY2(run.err.contains(QStringLiteral("已取消")) || run.err.contains(QStringLiteral("未处理")), qPrintable(run.err));
        // Each kept output must pass verify, so none was cut short.
        const test::CliRun check = test::runCli(QStringList{"verify", "--password-file", dir.filePath("pw")}
                                                + pathsIn(dir.filePath("out"), written));
        QCOMPARE(check.exitCode, 0);
    }
};

QTEST_GUILESS_MAIN(SeveralFilesTest)
#include "several_files_test.moc"
