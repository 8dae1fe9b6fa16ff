// SPDX-License-Identifier: MIT
// libFuzzer target over the decrypting side: stream header, chunks and the
// four items, with the password "fuzz" and the cheapest key derivation.
// The first input byte picks the mode: even, the rest is an encrypted file
// as stored; odd, the rest is the plaintext of a stream that is sealed here
// under fixed keys, so the items themselves are reached through valid chunks.
// With bit 3 set, the rest is a folder's tar archive, sealed here with sound
// items, so that the folder restore is reached (corpus: folder-corpus).
#include "archive/folder_restore.h"
#include "encfile/digest.h"
#include "encfile/file_items.h"
#include "files/staging_folder.h"
#include "files/destination.h"
#include "encfile/payload_decryption.h"
#include "stream/chunk_cipher.h"
#include "stream/stream_header.h"
#include "stream/stream_reader.h"

#include <QBuffer>
#include <QDir>
#include <QTemporaryDir>

#include <clocale>
#include <cstdlib>
#include <optional>

#include <locale.h>

using namespace vardelin;

namespace {

const QByteArray kPassword = "fuzz";

// glibc reads a locale's files afresh whenever no one holds it, and the
// restore makes its UTF-8 locale for each archive: held here, as a long
// running program would, so each input does not pay for it.
[[maybe_unused]] const locale_t kUtf8Held = ::newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(nullptr));

const stream::StreamKeys &fixedKeys()
{
    static const stream::StreamKeys keys = [] {
        stream::StreamKeys k;
        stream::Salt salt{};
        salt.fill(0x5a);
        stream::deriveStreamKeys(kPassword, salt, stream::KdfCost::cheapest(), k);
        return k;
    }();
    return keys;
}

// Seals plaintext as the stream's chunks; flags bend the chunk sequence.
QByteArray sealPlaintext(QByteArrayView plain, unsigned char flags)
{
    const stream::StreamKeys &keys = fixedKeys();
    QByteArray file = stream::sealedHeader(keys);
    qsizetype offset = 0;
    std::uint64_t index = 0;
    do {
        const qsizetype size = std::min(stream::kChunkPlainSize, plain.size() - offset);
        bool last = offset + size >= plain.size();
        if (flags & 2)
            last = !last; // a final chunk early, or none at all
        QByteArray cipher(size + stream::kChunkTagSize, '\0');
        stream::sealChunk(keys.payloadKey, index++, last, plain.data() + offset, size, cipher.data());
        file += cipher;
        if (flags & 4)
            file += cipher; // the same chunk twice
        offset += size;
    } while (offset < plain.size());
    return file;
}

// An unlocked reader over file, or nothing.
template <typename Pass>
std::optional<encfile::CommandStatus> overFile(QByteArray &file, const stream::StreamKeys &keys, Pass pass)
{
    QBuffer in(&file);
    in.open(QIODevice::ReadOnly);
    stream::StreamReader reader(in);
    if (!reader.readHeader() || !reader.unlock(keys))
        return std::nullopt;
    return pass(reader);
}

void decrypt(QByteArray file)
{
    QBuffer in(&file);
    in.open(QIODevice::ReadOnly);
    stream::StreamReader reader(in);
    if (!reader.readHeader() || !(reader.header().cost == stream::KdfCost::cheapest()))
        return; // dearer costs are within bounds but would slow every run
    stream::StreamKeys keys;
    // Either version: a version 2 header's keys come from its file nonce.
    if (stream::deriveKeysForHeader(kPassword, reader.header(), keys) != stream::KeyDerivationResult::Ok)
        return;
    const QByteArray passwordDigest = encfile::md5Text(kPassword);
    QByteArray tags;
    const auto checked = overFile(file, keys, [&](stream::StreamReader &r) {
        return encfile::checkPayload(r, passwordDigest, {}, tags);
    });
    if (!checked)
        return;

    // One pass reaches the same verdict as the checking pass; nothing is kept.
    static QTemporaryDir dir;
    {
        files::Destination out(dir.filePath(QStringLiteral("one-pass")), false);
        if (out.check() != files::CheckResult::Usable || !out.open(files::Contents::Secret))
            std::abort();
        const auto onePass = overFile(file, keys, [&](stream::StreamReader &r) {
            return encfile::decryptPayload(r, passwordDigest, {}, out);
        });
        out.abandon();
        if (onePass != checked)
            std::abort();
    }
    if (*checked != encfile::CommandStatus::Succeeded)
        return;
    // A file that passed the checks must write back the same way.
    files::Destination out(dir.filePath(QStringLiteral("second-pass")), false);
    if (out.check() != files::CheckResult::Usable || !out.open(files::Contents::Secret))
        std::abort();
    const auto written = overFile(file, keys, [&](stream::StreamReader &r) {
        return encfile::writeCheckedPayload(r, passwordDigest, {}, tags, out);
    });
    out.abandon();
    if (written != encfile::CommandStatus::Succeeded)
        std::abort();
}

// The archive's verdict is the same checked, restored in one pass, and
// written after a check; the tree, its modes set and its links made, is
// then dropped, and nothing at all is left.
void restoreFolder(QByteArrayView tar)
{
    const QByteArray passwordDigest = encfile::md5Text(kPassword);
    QByteArray file = sealPlaintext(encfile::item::int32(encfile::kSignature) + encfile::item::text(passwordDigest)
                                        + encfile::item::text(encfile::md5Text(tar))
                                        + encfile::item::bytesLength(quint64(tar.size())) + tar.toByteArray(),
                                    0);
    const stream::StreamKeys &keys = fixedKeys();
    QByteArray tags;
    archive::RestoreResult checkedRestore;
    const auto checked = overFile(file, keys, [&](stream::StreamReader &r) {
        return encfile::checkFolderPayload(r, passwordDigest, {}, tags, checkedRestore);
    });
    if (!checked)
        std::abort();
    // In memory where it can be: the tree is flushed before it would be published.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/vardelin-fuzz-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/vardelin-fuzz-XXXXXX"));
    for (const bool onePass : {true, false}) {
        // The writing pass follows a check that passed.
        if (!onePass && *checked != encfile::CommandStatus::Succeeded)
            break;
        files::StagingFolder staging(dir.filePath(QStringLiteral("restored")));
        if (staging.create() != files::StagingFolder::Opened::Ready)
            std::abort();
        archive::RestoreResult restored;
        const auto status = overFile(file, keys, [&](stream::StreamReader &r) {
            return encfile::restoreFolderPayload(r, passwordDigest, {}, staging, onePass ? nullptr : &tags, restored);
        });
        // Only the disk may say more than the check: a name too long, say.
        if (status != checked && !(*checked == encfile::CommandStatus::Succeeded
                                   && status == encfile::CommandStatus::DecryptedFileNotCreated))
            std::abort();
        if (status == encfile::CommandStatus::FolderArchiveRefused && restored.rule != checkedRestore.rule)
            std::abort();
        if (status == encfile::CommandStatus::Succeeded
            && staging.publish([] { return false; }) != files::StagingFolder::Published::Cancelled)
            std::abort();
    }
    if (!QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    if (data[0] & 8) {
        restoreFolder(rest);
        return 0;
    }
    decrypt(data[0] & 1 ? sealPlaintext(rest, data[0]) : rest.toByteArray());
    return 0;
}
