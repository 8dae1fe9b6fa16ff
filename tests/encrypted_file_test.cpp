// The four items of an encrypted file and the order of their checks, on
// streams that authenticate but carry wrong items.
#include "encfile/digest.h"
#include "encfile/encrypted_file.h"
#include "test_support.h"

#include <QBuffer>
#include <QTest>

using namespace vardelin;
using encfile::CommandStatus;

namespace {

// The items in the order craft writes them. The defaults make a sound file for the password "pw",
// and each test row changes one or two of them.
struct Items {
    quint32 signature = encfile::kSignature;
    QByteArray passwordDigest = encfile::md5Text("pw");
    // Left null, craft writes the MD5 text of the payload. Setting it writes this value instead,
    // even when it is wrong.
    QByteArray contentDigest;
    QByteArray payload;
    QByteArray trailing; // plaintext after the payload
};

// Writes the items through a StreamWriter under the given keys into an in-memory file: signature,
// password digest, content digest, payload length, payload, then any trailing bytes. begin must
// come before the items, and finish after them.
QByteArray craft(const Items &items, const stream::StreamKeys &keys)
{
    QByteArray file;
    QBuffer out(&file);
    out.open(QIODevice::WriteOnly);
    stream::StreamWriter writer(out, keys);
    writer.begin();
    writer.writeInt32(items.signature);
    writer.writeText(items.passwordDigest);
    // isNull, not isEmpty: only a default-constructed array falls back to the real digest.
    writer.writeText(items.contentDigest.isNull() ? encfile::md5Text(items.payload) : items.contentDigest);
    // The length counts only the payload, so trailing bytes lie past the declared end.
    writer.writeBytesLength(quint64(items.payload.size()));
    writer.writeRaw(items.payload);
    writer.writeRaw(items.trailing);
    writer.finish();
    return file;
}

// Opens a reader over the file and returns WrongPassword when the header or the key fails.
// Otherwise it checks the items against the digest of "pw" and fills tags, which write needs
// afterwards.
CommandStatus verify(QByteArray file, const stream::StreamKeys &keys, QByteArray &tags)
{
    QBuffer in(&file);
    in.open(QIODevice::ReadOnly);
    stream::StreamReader reader(in);
    if (!reader.readHeader() || !reader.unlock(keys))
        return CommandStatus::WrongPassword;
    return encfile::verifyEncryptedItems(reader, encfile::md5Text("pw"), {}, tags);
}

// Opens the file the same way as verify, then writes the payload to sink. It accepts only what the
// tags from an earlier verify cover.
CommandStatus write(QByteArray file, const stream::StreamKeys &keys, const QByteArray &tags, QByteArray &sink)
{
    QBuffer in(&file);
    in.open(QIODevice::ReadOnly);
    stream::StreamReader reader(in);
    if (!reader.readHeader() || !reader.unlock(keys))
        return CommandStatus::WrongPassword;
    QBuffer out(&sink);
    out.open(QIODevice::WriteOnly);
    return encfile::writeVerifiedPayload(reader, encfile::md5Text("pw"), out, {}, tags);
}

} // namespace

class EncryptedFileTest : public QObject {
    Q_OBJECT
private slots:
    // Known MD5 vectors. The text is 32 lower-case hex digits, which the upper-case row of
    // itemsAreCheckedInOrder depends on.
    void digestTextIsLowerCaseHex()
    {
        QCOMPARE(encfile::md5Text(""), QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
        QCOMPARE(encfile::md5Text("abc"), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
    }

    // Row 6 spoils both the signature and the password digest and expects NotEncryptedFile, so the
    // signature must be checked before the password digest.
    void itemsAreCheckedInOrder_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<CommandStatus>("expected");
        QTest::newRow("sound") << 0 << CommandStatus::Succeeded;
        QTest::newRow("signature differs") << 1 << CommandStatus::NotEncryptedFile;
        QTest::newRow("password digest differs") << 2 << CommandStatus::WrongPassword;
        QTest::newRow("password digest upper case") << 3 << CommandStatus::WrongPassword;
        QTest::newRow("content digest differs") << 4 << CommandStatus::Tampered;
        QTest::newRow("bytes after the payload") << 5 << CommandStatus::Tampered;
        QTest::newRow("signature wrong and digest wrong") << 6 << CommandStatus::NotEncryptedFile;
    }
    void itemsAreCheckedInOrder()
    {
        QFETCH(int, fault);
        QFETCH(CommandStatus, expected);
        stream::StreamKeys keys;
        QVERIFY(stream::deriveStreamKeys("pw", stream::randomSalt(), test::kCheap, keys)
                == stream::KeyDerivationResult::Ok);
        Items items;
        items.payload = test::randomBytes(70000);
        switch (fault) {
        // Any value other than kSignature makes the file unrecognised.
        case 1: items.signature = 0x27C4E95A; break;
        case 2: items.passwordDigest = encfile::md5Text("other"); break;
        // The same digest in upper case still counts as a wrong password, so the comparison is
        // case-sensitive.
        case 3: items.passwordDigest = items.passwordDigest.toUpper(); break;
        case 4: items.contentDigest = encfile::md5Text("other"); break;
        // One byte past the declared length is Tampered, even though the content digest matches
        // the payload.
        case 5: items.trailing = "x"; break;
        case 6: items.signature = 0; items.passwordDigest = "0"; break;
        default: break;
        }
        QByteArray file = craft(items, keys);
        QByteArray tags;
        QCOMPARE(verify(file, keys, tags), expected);
        // Only a sound file goes on to the writing pass. It must return exactly the payload, using
        // the tags verify produced.
        if (expected == CommandStatus::Succeeded) {
            QByteArray sink;
            QCOMPARE(write(file, keys, tags, sink), CommandStatus::Succeeded);
            QCOMPARE(sink, items.payload);
        }
    }

    // The two-thread writer gives the same bytes as a plain sequential one
    // under the same keys, and both passes read them back.
    void parallelWriterMatchesSequentialWriting_data()
    {
        QTest::addColumn<qint64>("size");
        // Edge sizes: empty, one byte, 65536 bytes, and one and five bytes past whole mebibytes.
        for (qint64 size : {0LL, 1LL, 65536LL, (1LL << 20) + 1, 3 * (1LL << 20) + 5})
            QTest::addRow("%lld", size) << size;
    }
    void parallelWriterMatchesSequentialWriting()
    {
        QFETCH(qint64, size);
        stream::StreamKeys keys;
        QVERIFY(stream::deriveStreamKeys("pw", stream::randomSalt(), test::kCheap, keys)
                == stream::KeyDerivationResult::Ok);
        QByteArray payload = test::randomBytes(size, 9);
        QBuffer plain(&payload);
        plain.open(QIODevice::ReadOnly);
        QByteArray parallel;
        QBuffer out(&parallel);
        out.open(QIODevice::WriteOnly);
        stream::StreamWriter writer(out, keys);
        QVERIFY(writer.begin());
        // writeEncryptedItems reads the plaintext itself. Its output must equal craft's byte for
        // byte under the same keys.
        QCOMPARE(encfile::writeEncryptedItems(writer, encfile::md5Text("pw"), plain, size, {}),
                 CommandStatus::Succeeded);

        Items items;
        items.payload = payload;
        QCOMPARE(parallel, craft(items, keys));

        QByteArray tags, back;
        QCOMPARE(verify(parallel, keys, tags), CommandStatus::Succeeded);
        QCOMPARE(write(parallel, keys, tags, back), CommandStatus::Succeeded);
        QCOMPARE(back, payload);
    }

    // The writing pass accepts only the chunks the verifying pass checked,
    // even when the file was replaced by another sound one under the same key.
    void writingPassRefusesAFileChangedSinceChecked()
    {
        stream::StreamKeys keys;
        QVERIFY(stream::deriveStreamKeys("pw", stream::randomSalt(), test::kCheap, keys)
                == stream::KeyDerivationResult::Ok);
        Items first, second;
        // Different seeds give two different payloads of the same size, and both are sound under
        // one key.
        first.payload = test::randomBytes(200000, 1);
        second.payload = test::randomBytes(200000, 2);
        QByteArray tags, otherTags, sink;
        QCOMPARE(verify(craft(first, keys), keys, tags), CommandStatus::Succeeded);
        QCOMPARE(verify(craft(second, keys), keys, otherTags), CommandStatus::Succeeded);
        // The tags depend on the content, not only on the key.
        QVERIFY(tags != otherTags);
        // The second file is sound, but the first file's tags refuse it, so the result is
        // Tampered.
        QCOMPARE(write(craft(second, keys), keys, tags, sink), CommandStatus::Tampered);
    }
};

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(EncryptedFileTest)
#include "encrypted_file_test.moc"
