// SPDX-License-Identifier: MIT
#include "stream/stream_header.h"

#include <QtEndian>
#include <sodium.h>

#include <cstring>

namespace vardelin::stream {

static_assert(kHeaderMacSize == crypto_auth_BYTES);
static_assert(kKeySize == crypto_auth_KEYBYTES);

namespace {

QByteArray headerBody(const KdfCost &cost, const Salt &salt)
{
    QByteArray body(kHeaderBodySize, '\0');
    char *p = body.data();
    std::memcpy(p, kMagic, kMagicSize);
    p += kMagicSize;
    *p++ = char(kFormatVersion);
    *p++ = char(kKdfArgon2id13);
    qToLittleEndian<quint32>(cost.opsLimit, p);
    p += 4;
    qToLittleEndian<quint32>(cost.memLimitKiB, p);
    p += 4;
    std::memcpy(p, salt.data(), salt.size());
    return body;
}

} // namespace

QByteArray sealedHeader(const StreamKeys &keys)
{
    QByteArray header = headerBody(keys.cost, keys.salt);
    header.resize(kHeaderSize);
    crypto_auth(reinterpret_cast<unsigned char *>(header.data()) + kHeaderBodySize,
                reinterpret_cast<const unsigned char *>(header.constData()), kHeaderBodySize,
                keys.headerKey.data());
    return header;
}

StreamError parseHeader(QByteArrayView bytes, ParsedHeader &parsed)
{
    if (bytes.size() < kMagicSize + 1 || std::memcmp(bytes.data(), kMagic, kMagicSize) != 0
        || static_cast<unsigned char>(bytes[kMagicSize]) != kFormatVersion)
        return StreamError::NotOurs;
    if (bytes.size() < kHeaderSize)
        return StreamError::Damaged;
    const char *p = bytes.data() + kMagicSize + 1;
    if (static_cast<unsigned char>(*p++) != kKdfArgon2id13)
        return StreamError::Damaged;
    parsed.cost.opsLimit = qFromLittleEndian<quint32>(p);
    p += 4;
    parsed.cost.memLimitKiB = qFromLittleEndian<quint32>(p);
    p += 4;
    std::memcpy(parsed.salt.data(), p, parsed.salt.size());
    return parsed.cost.isAccepted() ? StreamError::None : StreamError::Damaged;
}

bool headerMacMatches(QByteArrayView header, const StreamKeys &keys)
{
    if (header.size() != kHeaderSize || !keys.headerKey.isValid())
        return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(header.data());
    return crypto_auth_verify(bytes + kHeaderBodySize, bytes, kHeaderBodySize, keys.headerKey.data()) == 0;
}

} // namespace vardelin::stream
