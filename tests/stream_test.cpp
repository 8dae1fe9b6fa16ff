// SPDX-License-Identifier: MIT
// The encrypted stream: bytes survive a round trip across chunk boundaries,
// and every structural attack on chunks or header is refused with its reason.
#include "stream/chunk_cipher.h"
#include "stream/stream_reader.h"
#include "stream/stream_writer.h"
#include "stream/run_masters.h"
#include "test_support.h"

#include <QBuffer>
#include <QTest>
#include <QtEndian>

using namespace vardelin::stream;
using vardelin::test::randomBytes;

using Chunks = QList<std::pair<QByteArray, bool>>;

namespace {

// Derives keys from the password and a fresh random salt at the cheapest cost, so each call gets a
// salt of its own. These keys write version 1 streams, as the round trip's size check expects
// kHeaderSize for them.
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
    // Chunks are numbered from 0, and each is sealed with its index and its last flag. A crafted
    // stream can therefore put the final flag anywhere, even where the writer would not. Each
    // chunk's ciphertext is its plain size plus kChunkTagSize.
    QByteArray out = sealedHeader(keys);
    std::uint64_t index = 0;
    for (const auto &[plain, last] : chunks) {
        QByteArray cipher(plain.size() + kChunkTagSize, '\0');
        sealChunk(keys.payloadKey, index++, last, plain.constData(), plain.size(), cipher.data());
        out += cipher;
    }
    return out;
}

// Starts from a sealed header and overwrites only the cost fields. After the magic come a version
// byte and a key derivation byte, then the operations limit at offset 2 and the memory limit in
// KiB at offset 6, each as four little-endian bytes. The MAC is not redone, and readHeader is
// expected to judge these fields without it.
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
    // bytes is taken by value, so the buffer wraps a local copy that lives as long as the reader.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    StreamReader reader(buffer);
    // Either step failing leaves its cause in error(), and unlock runs only once the header has
    // been read.
    if (!reader.readHeader() || !reader.unlock(keys))
        return reader.error();
    // Asks for up to 1 MiB at a time. An empty part before atEnd means the reader stopped on a
    // fault; content appended before that stays in place.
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
    void bytesRoundTripAcrossChunkBoundaries_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("version");
        // Sizes cover an empty stream, a tiny one, one byte either side of a chunk boundary,
        // exactly one chunk, and several chunks plus a partial tail, each for both header
        // versions.
        for (int version : {1, 2})
            for (qint64 size : {0LL, 1LL, 13LL, kChunkPlainSize - 1, kChunkPlainSize, kChunkPlainSize + 1,
                                3 * kChunkPlainSize + 17})
                QTest::addRow("version %d, %lld", version, size) << size << version;
    }
    // Version 2 keys come from RunMasters instead of the per-file derivation, and the reader must
    // derive them back from the header alone.
    void bytesRoundTripAcrossChunkBoundaries()
    {
        QFETCH(qint64, size);
        QFETCH(int, version);
        RunMasters run;
        StreamKeys keys = cheapKeys();
        if (version == 2)
            QVERIFY(run.keysForNewFile("pw", KdfCost::cheapest(), keys) == KeyDerivationResult::Ok);
        QByteArray plain = randomBytes(size);

        QByteArray file;
        {
            QBuffer out(&file);
            out.open(QIODevice::WriteOnly);
            StreamWriter writer(out, keys);
            QVERIFY(writer.begin());
            // Written in uneven pieces, so pieces straddle chunk boundaries.
            for (qint64 at = 0; at < size; at += 7000)
                QVERIFY(writer.write(QByteArrayView(plain).sliced(at, std::min<qint64>(7000, size - at))));
            // The patch covers bytes 8 to 12, so it needs at least 13 bytes of content. The
            // expected plaintext is patched the same way.
            if (size >= 13) {
                QVERIFY(writer.patchFirstChunk(8, "HELLO")); // patched after the body
                plain.replace(8, 5, "HELLO");
            }
            QVERIFY(writer.finish());
        }
        // Every stream has at least one chunk, and an empty one is a single empty final chunk.
        // Example: kChunkPlainSize + 1 bytes round up to 2 chunks, so the file is the header plus
        // the content plus two tags.
        const qint64 chunks = size == 0 ? 1 : (size + kChunkPlainSize - 1) / kChunkPlainSize;
        QCOMPARE(file.size(), (version == 2 ? kHeaderSizeV2 : kHeaderSize) + size + chunks * kChunkTagSize);
        // sizeFor must give the same total in advance, from only the content size and the version.
        QCOMPARE(StreamWriter::sizeFor(size, keys.version), file.size()); // what a destination reserves

        QBuffer in(&file);
        in.open(QIODevice::ReadOnly);
        StreamReader reader(in);
        QVERIFY(reader.readHeader());
        StreamKeys readKeys;
        QCOMPARE(reader.header().version, keys.version);
        // The keys are derived again from the password and what the header records, not reused
        // from the writer.
        QVERIFY(deriveKeysForHeader("pw", reader.header(), readKeys) == KeyDerivationResult::Ok);
        QVERIFY(reader.unlock(readKeys));
        QByteArray back;
        while (!reader.atEnd()) {
            const QByteArrayView part = reader.readSome(5000);
            // An empty part before atEnd is a failure, so the loop cannot spin on it.
            QVERIFY(!part.isEmpty());
            back.append(part.data(), part.size());
        }
        QCOMPARE(back, plain);
        QCOMPARE(reader.error(), StreamError::None);
    }

    // Whole chunks in a large write are sealed from the caller's buffer, the
    // rest through the writer's own: the file must not depend on how the
    // bytes were cut. Ends on a full chunk (it carries the last flag) and
    // on a partial one; the first chunk is patched after the body.
    void streamDoesNotDependOnHowWritesAreCut_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("piece");
        QTest::addColumn<qint64>("lead"); // a short first write, as the items are, shifts every later one
        // A lead of 7 bytes shifts every later piece off chunk alignment, so whole-chunk writes
        // start mid-chunk. Pieces range from the whole content in one write down to 1 MiB.
        for (qint64 lead : {0, 7})
            for (qint64 size : {3 * kChunkPlainSize, 20 * kChunkPlainSize + 5})
                for (qint64 piece : {size, 2 * kChunkPlainSize + 1, kChunkPlainSize, 1024 * 1024LL})
                    QTest::addRow("%lld after %lld in %lld", size, lead, piece) << size << piece << lead;
    }
    void streamDoesNotDependOnHowWritesAreCut()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, piece);
        QFETCH(qint64, lead);
        const StreamKeys keys = cheapKeys();
        const QByteArray plain = randomBytes(size);
        // Writes the lead, then the rest in pieces of step bytes, and returns the file, or an
        // empty array if any step failed.
        const auto written = [&](qint64 step) {
            QByteArray file;
            QBuffer out(&file);
            out.open(QIODevice::WriteOnly);
            StreamWriter writer(out, keys);
            bool ok = writer.begin() && writer.write(QByteArrayView(plain).first(lead));
            for (qint64 at = lead; ok && at < size; at += step)
                ok = writer.write(QByteArrayView(plain).sliced(at, std::min(step, size - at)));
            // The patch comes after all body bytes, long after the first chunk was passed, and
            // before finish.
            ok = ok && writer.patchFirstChunk(8, "HELLO") && writer.finish();
            return ok ? file : QByteArray();
        };
        const QByteArray reference = written(7000);
        QVERIFY(!reference.isEmpty());
        // Byte-for-byte equality with the 7000-byte reference shows that how the writes were cut
        // does not reach the file.
        QCOMPARE(written(piece), reference);
        QByteArray back;
        QCOMPARE(drain(reference, keys, &back), StreamError::None);
        QCOMPARE(back, QByteArray(plain).replace(8, 5, "HELLO"));
    }

    void chunkSequenceIsEnforced_data()
    {
        QTest::addColumn<Chunks>("chunks");
        QTest::addColumn<bool>("accepted");
        const QByteArray full(kChunkPlainSize, 'a');
        const QByteArray part(100, 'b');
        // In the accepted rows, an empty final chunk appears only as the sole chunk, and a full
        // chunk may itself carry the final flag.
        QTest::newRow("one final chunk") << Chunks{{part, true}} << true;
        QTest::newRow("empty stream") << Chunks{{QByteArray(), true}} << true;
        QTest::newRow("full then final") << Chunks{{full, false}, {part, true}} << true;
        QTest::newRow("full final chunk") << Chunks{{full, false}, {full, true}} << true;
        // In the refused rows, a stream stops without a final chunk, has no chunk at all, goes on
        // after a final chunk, has an empty final chunk after a full one, or has a short chunk
        // that is not final. Each refusal must be reported as Damaged.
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
        // The expected content is the chunks' plaintexts in order, and it is compared only when
        // the stream is accepted.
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
        // Two full chunks and a short final one, sealed at indexes 0, 1 and 2. The unmodified
        // stream must read cleanly first, so the refusals below come from the edits alone.
        const QByteArray good = craftStream(keys, {{a, false}, {b, false}, {c, true}});
        QCOMPARE(drain(good, keys), StreamError::None);

        // Slices chunk i out of the sealed stream. The header is version 1, so chunks start at
        // kHeaderSize, and mid clips the short last chunk to what remains.
        const auto chunk = [&](int i) { return good.mid(kHeaderSize + i * kChunkCipherSize, kChunkCipherSize); };
        const QByteArray header = good.left(kHeaderSize);
        // Swapped, dropped, duplicated and trailing chunks each put a chunk at an index other than
        // the one it was sealed with, or after the final one. All must fail as Damaged.
        QCOMPARE(drain(header + chunk(1) + chunk(0) + chunk(2), keys), StreamError::Damaged);
        QCOMPARE(drain(header + chunk(0) + chunk(2), keys), StreamError::Damaged);
        QCOMPARE(drain(header + chunk(0) + chunk(0) + chunk(1) + chunk(2), keys), StreamError::Damaged);
        QCOMPARE(drain(good + chunk(2), keys), StreamError::Damaged);
    }

    void headerFieldsAreCheckedBeforeKeyDerivation_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<StreamError>("expected");
        // Bounds come from the two named costs: cheapest gives the lowest accepted values and
        // sensitive the highest. One step beyond either, or an operations limit of 0, is refused.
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
        // A version byte one past kFormatVersion2 is an unknown format, reported as NotOurs like a
        // wrong magic rather than as damage.
        badVersion[kMagicSize] = char(kFormatVersion2 + 1);
        QTest::newRow("unknown version") << badVersion << StreamError::NotOurs;
        // A version 1 header read as version 2 is 16 bytes short of its MAC.
        QByteArray relabelled = headerWithCost(1, 8);
        relabelled[kMagicSize] = char(kFormatVersion2);
        QTest::newRow("version 2, a version 1 header's length") << relabelled << StreamError::Damaged;
        // Padded with zeros to kHeaderSizeV2, the same relabelled header passes readHeader,
        // because the MAC is judged only at unlock.
        relabelled.append(QByteArray(kHeaderSizeV2 - kHeaderSize, '\0'));
        QTest::newRow("version 2, its length") << relabelled << StreamError::None;
        QByteArray badKdf = headerWithCost(1, 8);
        // The byte after the version names the key derivation; setting it to 1 must be refused as
        // Damaged.
        badKdf[kMagicSize + 1] = 1;
        QTest::newRow("unknown key derivation") << badKdf << StreamError::Damaged;
        // Input too short to hold the magic, or holding only the magic, counts as NotOurs. A
        // header with a whole magic but one byte short counts as Damaged.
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
        // readHeader returns true exactly when no error is expected, and error() must name the
        // expected cause either way.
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
        // The wrong keys use the header's own salt and cost, so only the password differs and the
        // failure comes from the header MAC.
        QVERIFY(deriveStreamKeys("wrong", reader.header().salt, reader.header().cost, wrongKeys) == KeyDerivationResult::Ok);
        QVERIFY(!reader.unlock(wrongKeys));
        QCOMPARE(reader.error(), StreamError::WrongPassword);
        // After a failed unlock, read and readSome both refuse, and the first error is not
        // replaced.
        char byte;
        QVERIFY(!reader.read(&byte, 1));
        QVERIFY(reader.readSome(10).isEmpty());
        QCOMPARE(reader.error(), StreamError::WrongPassword);
    }

    void keysDependOnPasswordAndSalt()
    {
        // The same password and salt must give identical payload keys, a new salt must change
        // them, and the header key must differ from the payload key.
        const Salt salt = randomSalt();
        StreamKeys a, b, c;
        QVERIFY(deriveStreamKeys("pw", salt, KdfCost::cheapest(), a) == KeyDerivationResult::Ok);
        QVERIFY(deriveStreamKeys("pw", salt, KdfCost::cheapest(), b) == KeyDerivationResult::Ok);
        QVERIFY(deriveStreamKeys("pw", randomSalt(), KdfCost::cheapest(), c) == KeyDerivationResult::Ok);
        QCOMPARE(a.payloadKey.view(), b.payloadKey.view());
        QVERIFY(a.payloadKey.view() != c.payloadKey.view());
        QVERIFY(a.payloadKey.view() != a.headerKey.view());
        // A cost with an operations limit of 0 yields CostRefused rather than keys.
        KdfCost refused{0, 8};
        QVERIFY(deriveStreamKeys("pw", salt, refused, c) == KeyDerivationResult::CostRefused);
    }

    // The files of one run share one derivation and one salt, and each has
    // keys of its own; none equals a version 1 key of the same master.
    void filesOfOneRunShareTheSaltAndNothingElse()
    {
        RunMasters run;
        // keyDerivationCount counts the expensive derivations. Two files from one run must add
        // exactly one, with the second file reusing the run's master.
        const int before = keyDerivationCount();
        StreamKeys a, b;
        QVERIFY(run.keysForNewFile("pw", KdfCost::cheapest(), a) == KeyDerivationResult::Ok);
        QVERIFY(run.keysForNewFile("pw", KdfCost::cheapest(), b) == KeyDerivationResult::Ok);
        QCOMPARE(keyDerivationCount() - before, 1);
        QCOMPARE(a.version, kFormatVersion2);
        QVERIFY(a.salt == b.salt);
        // Each file has its own nonce, and its keys differ from the other file's although salt and
        // password are shared.
        QVERIFY(a.fileNonce != b.fileNonce);
        QVERIFY(a.headerKey.view() != b.headerKey.view());
        QVERIFY(a.payloadKey.view() != b.payloadKey.view());
        StreamKeys v1;
        // A version 1 derivation from the same password and salt must reproduce neither version 2
        // key.
        QVERIFY(deriveStreamKeys("pw", a.salt, KdfCost::cheapest(), v1) == KeyDerivationResult::Ok);
        QVERIFY(v1.headerKey.view() != a.headerKey.view() && v1.payloadKey.view() != a.payloadKey.view());
        // Another run, another salt.
        RunMasters other;
        StreamKeys c;
        QVERIFY(other.keysForNewFile("pw", KdfCost::cheapest(), c) == KeyDerivationResult::Ok);
        // A new RunMasters draws a fresh salt.
        QVERIFY(c.salt != a.salt);
    }
};

// Runs the tests without a GUI application, since only buffers and keys are involved.
QTEST_GUILESS_MAIN(StreamTest)
#include "stream_test.moc"
