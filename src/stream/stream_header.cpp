// SPDX-License-Identifier: MIT
#include "stream/stream_header.h"

#include <QtEndian>
#include <sodium.h>

#include <cstring>

namespace vardelin::stream {

// The header's MAC and key sizes are pinned to libsodium's crypto_auth, so a mismatch fails the
// build.
static_assert(kHeaderMacSize == crypto_auth_BYTES);
static_assert(kKeySize == crypto_auth_KEYBYTES);

namespace {

qsizetype bodySizeOf(unsigned char version) { return headerSizeOf(version) - kHeaderMacSize; }

// Lays out magic, version, KDF byte, ops and memory KiB as 4-byte little-endian values, then the
// salt. For version 2 only, the file nonce follows, with nothing for the MAC yet.
QByteArray headerBody(const StreamKeys &keys)
{
    QByteArray body(bodySizeOf(keys.version), '\0');
    char *p = body.data();
    std::memcpy(p, kMagic, kMagicSize);
    p += kMagicSize;
    *p++ = char(keys.version);
    *p++ = char(kKdfArgon2id13);
    qToLittleEndian<quint32>(keys.cost.opsLimit, p);
    p += 4;
    qToLittleEndian<quint32>(keys.cost.memLimitKiB, p);
    p += 4;
    std::memcpy(p, keys.salt.data(), keys.salt.size());
    p += keys.salt.size();
    // The body was sized by version, so version 1 has no room for a nonce and none is written.
    if (keys.version == kFormatVersion2)
        std::memcpy(p, keys.fileNonce.data(), keys.fileNonce.size());
    return body;
}

} // namespace

qsizetype headerSizeOf(unsigned char version)
{
    switch (version) {
    case kFormatVersion:
        return kHeaderSize;
    case kFormatVersion2:
        return kHeaderSizeV2;
    default:
        // 0 marks an unknown version. parseHeader and StreamReader::readHeader test for it.
        return 0;
    }
}

QByteArray sealedHeader(const StreamKeys &keys)
{
    QByteArray header = headerBody(keys);
    const qsizetype body = header.size();
    // Resizing appends room for the MAC. The MAC is computed over the body bytes only and written
    // into that tail.
    header.resize(body + kHeaderMacSize);
    crypto_auth(reinterpret_cast<unsigned char *>(header.data()) + body,
                reinterpret_cast<const unsigned char *>(header.constData()), std::size_t(body),
                keys.headerKey.data());
    return header;
}

StreamError parseHeader(QByteArrayView bytes, ParsedHeader &parsed)
{
    // Another version may change anything after its version byte: refused
    // before anything else is read, and before any key derivation.
    if (bytes.size() < kMagicSize + 1 || std::memcmp(bytes.data(), kMagic, kMagicSize) != 0)
        return StreamError::NotOurs;
    const unsigned char version = static_cast<unsigned char>(bytes[kMagicSize]);
    const qsizetype size = headerSizeOf(version);
    if (size == 0)
        return StreamError::NotOurs;
    // A known version that is too short counts as Damaged rather than NotOurs.
    if (bytes.size() < size)
        return StreamError::Damaged;
    const char *p = bytes.data() + kMagicSize + 1;
    if (static_cast<unsigned char>(*p++) != kKdfArgon2id13)
        return StreamError::Damaged;
    parsed.version = version;
    parsed.cost.opsLimit = qFromLittleEndian<quint32>(p);
    p += 4;
    parsed.cost.memLimitKiB = qFromLittleEndian<quint32>(p);
    p += 4;
    std::memcpy(parsed.salt.data(), p, parsed.salt.size());
    p += parsed.salt.size();
    // Cleared, so a ParsedHeader reused after a version 2 file does not keep its nonce for a
    // version 1 file.
    parsed.fileNonce = {};
    if (version == kFormatVersion2)
        std::memcpy(parsed.fileNonce.data(), p, parsed.fileNonce.size());
    // Cost bounds are checked last. On Damaged, parsed is left partly filled.
    return parsed.cost.isAccepted() ? StreamError::None : StreamError::Damaged;
}

bool headerMacMatches(QByteArrayView header, const StreamKeys &keys)
{
    // The length must equal the keys' version's header size exactly. An invalid key returns false
    // before libsodium is called.
    if (header.size() != headerSizeOf(keys.version) || !keys.headerKey.isValid())
        return false;
    const qsizetype body = bodySizeOf(keys.version);
    const auto *bytes = reinterpret_cast<const unsigned char *>(header.data());
    // crypto_auth_verify returns 0 only on a match.
    return crypto_auth_verify(bytes + body, bytes, std::size_t(body), keys.headerKey.data()) == 0;
}

KeyDerivationResult deriveKeysForHeader(QByteArrayView password, const ParsedHeader &header, StreamKeys &keys)
{
    // A local master is dropped at return, so each call derives anew, unlike the masters
    // RunMasters keeps.
    MasterKey master;
    const KeyDerivationResult derived = deriveMasterKey(password, header.salt, header.cost, master);
    if (derived != KeyDerivationResult::Ok)
        return derived;
    // A false from streamKeysFromMaster is reported as OutOfMemory.
    return streamKeysFromMaster(master, header.version, header.fileNonce, keys) ? KeyDerivationResult::Ok
                                                                               : KeyDerivationResult::OutOfMemory;
}

} // namespace vardelin::stream
