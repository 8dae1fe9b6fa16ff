// The encrypted stream: items survive a round trip across chunk boundaries,
// and every structural attack on chunks or header is refused with its reason.
#include "stream/chunk_cipher.h"
#include "stream/stream_reader.h"
#include "stream/stream_writer.h"
#include "test_support.h"

#include <QBuffer>
#include <QTest>
#include <QtEndian>

using namespace vardelin::stream;
using vardelin::test::randomBytes;

using Chunks = QList<std::pair<QByteArray, bool>>;

namespace {

StreamKeys cheapKeys(QByteArrayView password = "pw")
{
    StreamKeys keys;
    const auto result = deriveStreamKeys(password, randomSalt(), KdfCost::cheapest(), keys);
    Q_ASSERT(result == KeyDerivationResult::Ok);
    return keys;
}

// The header plus the given chunks, each sealed at its position with its flag.
QByteArray craftStream(const StreamKeys &keys, const Chunks &chunks)
{
    QByteArray out = sealedHeader(keys);
    std::uint64_t index = 0;
    for (const auto &[plain, last] : chunks) {
        QByteArray cipher(plain.size() + kChunkTagSize, '\0');
        sealChunk(keys.payloadKey, index++, last, plain.constData(), plain.size(), cipher.data());
        out += cipher;
    }
    return out;
}

QByteArray headerWithCost(quint32 ops, quint32 memKiB)
{
    QByteArray header = sealedHeader(cheapKeys());
    qToLittleEndian(ops, header.data() + kMagicSize + 2);
    qToLittleEndian(memKiB, header.data() + kMagicSize + 6);
    return header;
}

// Reads everything as raw bytes; returns the error that stopped it (None if complete).
StreamError drain(QByteArray bytes, const StreamKeys &keys, QByteArray *content = nullptr)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    StreamReader reader(buffer);
    if (!reader.readHeader() || !reader.unlock(keys))
        return reader.error();
    while (!reader.atEnd()) {
        const QByteArrayView part = reader.readSome(1 << 20);
        if (part.isEmpty())
            return reader.error();
        if (content)
            content->append(part.data(), part.size());
    }
    return reader.error();
}

} // namespace

class StreamTest : public QObject {
    Q_OBJECT
private slots:
    void itemsRoundTripAcrossChunkBoundaries_data()
    {
        QTest::addColumn<qint64>("rawSize");
        // Items before the raw bytes take 4 + 4 + 5 + 8 = 21 bytes.
        for (qint64 size : {0LL, 1LL, 65536LL - 21 - 1, 65536LL - 21, 65536LL - 21 + 1, 65536LL,
                            3 * 65536LL + 17})
            QTest::addRow("%lld", size) << size;
    }
    void itemsRoundTripAcrossChunkBoundaries()
    {
        QFETCH(qint64, rawSize);
        const StreamKeys keys = cheapKeys();
        const QByteArray raw = randomBytes(rawSize);

        QByteArray file;
        {
            QBuffer out(&file);
            out.open(QIODevice::WriteOnly);
            StreamWriter writer(out, keys);
            QVERIFY(writer.begin());
            QVERIFY(writer.writeInt32(0xA1B2C3D4));
            QVERIFY(writer.writeText("hello"));
            QVERIFY(writer.writeBytesLength(quint64(rawSize)));
            QVERIFY(writer.writeRaw(raw));
            QVERIFY(writer.patchFirstChunk(8, "HELLO")); // patched after the body
            QVERIFY(writer.finish());
        }
        const qint64 plainSize = 21 + rawSize;
        const qint64 chunks = plainSize == 0 ? 1 : (plainSize + kChunkPlainSize - 1) / kChunkPlainSize;
        QCOMPARE(file.size(), kHeaderSize + plainSize + chunks * kChunkTagSize);

        QBuffer in(&file);
        in.open(QIODevice::ReadOnly);
        StreamReader reader(in);
        QVERIFY(reader.readHeader());
        StreamKeys readKeys;
        QVERIFY(deriveStreamKeys("pw", reader.header().salt, reader.header().cost, readKeys) == KeyDerivationResult::Ok);
        QVERIFY(reader.unlock(readKeys));
        quint32 value = 0;
        QByteArray text;
        quint64 length = 0;
        QVERIFY(reader.readInt32(value));
        QCOMPARE(value, 0xA1B2C3D4u);
        QVERIFY(reader.readText(32, text));
        QCOMPARE(text, QByteArray("HELLO"));
        QVERIFY(reader.readBytesLength(length));
        QCOMPARE(length, quint64(rawSize));
        QByteArray back;
        while (back.size() < rawSize) {
            const QByteArrayView part = reader.readSome(rawSize - back.size());
            QVERIFY(!part.isEmpty());
            back.append(part.data(), part.size());
        }
        QCOMPARE(back, raw);
        QVERIFY(reader.atEnd());
    }

    void chunkSequenceIsEnforced_data()
    {
        QTest::addColumn<Chunks>("chunks");
        QTest::addColumn<bool>("accepted");
        const QByteArray full(kChunkPlainSize, 'a');
        const QByteArray part(100, 'b');
        QTest::newRow("one final chunk") << Chunks{{part, true}} << true;
        QTest::newRow("empty stream") << Chunks{{QByteArray(), true}} << true;
        QTest::newRow("full then final") << Chunks{{full, false}, {part, true}} << true;
        QTest::newRow("full final chunk") << Chunks{{full, false}, {full, true}} << true;
        QTest::newRow("no final chunk") << Chunks{{full, false}} << false;
        QTest::newRow("no chunk at all") << Chunks{} << false;
        QTest::newRow("final chunk first") << Chunks{{full, true}, {part, true}} << false;
        QTest::newRow("second final chunk") << Chunks{{full, false}, {full, true}, {part, true}} << false;
        QTest::newRow("empty final after full") << Chunks{{full, false}, {QByteArray(), true}} << false;
        QTest::newRow("short chunk not final") << Chunks{{part, false}, {part, true}} << false;
    }
    void chunkSequenceIsEnforced()
    {
        QFETCH(Chunks, chunks);
        QFETCH(bool, accepted);
        const StreamKeys keys = cheapKeys();
        QByteArray expected;
        for (const auto &chunk : chunks)
            expected += chunk.first;
        QByteArray content;
        const StreamError error = drain(craftStream(keys, chunks), keys, &content);
        QCOMPARE(error == StreamError::None, accepted);
        if (accepted)
            QCOMPARE(content, expected);
        else
            QCOMPARE(error, StreamError::Damaged);
    }

    void reorderedDroppedAndDuplicatedChunksAreRefused()
    {
        const StreamKeys keys = cheapKeys();
        const QByteArray a(kChunkPlainSize, 'a'), b(kChunkPlainSize, 'b'), c(10, 'c');
        const QByteArray good = craftStream(keys, {{a, false}, {b, false}, {c, true}});
        QCOMPARE(drain(good, keys), StreamError::None);

        const auto chunk = [&](int i) { return good.mid(kHeaderSize + i * kChunkCipherSize, kChunkCipherSize); };
        const QByteArray header = good.left(kHeaderSize);
        QCOMPARE(drain(header + chunk(1) + chunk(0) + chunk(2), keys), StreamError::Damaged);
        QCOMPARE(drain(header + chunk(0) + chunk(2), keys), StreamError::Damaged);
        QCOMPARE(drain(header + chunk(0) + chunk(0) + chunk(1) + chunk(2), keys), StreamError::Damaged);
        QCOMPARE(drain(good + chunk(2), keys), StreamError::Damaged);
    }

    void headerFieldsAreCheckedBeforeKeyDerivation_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<StreamError>("expected");
        const KdfCost low = KdfCost::cheapest(), high = KdfCost::sensitive();
        QTest::newRow("cheapest accepted") << headerWithCost(low.opsLimit, low.memLimitKiB) << StreamError::None;
        QTest::newRow("sensitive accepted") << headerWithCost(high.opsLimit, high.memLimitKiB) << StreamError::None;
        QTest::newRow("inside bounds") << headerWithCost(low.opsLimit + 1, low.memLimitKiB + 1) << StreamError::None;
        QTest::newRow("ops 0") << headerWithCost(0, low.memLimitKiB) << StreamError::Damaged;
        QTest::newRow("ops above") << headerWithCost(high.opsLimit + 1, low.memLimitKiB) << StreamError::Damaged;
        QTest::newRow("memory below") << headerWithCost(low.opsLimit, low.memLimitKiB - 1) << StreamError::Damaged;
        QTest::newRow("memory above") << headerWithCost(low.opsLimit, high.memLimitKiB + 1) << StreamError::Damaged;
        QTest::newRow("both huge") << headerWithCost(0xffffffffu, 0xffffffffu) << StreamError::Damaged;
        QByteArray badMagic = headerWithCost(1, 8);
        badMagic[0] = 'X';
        QTest::newRow("magic") << badMagic << StreamError::NotOurs;
        QByteArray badVersion = headerWithCost(1, 8);
        badVersion[kMagicSize] = char(kFormatVersion + 1);
        QTest::newRow("unknown version") << badVersion << StreamError::NotOurs;
        QByteArray badKdf = headerWithCost(1, 8);
        badKdf[kMagicSize + 1] = 1;
        QTest::newRow("unknown key derivation") << badKdf << StreamError::Damaged;
        QTest::newRow("empty") << QByteArray() << StreamError::NotOurs;
        QTest::newRow("3 bytes") << QByteArray("VAR") << StreamError::NotOurs;
        QTest::newRow("magic only") << QByteArray(kMagic, kMagicSize) << StreamError::NotOurs;
        QTest::newRow("cut header") << headerWithCost(1, 8).left(kHeaderSize - 1) << StreamError::Damaged;
    }
    void headerFieldsAreCheckedBeforeKeyDerivation()
    {
        QFETCH(QByteArray, header);
        QFETCH(StreamError, expected);
        QBuffer in(&header);
        in.open(QIODevice::ReadOnly);
        StreamReader reader(in);
        QCOMPARE(reader.readHeader(), expected == StreamError::None);
        QCOMPARE(reader.error(), expected);
    }

    void wrongPasswordFailsTheHeaderMacAndStaysFailed()
    {
        const StreamKeys keys = cheapKeys("right");
        QByteArray file = craftStream(keys, {{QByteArray(10, 'x'), true}});
        QBuffer in(&file);
        in.open(QIODevice::ReadOnly);
        StreamReader reader(in);
        QVERIFY(reader.readHeader());
        StreamKeys wrongKeys;
        QVERIFY(deriveStreamKeys("wrong", reader.header().salt, reader.header().cost, wrongKeys) == KeyDerivationResult::Ok);
        QVERIFY(!reader.unlock(wrongKeys));
        QCOMPARE(reader.error(), StreamError::WrongPassword);
        quint32 value = 0;
        QVERIFY(!reader.readInt32(value));
        QVERIFY(reader.readSome(10).isEmpty());
        QCOMPARE(reader.error(), StreamError::WrongPassword);
    }

    void lengthPrefixesBeyondTheFileAreRefused()
    {
        const StreamKeys keys = cheapKeys();
        QByteArray bytesPrefix(8, '\0');
        qToLittleEndian(quint64(1) << 40, bytesPrefix.data());
        QByteArray textPrefix(4, '\0');
        qToLittleEndian(quint32(1000), textPrefix.data());

        QByteArray file = craftStream(keys, {{bytesPrefix + "abc", true}});
        QBuffer in(&file);
        in.open(QIODevice::ReadOnly);
        StreamReader reader(in);
        QVERIFY(reader.readHeader() && reader.unlock(keys));
        quint64 size = 0;
        QVERIFY(!reader.readBytesLength(size));
        QCOMPARE(reader.error(), StreamError::Damaged);

        QByteArray file2 = craftStream(keys, {{textPrefix + QByteArray(1000, 'x'), true}});
        QBuffer in2(&file2);
        in2.open(QIODevice::ReadOnly);
        StreamReader reader2(in2);
        QVERIFY(reader2.readHeader() && reader2.unlock(keys));
        QByteArray text;
        QVERIFY(!reader2.readText(32, text)); // longer than the caller allows
        QCOMPARE(reader2.error(), StreamError::Damaged);
    }

    void keysDependOnPasswordAndSalt()
    {
        const Salt salt = randomSalt();
        StreamKeys a, b, c;
        QVERIFY(deriveStreamKeys("pw", salt, KdfCost::cheapest(), a) == KeyDerivationResult::Ok);
        QVERIFY(deriveStreamKeys("pw", salt, KdfCost::cheapest(), b) == KeyDerivationResult::Ok);
        QVERIFY(deriveStreamKeys("pw", randomSalt(), KdfCost::cheapest(), c) == KeyDerivationResult::Ok);
        QCOMPARE(a.payloadKey.view(), b.payloadKey.view());
        QVERIFY(a.payloadKey.view() != c.payloadKey.view());
        QVERIFY(a.payloadKey.view() != a.headerKey.view());
        KdfCost refused{0, 8};
        QVERIFY(deriveStreamKeys("pw", salt, refused, c) == KeyDerivationResult::CostRefused);
    }
};

QTEST_GUILESS_MAIN(StreamTest)
#include "stream_test.moc"
