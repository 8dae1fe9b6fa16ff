// SPDX-License-Identifier: MIT
// The four items of an encrypted file and the order of their checks, on
// streams that authenticate but carry wrong items; and the payload passes
// against a plain sequential writer.
#include "encfile/destination_status.h"
#include "files/write_back.h"
#include "encfile/digest.h"
#include "encfile/file_items.h"
#include "encfile/payload_decryption.h"
#include "encfile/payload_encryption.h"
#include "stream/stream_header.h"
#include "stream/stream_writer.h"
#include "test_support.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QTest>

using namespace vardelin;
using encfile::CommandStatus;

namespace {

// Fields of one crafted file, written in this order by craft. The defaults make a sound file for
// the password "pw". A null contentDigest means craft writes the MD5 text of payload, so a test
// sets contentDigest only to corrupt it. Assigning an empty but non-null array would write an
// empty digest instead.
struct Items {
    quint32 signature = encfile::kSignature;
    QByteArray passwordDigest = encfile::md5Text("pw");
    QByteArray contentDigest;
    QByteArray payload;
    QByteArray trailing; // plaintext after the payload
};

// Written one item after another, the plainest way there is.
QByteArray craft(const Items &items, const stream::StreamKeys &keys)
{
    // Each item goes through its own write call on one StreamWriter, in file order. The bytes that
    // result are the reference that encryptPayload must reproduce exactly in
    // encryptionMatchesSequentialWriting.
    QByteArray file;
    QBuffer out(&file);
    out.open(QIODevice::WriteOnly);
    stream::StreamWriter writer(out, keys);
    writer.begin();
    writer.write(encfile::item::int32(items.signature));
    writer.write(encfile::item::text(items.passwordDigest));
    // isNull, not isEmpty, picks the computed digest. Faults 10 and 11 set non-null digests of the
    // wrong length, so they are written as given.
    writer.write(encfile::item::text(items.contentDigest.isNull() ? encfile::md5Text(items.payload) : items.contentDigest));
    // The length prefix always comes from the real payload size here. Only
    // lengthPrefixesAreNotTrusted writes a prefix that disagrees with the bytes that follow.
    writer.write(encfile::item::bytesLength(quint64(items.payload.size())));
    writer.write(items.payload);
    // Trailing bytes sit inside the same authenticated stream, so the stream still unlocks and
    // reads to its end. Only the payload checks can reject them, which is what the "bytes after
    // the payload" row expects.
    writer.write(items.trailing);
    writer.finish();
    return file;
}

stream::StreamKeys cheapKeys()
{
    // Each call draws a fresh random salt, so two calls give different keys. Each test therefore
    // derives once and uses the same keys both to craft a file and to read it back. The derivation
    // result is not looked at.
    stream::StreamKeys keys;
    stream::deriveStreamKeys("pw", stream::randomSalt(), test::kCheap, keys);
    return keys;
}

// Runs pass on an unlocked reader over file.
template <typename Pass>
CommandStatus overFile(QByteArray file, const stream::StreamKeys &keys, Pass pass)
{
    // file is taken by value so the QBuffer points at a copy that outlives the whole pass.
    QBuffer in(&file);
    in.open(QIODevice::ReadOnly);
    stream::StreamReader reader(in);
    // A header that does not parse and keys that do not unlock are both reported as WrongPassword
    // before pass runs.
    if (!reader.readHeader() || !reader.unlock(keys))
        return CommandStatus::WrongPassword;
    return pass(reader);
}

// Equal to Items' default passwordDigest, so a file crafted with defaults passes the password
// check.
const QByteArray kDigest = encfile::md5Text("pw");

CommandStatus check(const QByteArray &file, const stream::StreamKeys &keys, QByteArray &tags)
{
    // The checking pass, with an empty third argument. It fills tags, which the writing pass in
    // write() takes to accept only the chunks checked here.
    return overFile(file, keys, [&](stream::StreamReader &r) { return encfile::checkPayload(r, kDigest, {}, tags); });
}

// The writing pass after a check, or the one-pass decrypt when tags is null;
// out holds what was committed.
CommandStatus write(const QByteArray &file, const stream::StreamKeys &keys, const QByteArray &tags, QByteArray &out)
{
    // The temporary folder is removed when write returns, so the output is read back before that.
    QTemporaryDir dir;
    files::Destination destination(dir.filePath("out"), false);
    destination.check();
    destination.open(files::Contents::Secret);
    const CommandStatus status = overFile(file, keys, [&](stream::StreamReader &r) {
        return tags.isNull() ? encfile::decryptPayload(r, kDigest, {}, destination)
                             : encfile::writeCheckedPayload(r, kDigest, {}, tags, destination);
    });
    // The final verdict combines the pass's status with whether the destination could be
    // committed. itemsAreCheckedInOrder expects out to be empty whenever this is not Succeeded.
    const CommandStatus final = encfile::finishDestination(destination, status, CommandStatus::DecryptedFileNotCreated);
    // Read after finishDestination, so out reflects what was committed, not what was written on
    // the way.
    out = test::readFile(dir.filePath("out"));
    return final;
}

} // namespace

class PayloadTest : public QObject {
    Q_OBJECT
private slots:
    void digestTextIsLowerCaseHex()
    {
        // Two fixed MD5 vectors pin the text form as 32 lower-case hex characters.
        QCOMPARE(encfile::md5Text(""), QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
        QCOMPARE(encfile::md5Text("abc"), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
        // passwordDigest on SecretBytes must give the same text as md5Text on plain bytes, or
        // files made by the two paths would disagree.
        const stream::SecretBytes digest = encfile::passwordDigest(stream::SecretBytes::copyOf("abc"));
        QCOMPARE(digest.view(), QByteArrayView("900150983cd24fb0d6963f7d28e17f72"));
    }

    void itemsAreCheckedInOrder_data()
    {
        // fault indexes the switch in itemsAreCheckedInOrder. Zero leaves the file sound.
        QTest::addColumn<int>("fault");
        QTest::addColumn<CommandStatus>("expected");
        QTest::newRow("sound") << 0 << CommandStatus::Succeeded;
        QTest::newRow("signature differs") << 1 << CommandStatus::NotEncryptedFile;
        QTest::newRow("password digest differs") << 2 << CommandStatus::WrongPassword;
        // An upper-cased copy of the right digest still fails, so the digest text is compared
        // case-sensitively.
        QTest::newRow("password digest upper case") << 3 << CommandStatus::WrongPassword;
        QTest::newRow("content digest differs") << 4 << CommandStatus::Tampered;
        // The content digest is right here, yet the one extra byte after the payload makes the
        // file Tampered.
        QTest::newRow("bytes after the payload") << 5 << CommandStatus::Tampered;
        // Both items are wrong, and the signature verdict wins, which shows the signature is
        // checked before the password digest.
        QTest::newRow("signature wrong and digest wrong") << 6 << CommandStatus::NotEncryptedFile;
        // A digest whose length is not 32 fails its own check, whatever the length.
        QTest::newRow("password digest of 31") << 7 << CommandStatus::WrongPassword;
        QTest::newRow("password digest of 33") << 8 << CommandStatus::WrongPassword;
        QTest::newRow("password digest of 0") << 9 << CommandStatus::WrongPassword;
        QTest::newRow("content digest of 31") << 10 << CommandStatus::Tampered;
        QTest::newRow("content digest of 33") << 11 << CommandStatus::Tampered;
    }
    void itemsAreCheckedInOrder()
    {
        QFETCH(int, fault);
        QFETCH(CommandStatus, expected);
        const stream::StreamKeys keys = cheapKeys();
        Items items;
        // A 70000-byte random payload for every row.
        items.payload = test::randomBytes(70000);
        // Computed once from the real payload, so faults 10 and 11 can make a 31-character digest
        // by dropping the last character and a 33-character one by appending '0'.
        const QByteArray content = encfile::md5Text(items.payload);
        switch (fault) {
        case 1: items.signature = 0x27C4E95A; break;
        case 2: items.passwordDigest = encfile::md5Text("other"); break;
        case 3: items.passwordDigest = items.passwordDigest.toUpper(); break;
        case 4: items.contentDigest = encfile::md5Text("other"); break;
        case 5: items.trailing = "x"; break;
        // A zero signature together with a one-character digest; only the signature is reported.
        case 6: items.signature = 0; items.passwordDigest = "0"; break;
        case 7: items.passwordDigest.chop(1); break;
        case 8: items.passwordDigest += '0'; break;
        case 9: items.passwordDigest.clear(); break;
        case 10: items.contentDigest = content.left(31); break;
        case 11: items.contentDigest = content + '0'; break;
        default: break;
        }
        const QByteArray file = craft(items, keys);
        QByteArray tags, out;
        // The checking pass gives the row's verdict and leaves tags for the second write below.
        QCOMPARE(check(file, keys, tags), expected);
        // One pass over the same file reaches the same verdict and keeps nothing unless sound.
        QCOMPARE(write(file, keys, QByteArray(), out), expected);
        // The one-pass decrypt leaves no output at all unless the file is sound.
        QCOMPARE(out, expected == CommandStatus::Succeeded ? items.payload : QByteArray());
        // tags are only used after a successful check, so the two-pass write runs only for the
        // sound row.
        if (expected == CommandStatus::Succeeded) {
            QCOMPARE(write(file, keys, tags, out), CommandStatus::Succeeded);
            QCOMPARE(out, items.payload);
        }
    }

    void lengthPrefixesAreNotTrusted_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<CommandStatus>("expected");
        const QByteArray head = encfile::item::int32(encfile::kSignature) + encfile::item::text(kDigest);
        // Declares 2^62 payload bytes after the digest of an empty payload, and the stream then
        // ends. The verdict must be Tampered.
        QTest::newRow("payload length of 2^62") << head + encfile::item::text(encfile::md5Text(""))
                + encfile::item::bytesLength(quint64(1) << 62) << CommandStatus::Tampered;
        // The digest matches "ab" and two bytes follow, but the prefix claims 3. The stream ends
        // one byte short, which gives Tampered.
        QTest::newRow("payload length one too many") << head + encfile::item::text(encfile::md5Text("ab"))
                + encfile::item::bytesLength(3) + "ab" << CommandStatus::Tampered;
        // An int32 of 0xffffffff stands where the password digest's length would be. The verdict
        // is WrongPassword, like the other digest lengths that are not 32.
        QTest::newRow("password digest of 2^32-1") << encfile::item::int32(encfile::kSignature)
                + encfile::item::int32(0xffffffffu) << CommandStatus::WrongPassword;
        // The same huge length in the content digest's place gives Tampered.
        QTest::newRow("content digest of 2^32-1") << head + encfile::item::int32(0xffffffffu) << CommandStatus::Tampered;
        // A stream that ends right after the signature is Tampered, not WrongPassword.
        QTest::newRow("signature only") << encfile::item::int32(encfile::kSignature) << CommandStatus::Tampered;
        // A three-byte plaintext is also Tampered.
        QTest::newRow("three bytes") << QByteArray("\x5B\xE9\xC4", 3) << CommandStatus::Tampered;
    }
    void lengthPrefixesAreNotTrusted()
    {
        QFETCH(QByteArray, plain);
        QFETCH(CommandStatus, expected);
        const stream::StreamKeys keys = cheapKeys();
        QByteArray file;
        {
            QBuffer out(&file);
            out.open(QIODevice::WriteOnly);
            stream::StreamWriter writer(out, keys);
            // The plaintext goes in with a single write, outside craft, so these bytes need not
            // follow the item framing. The scope closes the QBuffer before check reads file.
            QVERIFY(writer.begin() && writer.write(plain) && writer.finish());
        }
        QByteArray tags;
        QCOMPARE(check(file, keys, tags), expected);
    }

    // The overlapped encryption gives the same bytes as the plain sequential
    // writer under the same keys, and every pass reads them back.
    void encryptionMatchesSequentialWriting_data()
    {
        QTest::addColumn<qint64>("size");
        // Sizes run from empty and one byte, through two sizes near 65536, to sizes above one and
        // five MiB that have a small remainder.
        for (qint64 size : {0LL, 1LL, 65536LL - 84, 65536LL, (1LL << 20) + 1, 5 * (1LL << 20) + 5})
            QTest::addRow("%lld", size) << size;
    }
    void encryptionMatchesSequentialWriting()
    {
        QFETCH(qint64, size);
        QTemporaryDir dir;
        const QByteArray payload = test::randomBytes(size, 9);
        QVERIFY(test::writeFile(dir.filePath("plain"), payload));
        QFile plain(dir.filePath("plain"));
        QVERIFY(plain.open(QIODevice::ReadOnly));
        // The encryptor reads the plaintext through this source over the open QFile.
        encfile::PlainFileSource source(plain, dir.filePath("plain"));
        const stream::SecretBytes password = stream::SecretBytes::copyOf("pw");
        const stream::SecretBytes digest = encfile::passwordDigest(password);
        files::Destination destination(dir.filePath("enc"), false);
        QCOMPARE(destination.check(), files::CheckResult::Usable);
        QVERIFY(destination.open(files::Contents::Ordinary));
        // An interactive cost keeps the key busy long enough that the MD5 pass reads ahead.
        const CommandStatus status = encfile::encryptPayload(
            {source, size, password, digest, stream::KdfCost::interactive(), destination, {}});
        QCOMPARE(encfile::finishDestination(destination, status, CommandStatus::EncryptedFileNotCreated),
                 CommandStatus::Succeeded);
        const QByteArray encrypted = test::readFile(dir.filePath("enc"));

        stream::ParsedHeader header;
        // The key is derived again from the salt and cost stored in the header, so craft can
        // rebuild the file under the same keys.
        QCOMPARE(stream::parseHeader(encrypted, header), stream::StreamError::None);
        stream::StreamKeys keys;
        QVERIFY(stream::deriveStreamKeys("pw", header.salt, header.cost, keys) == stream::KeyDerivationResult::Ok);
        Items items;
        items.payload = payload;
        // Byte equality with craft shows that the overlapped encryption writes exactly what the
        // sequential item-by-item writer would.
        QCOMPARE(encrypted, craft(items, keys));

        QByteArray tags, back;
        // The encrypted file must also pass the two-pass decrypt and give back the payload.
        QCOMPARE(check(encrypted, keys, tags), CommandStatus::Succeeded);
        QCOMPARE(write(encrypted, keys, tags, back), CommandStatus::Succeeded);
        QCOMPARE(back, payload);
    }

    // Waiting on a range consumes the file's write error, so write-back
    // must keep it for the final decision (a device cannot take it at all).
    void writeBackKeepsADiskError()
    {
        // /dev/null is a device, not a regular file, and its handle is what WriteBack is given.
        QFile device(QStringLiteral("/dev/null"));
        QVERIFY(device.open(QIODevice::WriteOnly));
        files::WriteBack writeBack(device.handle());
        QVERIFY(!writeBack.failed());
        // Advancing 256 MiB over this handle must leave failed() set on Linux. Elsewhere the
        // result is not checked.
        writeBack.advance(qint64(256) << 20);
#ifdef Q_OS_LINUX
        QVERIFY(writeBack.failed());
#endif
    }

    // The writing pass accepts only the chunks the checking pass checked,
    // even when the file was replaced by another sound one under the same key.
    void writingPassRefusesAFileChangedSinceChecked()
    {
        const stream::StreamKeys keys = cheapKeys();
        Items first, second;
        // Two payloads from different seeds, crafted under the same keys, so both check as sound.
        first.payload = test::randomBytes(200000, 1);
        second.payload = test::randomBytes(200000, 2);
        QByteArray tags, otherTags, sink;
        QCOMPARE(check(craft(first, keys), keys, tags), CommandStatus::Succeeded);
        QCOMPARE(check(craft(second, keys), keys, otherTags), CommandStatus::Succeeded);
        // The tags depend on the content, so one file's tags do not fit another.
        QVERIFY(tags != otherTags);
        // Writing the second file with the first file's tags is Tampered, and nothing is
        // committed.
        QCOMPARE(write(craft(second, keys), keys, tags, sink), CommandStatus::Tampered);
        QCOMPARE(sink, QByteArray());
    }
};

QTEST_GUILESS_MAIN(PayloadTest)
#include "payload_test.moc"
