// SPDX-License-Identifier: MIT
// Crafted and damaged encrypted files: every prefix, every single bit flip,
// chunk sequence attacks, key-derivation costs at and around the bounds, and
// length prefixes beyond the file. Each must end in its error message with
// no save dialog and nothing written.
#include "encfile/decrypt_command.h"
#include "encfile/digest.h"
#include "encfile/encrypt_command.h"
#include "encfile/file_items.h"
#include "stream/chunk_cipher.h"
#include "stream/stream_header.h"
#include "stream/stream_writer.h"
#include "test_support.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace vardelin;
using encfile::CommandStatus;

namespace {

// The three messages the decrypt command shows when it refuses a file. decrypt() returns the one
// message shown, so each check compares the whole text against one of these.
const QString kNotEncrypted = QStringLiteral("指定文件不是加密文件！");
const QString kWrongPassword = QStringLiteral("不正确的密码！");
const QString kTampered = QStringLiteral("文件已经被非法篡改！");
// Offset of the cost field. It follows the magic, one version byte and one key-derivation byte,
// the regions the bit-flip test names. The cost is the operations limit and then the memory limit
// in KiB, each a little-endian 32-bit value, as costsAtAndAroundTheBounds writes them.
constexpr qsizetype kCostOffset = stream::kMagicSize + 2;

// Derives the keys that a file made here under "pw" uses, from that file's own salt and cost.
// Chunks and streams crafted with them then authenticate exactly as genuine ones do. The parse
// result is not checked, so this is meant only for files from encryptWith.
stream::StreamKeys keysFor(const QByteArray &file)
{
    stream::ParsedHeader header;
    stream::parseHeader(file, header);
    stream::StreamKeys keys;
    stream::deriveStreamKeys("pw", header.salt, header.cost, keys);
    return keys;
}

} // namespace

class CraftedFilesTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QByteArray small_; // 100 bytes under "pw": a header and one chunk
    QByteArray large_; // 150 000 bytes: three chunks

    QString path(const char *name) const { return dir_.filePath(QString::fromLatin1(name)); }

    // Encrypts plain under "pw" at the given cost, through a fake host whose save dialog answers
    // "made", and returns that file's bytes. The old "made" is removed first, so one call can
    // never hand back another call's output.
    QByteArray encryptWith(const QByteArray &plain, const stream::KdfCost &cost)
    {
        test::writeFile(path("plain"), plain);
        QFile::remove(path("made"));
        test::FakeHost host;
        host.fileName = path("plain");
        host.passwordText = "pw";
        host.saveAnswer = path("made");
        encfile::runEncrypt(host, cost);
        return test::readFile(path("made"));
    }

    // Decrypts file; returns the one message shown, after checking that
    // nothing was written and no dialog was shown unless it succeeded.
    QString decrypt(const QByteArray &file)
    {
        test::writeFile(path("crafted"), file);
        test::FakeHost host;
        host.fileName = path("crafted");
        host.passwordText = "pw";
        host.saveAnswer = path("out");
        const CommandStatus status = encfile::runDecrypt(host);
        // Read before the removal below. The removal means the next call finds no "out" already
        // there that it would have to replace.
        const bool wrote = QFile::exists(path("out"));
        QFile::remove(path("out"));
        // Any count but one becomes a marker that equals none of the expected messages, so the
        // comparison fails and shows the count.
        if (host.messages.size() != 1)
            return QStringLiteral("<%1 messages>").arg(host.messages.size());
        // A refusal that still wrote the output or opened a save dialog is also turned into a
        // marker. A success may do both.
        if (status != CommandStatus::Succeeded && (wrote || host.saveDialogsShown != 0))
            return QStringLiteral("<wrote or asked>");
        return host.messages[0].text;
    }

private slots:
    // Both files are made once at the test's cheap cost and shared by the tests below, which only
    // ever change copies of them.
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        small_ = encryptWith(test::randomBytes(100), test::kCheap);
        large_ = encryptWith(test::randomBytes(150000), test::kCheap);
        // Pins the layout the offsets below rely on: the header, 84 bytes, the 100 plaintext bytes
        // and one chunk tag. So small_ holds exactly one chunk.
        QCOMPARE(small_.size(), stream::kHeaderSize + 84 + 100 + stream::kChunkTagSize);
    }

    void everyPrefixIsRefused()
    {
        // A prefix is refused as not encrypted while it stops short of the version byte, and as
        // tampered from there on. For n = kMagicSize the message is kNotEncrypted; for n =
        // kMagicSize + 1 it is already kTampered. The same holds for a header cut anywhere after
        // that or a chunk cut short.
        for (qsizetype n = 0; n < small_.size(); ++n) {
            const QString expected = n < stream::kMagicSize + 1 ? kNotEncrypted : kTampered;
            QVERIFY2(decrypt(small_.left(n)) == expected, qPrintable(QString::number(n)));
        }
    }

    void everyBitFlipIsRefused()
    {
        // Each bit of each byte is flipped on its own, giving small_.size() * 8 decryptions. The
        // messages allowed depend only on the region the byte lies in.
        for (qsizetype at = 0; at < small_.size(); ++at) {
            QStringList allowed;
            if (at < stream::kMagicSize + 1)
                allowed = {kNotEncrypted}; // magic, version
            else if (at < kCostOffset)
                allowed = {kTampered}; // unknown key derivation
            else if (at < kCostOffset + 8)
                allowed = {kTampered, kWrongPassword}; // cost out of bounds, or another key
            else if (at < stream::kHeaderSize)
                allowed = {kWrongPassword}; // salt or header MAC: the key check fails
            else
                allowed = {kTampered};
            for (int bit = 0; bit < 8; ++bit) {
                QByteArray flipped = small_;
                // XOR with 1 << bit flips exactly one bit; for example, bit 7 flips 0x80.
                flipped[at] = char(flipped[at] ^ (1 << bit));
                const QString message = decrypt(flipped);
                QVERIFY2(allowed.contains(message), qPrintable(QStringLiteral("byte %1 bit %2: %3").arg(at).arg(bit).arg(message)));
            }
        }
    }

    void chunkSequenceAttacksAreRefused()
    {
        // large_ holds two chunks of kChunkCipherSize bytes and a shorter final one after h + 2 *
        // c. chunk(i) cuts out the i-th full chunk. seal builds a genuine chunk under the file's
        // payload key at any index and final flag, so only its place in the sequence is wrong.
        const stream::StreamKeys keys = keysFor(large_);
        const qsizetype h = stream::kHeaderSize, c = stream::kChunkCipherSize;
        const auto chunk = [&](int i) { return large_.mid(h + i * c, c); };
        const auto seal = [&](std::uint64_t index, bool last, const QByteArray &plain) {
            QByteArray cipher(plain.size() + stream::kChunkTagSize, '\0');
            stream::sealChunk(keys.payloadKey, index, last, plain.constData(), plain.size(), cipher.data());
            return cipher;
        };
        // The unchanged file decrypts, so each refusal below comes from its one change.
        QCOMPARE(decrypt(large_), QStringLiteral("创建解密文件“") + path("out") + QStringLiteral("”成功！"));
        // Chunks 0 and 1 are swapped, so each is authentic but sits at the wrong index.
        QCOMPARE(decrypt(large_.left(h) + chunk(1) + chunk(0) + large_.mid(h + 2 * c)), kTampered);
        // Chunk 1 is left out, so chunk 0 is followed directly by the final chunk.
        QCOMPARE(decrypt(large_.left(h) + chunk(0) + large_.mid(h + 2 * c)), kTampered);
        // Chunk 1 is repeated.
        QCOMPARE(decrypt(large_.left(h + c) + chunk(1) + large_.mid(h + c)), kTampered);
        QCOMPARE(decrypt(large_ + seal(3, true, "more")), kTampered);          // a second final chunk
        QCOMPARE(decrypt(large_ + seal(3, false, "more")), kTampered);         // a chunk after the final one
        QCOMPARE(decrypt(large_ + QByteArray(1, '\0')), kTampered);            // a byte after the final chunk
        QCOMPARE(decrypt(large_.left(h + 2 * c)), kTampered);                   // final chunk dropped
        // A sound chunk without the items: the signature check speaks first.
        QCOMPARE(decrypt(large_.left(h) + seal(0, true, QByteArray(100, 'x'))), kNotEncrypted);
    }

    // The bounds come from cheapest() and sensitive(). One step outside either bound, in either
    // field, is refused as tampered, and so are both fields at their maximum.
    void costsAtAndAroundTheBounds_data()
    {
        QTest::addColumn<quint32>("ops");
        QTest::addColumn<quint32>("memKiB");
        QTest::addColumn<QString>("expected");
        const stream::KdfCost low = stream::KdfCost::cheapest(), high = stream::KdfCost::sensitive();
        QTest::newRow("ops just below") << low.opsLimit - 1 << low.memLimitKiB << kTampered;
        QTest::newRow("memory just below") << low.opsLimit << low.memLimitKiB - 1 << kTampered;
        QTest::newRow("ops just above") << high.opsLimit + 1 << low.memLimitKiB << kTampered;
        QTest::newRow("memory just above") << low.opsLimit << high.memLimitKiB + 1 << kTampered;
        QTest::newRow("both at most") << 0xffffffffu << 0xffffffffu << kTampered;
        // Accepted: the key is derived at that cost, and then does not match.
        QTest::newRow("at the upper bound") << high.opsLimit << high.memLimitKiB << kWrongPassword;
        QTest::newRow("just inside") << low.opsLimit + 1 << low.memLimitKiB + 1 << kWrongPassword;
    }
    void costsAtAndAroundTheBounds()
    {
        QFETCH(quint32, ops);
        QFETCH(quint32, memKiB);
        QFETCH(QString, expected);
        QByteArray file = small_;
        // Only the eight cost bytes change; the salt and the rest of the header stay as they were
        // encrypted. That is why an accepted cost yields a key that fails to match rather than a
        // tampered verdict.
        qToLittleEndian(ops, file.data() + kCostOffset);
        qToLittleEndian(memKiB, file.data() + kCostOffset + 4);
        QCOMPARE(decrypt(file), expected);
    }

    void filesWrittenAtTheBoundsDecrypt()
    {
        // Each cost in the list must give a file that decrypts back with the success message.
        for (const stream::KdfCost &cost : {stream::KdfCost::cheapest(), stream::KdfCost{2, 16}}) {
            const QByteArray file = encryptWith("bounds", cost);
            QVERIFY(decrypt(file).endsWith(QStringLiteral("”成功！")));
        }
    }

    void lengthPrefixesBeyondTheFileAreRefused()
    {
        const stream::StreamKeys keys = keysFor(small_);
        // Builds a stream from any plaintext with the genuine keys, calling begin, write and
        // finish in that order. Its chunks therefore authenticate, and only the items inside them
        // are crafted.
        const auto craft = [&](const QByteArray &plain) {
            QByteArray file;
            QBuffer out(&file);
            out.open(QIODevice::WriteOnly);
            stream::StreamWriter writer(out, keys);
            writer.begin();
            writer.write(plain);
            writer.finish();
            return file;
        };
        using namespace encfile;
        const QByteArray signature = item::int32(kSignature);
        // The items are the signature, the digest of "pw", the digest of the empty string, and
        // then a byte-string length of 2^62, far past the file's end. This is refused as tampered.
        QCOMPARE(decrypt(craft(signature + item::text(md5Text("pw")) + item::text(md5Text(""))
                               + item::bytesLength(quint64(1) << 62))),
                 kTampered);
        // A password digest of 2 GiB fails the password check unread.
        QCOMPARE(decrypt(craft(signature + item::int32(0x7fffffff))), kWrongPassword);
        // The signature with nothing after it: the items end early.
        QCOMPARE(decrypt(craft(signature)), kTampered);
        // Authentic chunks whose first item is not the signature are reported as not encrypted.
        QCOMPARE(decrypt(craft(item::int32(0x12345678))), kNotEncrypted);
    }
};

QTEST_GUILESS_MAIN(CraftedFilesTest)
#include "crafted_files_test.moc"
