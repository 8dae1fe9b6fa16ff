// SPDX-License-Identifier: MIT
// The encrypt and decrypt commands through a host, as the window runs them:
// round trips, every rejection with its exact message, and writes that are
// all or nothing.
#include "encfile/decrypt_command.h"
#include "encfile/encrypt_command.h"
#include "stream/chunk_cipher.h"
#include "stream/stream_header.h"
#include "test_support.h"

#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using namespace vardelin;
using encfile::CommandStatus;
using encfile::MessageIcon;
using test::FakeHost;

namespace {

// Exact error texts the decrypt command shows; damagedFilesAreRefused and missingFilesAreReported
// compare them character for character, so each must match the command's wording exactly.
const QString kOpenFailed = QStringLiteral("打开指定加密文件失败！");
const QString kNotEncrypted = QStringLiteral("指定文件不是加密文件！");
const QString kWrongPassword = QStringLiteral("不正确的密码！");
const QString kTampered = QStringLiteral("文件已经被非法篡改！");

// Sets a file-size limit for this process while alive; writes past it fail.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first: by default a write past the limit raises it and kills the test
    // process, while ignored it makes the write fail with an error that the command must report.
    // Only the soft limit is lowered, so the hard limit in saved_ still allows the destructor to
    // raise it back.
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Restores the limits read in the constructor; SIGXFSZ stays ignored for the rest of the run.
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    // Both soft and hard limits as they were before this object existed.
    rlimit saved_{};
};

} // namespace

// Every test works inside dir_; initTestCase builds plain_ and its encryption encrypted_ once, and
// later tests reuse both as fixtures, so initTestCase must run first.
class CommandsTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // 2,500,000 random bytes from seed 7, also kept on disk as fixture.plain.
    QByteArray plain_;
    QByteArray encrypted_; // plain_ under "pw"

    QString path(const QString &name) const { return dir_.filePath(name); }

    // Every encryption in this test goes through here with the same kCheap argument; runDecrypt
    // takes no such argument and is called directly.
    CommandStatus encrypt(FakeHost &host) { return encfile::runEncrypt(host, test::kCheap); }

    // save is the answer the fake save dialog gives: a path to write to, or std::nullopt, which
    // cancelledSaveDialogWritesAndShowsNothing shows the commands treat as a cancelled dialog.
    FakeHost hostFor(const QString &file, const QString &password, std::optional<QString> save)
    {
        FakeHost host;
        host.fileName = file;
        host.passwordText = password;
        host.saveAnswer = std::move(save);
        return host;
    }

    // Fails unless exactly one message was shown; the expected title is chosen from the icon, one
    // title for Error and the other for any other icon.
    void expectOnlyMessage(const FakeHost &host, const QString &text, MessageIcon icon)
    {
        QCOMPARE(host.messages.size(), 1);
        QCOMPARE(host.messages[0].text, text);
        QCOMPARE(host.messages[0].icon, icon);
        QCOMPARE(host.messages[0].title, icon == MessageIcon::Error ? QStringLiteral("错误") : QStringLiteral("成功"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        plain_ = test::randomBytes(2500000, 7); // several I/O blocks, many chunks
        QVERIFY(test::writeFile(path("fixture.plain"), plain_));
        FakeHost host = hostFor(path("fixture.plain"), "pw", path("fixture.enc"));
        // The fixture is encrypted through the same command under test; encrypted_ is then read
        // back from disk so damaged copies start from real output.
        QCOMPARE(encrypt(host), CommandStatus::Succeeded);
        encrypted_ = test::readFile(path("fixture.enc"));
    }

    void roundTrip_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("password");
        // Sizes straddle a chunk: with the 84 extra bytes, a payload of chunk - 84 exactly fills
        // the first chunk, so the rows one below and one above cover both sides of that edge, and
        // chunk - 1, chunk and chunk + 1 the edge of the plain data itself.
        const qint64 chunk = stream::kChunkPlainSize;
        const qint64 items = 84; // signature, two digests and the payload length
        for (qint64 size : {0LL, 1LL, chunk - items - 1, chunk - items, chunk - items + 1, chunk - 1, chunk,
                            chunk + 1, 3 * 1024 * 1024LL + 7})
            QTest::addRow("%lld bytes", size) << size << QStringLiteral("密码 pass");
        QTest::newRow("empty password") << 1000LL << QString();
    }
    void roundTrip()
    {
        QFETCH(qint64, size);
        QFETCH(QString, password);
        // The seed is the size, so every row gets different but reproducible data; the 0-byte row
        // writes an empty file.
        const QByteArray plain = test::randomBytes(size, quint32(size));
        QVERIFY(test::writeFile(path("rt.plain"), plain));

        FakeHost enc = hostFor(path("rt.plain"), password, path("rt.enc"));
        QCOMPARE(encrypt(enc), CommandStatus::Succeeded);
        expectOnlyMessage(enc, "创建加密文件“" + path("rt.enc") + "”成功！", MessageIcon::Information);
        // Read back after encryption to show the command never writes to its source.
        QCOMPARE(test::readFile(path("rt.plain")), plain); // the plain file is never changed

        FakeHost dec = hostFor(path("rt.enc"), password, path("rt.out"));
        QCOMPARE(encfile::runDecrypt(dec), CommandStatus::Succeeded);
        expectOnlyMessage(dec, "创建解密文件“" + path("rt.out") + "”成功！", MessageIcon::Information);
        QCOMPARE(test::readFile(path("rt.out")), plain);
        // Progress is counted in plain bytes, and the last report reaches the total; for the
        // 0-byte row both are 0.
        QCOMPARE(dec.lastDone, size);
        QCOMPARE(dec.lastTotal, size);

        // For the empty-password row the wrong password is just "x". The failure must come before
        // anything is written.
        FakeHost wrong = hostFor(path("rt.enc"), password + "x", path("never"));
        QCOMPARE(encfile::runDecrypt(wrong), CommandStatus::WrongPassword);
        QVERIFY(!QFile::exists(path("never")));
    }

    void damagedFilesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        const QByteArray &e = encrypted_;
        const qint64 h = stream::kHeaderSize;
        const qint64 c = stream::kChunkCipherSize;
        // Copies the fixture and flips the lowest bit of one byte, so each row damages exactly one
        // byte.
        const auto flipped = [&e](qint64 at) {
            QByteArray copy = e;
            copy[at] = char(copy[at] ^ 0x01);
            return copy;
        };
        // The i-th encrypted chunk after the header; chunk(1), for example, spans h + c up to h +
        // 2 * c.
        const auto chunk = [&](int i) { return e.mid(h + i * c, c); };

        QTest::newRow("wrong password") << e << "PW" << kWrongPassword;
        QTest::newRow("empty file") << QByteArray() << "pw" << kNotEncrypted;
        QTest::newRow("3 bytes") << QByteArray("abc") << "pw" << kNotEncrypted;
        QTest::newRow("plain text") << QByteArray("hello, this is not encrypted at all") << "pw" << kNotEncrypted;
        QTest::newRow("random bytes") << test::randomBytes(5000) << "pw" << kNotEncrypted;
        // The expected message switches at 9 bytes: the cut at 4 gives kNotEncrypted, the cut at 9
        // and every longer cut give kTampered, including a cut of only the last byte.
        for (qint64 cut : {4LL, 9LL, 40LL, h, h + 1, h + 100, h + c, h + 2 * c + 5, e.size() - 1})
            QTest::addRow("cut at %lld", cut) << e.left(cut) << "pw" << (cut < 9 ? kNotEncrypted : kTampered);
        QTest::newRow("flip in magic") << flipped(0) << "pw" << kNotEncrypted;
        QTest::newRow("flip in cost") << flipped(10) << "pw" << kTampered;          // ops out of bounds
        QTest::newRow("flip in salt") << flipped(20) << "pw" << kWrongPassword;     // key check fails
        QTest::newRow("flip in header MAC") << flipped(h - 1) << "pw" << kWrongPassword;
        QTest::newRow("flip in first chunk") << flipped(h + 3) << "pw" << kTampered;
        QTest::newRow("flip in middle chunk") << flipped(h + c + c / 2) << "pw" << kTampered;
        QTest::newRow("flip in final tag") << flipped(e.size() - 1) << "pw" << kTampered;
        QTest::newRow("one byte appended") << e + "x" << "pw" << kTampered;
        QTest::newRow("a chunk appended") << e + chunk(1) << "pw" << kTampered;
        // Header, chunks 0, 2, 1, then the rest: every byte is genuine, only the order changes.
        // This needs at least three full chunks, which the 2,500,000-byte fixture has.
        QTest::newRow("chunks swapped") << e.left(h) + chunk(0) + chunk(2) + chunk(1) + e.mid(h + 3 * c) << "pw" << kTampered;
        QTest::newRow("chunk dropped") << e.left(h) + chunk(0) + chunk(2) + e.mid(h + 3 * c) << "pw" << kTampered;
        QTest::newRow("chunk duplicated") << e.left(h + 2 * c) + chunk(1) + e.mid(h + 2 * c) << "pw" << kTampered;
        QTest::newRow("final chunk dropped") << e.left(h + 3 * c) << "pw" << kTampered;
    }
    void damagedFilesAreRefused()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, password);
        QFETCH(QString, message);
        QVERIFY(test::writeFile(path("bad.enc"), file));
        // A listing of the directory before the run, compared afterwards, catches any output or
        // leftover temporary file, not only bad.out.
        const QStringList before = test::entriesOf(dir_.path());

        FakeHost host = hostFor(path("bad.enc"), password, path("bad.out"));
        QVERIFY(encfile::runDecrypt(host) != CommandStatus::Succeeded);
        expectOnlyMessage(host, message, MessageIcon::Error);
        // Damage is found before the user is asked where to save.
        QCOMPARE(host.saveDialogsShown, 0);
        QCOMPARE(test::entriesOf(dir_.path()), before);
        QCOMPARE(test::readFile(path("bad.enc")), file);
    }

    // A folder is encrypted as a whole (folder_encrypt_test), but never
    // into itself; it is not a file to decrypt.
    void folderIsNotAFileToWorkOn()
    {
        // The temporary folder itself is the source, with the destination inside it.
        FakeHost enc = hostFor(dir_.path(), "pw", path("out"));
        QCOMPARE(encrypt(enc), CommandStatus::DestinationInsideFolder);
        expectOnlyMessage(enc, "加密文件不能保存在要加密的文件夹中！", MessageIcon::Error);
        FakeHost dec = hostFor(dir_.path(), "pw", path("out"));
        QCOMPARE(encfile::runDecrypt(dec), CommandStatus::EncryptedFileNotRegular);
        expectOnlyMessage(dec, "指定文件不是普通文件！", MessageIcon::Error);
        QVERIFY(!QFile::exists(path("out")));
    }

    void missingFilesAreReported()
    {
        // An empty name and a missing path are treated alike: encrypt reports the plain file
        // missing, while decrypt reports that it failed to open, both before any save dialog.
        for (const QString &name : {QString(), path("no-such-file")}) {
            FakeHost enc = hostFor(name, "pw", path("out"));
            QCOMPARE(encrypt(enc), CommandStatus::PlainFileMissing);
            expectOnlyMessage(enc, "指定文件不存在！", MessageIcon::Error);
            QCOMPARE(enc.saveDialogsShown, 0);

            FakeHost dec = hostFor(name, "pw", path("out"));
            QCOMPARE(encfile::runDecrypt(dec), CommandStatus::EncryptedFileNotOpened);
            expectOnlyMessage(dec, kOpenFailed, MessageIcon::Error);
            QCOMPARE(dec.saveDialogsShown, 0);
            QVERIFY(!QFile::exists(path("out")));
        }
    }

    void cancelledSaveDialogWritesAndShowsNothing()
    {
        const QStringList before = test::entriesOf(dir_.path());
        FakeHost enc = hostFor(path("fixture.plain"), "pw", std::nullopt);
        QCOMPARE(encrypt(enc), CommandStatus::Cancelled);
        FakeHost dec = hostFor(path("fixture.enc"), "pw", std::nullopt);
        QCOMPARE(encfile::runDecrypt(dec), CommandStatus::Cancelled);
        // Each command asks exactly once and stops at the nullopt answer.
        QCOMPARE(enc.saveDialogsShown + dec.saveDialogsShown, 2);
        QVERIFY(enc.messages.isEmpty() && dec.messages.isEmpty());
        QCOMPARE(test::entriesOf(dir_.path()), before);
    }

    void cancelLeavesNothingAndShowsNothing_data()
    {
        QTest::addColumn<bool>("encrypting");
        QTest::addColumn<QString>("point");
        for (bool encrypting : {true, false})
            for (const char *point : {"key derivation", "middle", "end", "writing pass"})
                QTest::addRow("%s, %s", encrypting ? "encrypt" : "decrypt", point) << encrypting << QString(point);
    }
    void cancelLeavesNothingAndShowsNothing()
    {
        QFETCH(bool, encrypting);
        QFETCH(QString, point);
        // The destination already exists; cancelling at any point must leave its old contents
        // untouched.
        QVERIFY(test::writeFile(path("existing"), "keep me"));
        const QStringList before = test::entriesOf(dir_.path());
        FakeHost host = hostFor(path(encrypting ? "fixture.plain" : "fixture.enc"), "pw", path("existing"));
        // Called with each progress report; the predicate decides at which report the command is
        // cancelled. The "key derivation" case relies on a total of -1 being reported during that
        // phase, and "writing pass" cancels at the first report with done > 0 after the save
        // dialog.
        host.cancelWhen = [&](qint64 done, qint64 total) {
            if (point == "key derivation")
                return total == -1;
            if (point == "middle")
                return done > 0 && done < total;
            if (point == "end")
                return total > 0 && done == total;
            return host.saveDialogsShown > 0 && done > 0; // after the save dialog
        };
        // The same cancellation points are checked for both commands.
        const CommandStatus status = encrypting ? encrypt(host) : encfile::runDecrypt(host);
        QCOMPARE(status, CommandStatus::Cancelled);
        QVERIFY(host.messages.isEmpty());
        QCOMPARE(test::readFile(path("existing")), QByteArray("keep me"));
        QCOMPARE(test::entriesOf(dir_.path()), before);
    }

    // Other readers take at most 4096 bytes of password: a longer one would
    // make a file only this program could open. Bytes, not characters.
    void passwordLengthLimit_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<CommandStatus>("expected");
        // 4096 ASCII letters are 4096 UTF-8 bytes, exactly the limit; 1366 characters of 3 bytes
        // each are 4098 bytes, over the limit although far fewer characters.
        QTest::newRow("4096 bytes") << QString(4096, u'a') << CommandStatus::Succeeded;
        QTest::newRow("4097 bytes") << QString(4097, u'a') << CommandStatus::PasswordTooLong;
        QTest::newRow("1366 characters of 3 bytes") << QString(1366, u'密') << CommandStatus::PasswordTooLong;
    }
    void passwordLengthLimit()
    {
        QFETCH(QString, password);
        QFETCH(CommandStatus, expected);
        // Removed first so that the existence check reflects only this row's result.
        QFile::remove(path("long.enc"));
        FakeHost enc = hostFor(path("fixture.plain"), password, path("long.enc"));
        QCOMPARE(encrypt(enc), expected);
        QCOMPARE(QFile::exists(path("long.enc")), expected == CommandStatus::Succeeded);
        if (expected != CommandStatus::Succeeded)
            expectOnlyMessage(enc, "密码不能超过4096字节！", MessageIcon::Error);
    }

    void plainFileAsItsOwnDestination()
    {
        QVERIFY(test::writeFile(path("self"), plain_));
        // Source and save answer are the same path, which encryption refuses before touching the
        // file.
        FakeHost enc = hostFor(path("self"), "pw", path("self"));
        QCOMPARE(encrypt(enc), CommandStatus::DestinationIsSource);
        expectOnlyMessage(enc, "不能用加密文件覆盖原文件！", MessageIcon::Error);
        QCOMPARE(test::readFile(path("self")), plain_);

        // Decrypting over the encrypted file is allowed: it is replaced only once checked.
        QVERIFY(test::writeFile(path("self.enc"), encrypted_));
        // Decrypting onto its own source succeeds, and the file ends up holding plain_.
        FakeHost dec = hostFor(path("self.enc"), "pw", path("self.enc"));
        QCOMPARE(encfile::runDecrypt(dec), CommandStatus::Succeeded);
        QCOMPARE(test::readFile(path("self.enc")), plain_);
    }

    void unwritableDestinationIsAnErrorAndLeavesNothing()
    {
        // The parent folder does not exist, so no output file can be created there.
        const QString missingFolder = path("no-such-folder/out");
        FakeHost enc = hostFor(path("fixture.plain"), "pw", missingFolder);
        QCOMPARE(encrypt(enc), CommandStatus::EncryptedFileNotCreated);
        expectOnlyMessage(enc, "创建加密文件失败！", MessageIcon::Error);
        FakeHost dec = hostFor(path("fixture.enc"), "pw", missingFolder);
        QCOMPARE(encfile::runDecrypt(dec), CommandStatus::DecryptedFileNotCreated);
        expectOnlyMessage(dec, "创建解密文件失败！", MessageIcon::Error);
        QVERIFY(!QFile::exists(missingFolder));

        // A full disk: writes past 100 KB fail.
        QVERIFY(test::writeFile(path("full"), "old content"));
        const QStringList before = test::entriesOf(dir_.path());
        FakeHost encFull = hostFor(path("fixture.plain"), "pw", path("full"));
        FakeHost decFull = hostFor(path("fixture.enc"), "pw", path("full"));
        {
            // The limit lives only in this block, so the destructor restores it even if a QCOMPARE
            // returns early; 100,000 bytes is far below the size of the fixture's output, so the
            // write fails partway.
            FileSizeLimit limit(100 * 1000);
            QCOMPARE(encrypt(encFull), CommandStatus::EncryptedFileNotCreated);
            QCOMPARE(encfile::runDecrypt(decFull), CommandStatus::DecryptedFileNotCreated);
        }
        expectOnlyMessage(encFull, "创建加密文件失败！", MessageIcon::Error);
        expectOnlyMessage(decFull, "创建解密文件失败！", MessageIcon::Error);
        // The failed write left the old file as it was and no partial or temporary file behind.
        QCOMPARE(test::readFile(path("full")), QByteArray("old content"));
        QCOMPARE(test::entriesOf(dir_.path()), before);
    }

    void existingDestinationIsReplacedOnSuccess()
    {
        QVERIFY(test::writeFile(path("replace"), "old"));
        FakeHost dec = hostFor(path("fixture.enc"), "pw", path("replace"));
        QCOMPARE(encfile::runDecrypt(dec), CommandStatus::Succeeded);
        // The old three bytes are gone and the whole plaintext is there.
        QCOMPARE(test::readFile(path("replace")), plain_);
    }

    void sampleFileStillDecrypts()
    {
        // Written once with the cheapest cost; any change of the format breaks it.
        const QString data = qEnvironmentVariable("VARDELIN_TEST_DATA");
        // The sample directory comes from VARDELIN_TEST_DATA; the password file is trimmed so that
        // a trailing newline is not taken as part of the password.
        const QByteArray password = test::readFile(data + "/sample.password").trimmed();
        FakeHost dec = hostFor(data + "/sample.vdl", QString::fromUtf8(password), path("sample.out"));
        QCOMPARE(encfile::runDecrypt(dec), CommandStatus::Succeeded);
        QCOMPARE(test::readFile(path("sample.out")), test::readFile(data + "/sample.txt"));
    }
};

// Runs the test without a GUI application object.
QTEST_GUILESS_MAIN(CommandsTest)
#include "commands_test.moc"
