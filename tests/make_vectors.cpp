// SPDX-License-Identifier: MIT
// Writes the test vectors of tests/vectors into a folder: small encrypted
// files for every verdict and boundary of docs/FORMAT.md, their MANIFEST, the
// table of accepted and refused passwords (PASSWORDS) with a file for each
// accepted one, and kat.txt with every intermediate value of kat.vdl. Fixed salts, passwords
// and plaintexts, so the committed files can be checked byte for byte.
//
// Files are assembled here from the header and chunk primitives rather than
// by the program's writer, so that malformed ones can be made as well. Each
// derivation and seal is also redone the way FORMAT.md writes it out (Argon2id,
// BLAKE2b with salt and personalization, HMAC-SHA-512 cut to 32 bytes,
// ChaCha20-Poly1305) and must agree, so the document cannot drift from the code.
//
//     make_vectors [--skip-expensive] FOLDER
//     make_vectors --seal PAYLOAD OUT
//     make_vectors --seal-v2 PAYLOAD OUT
//
// --skip-expensive leaves out the vector whose key derivation takes 1 GiB.
// --seal writes one well-formed file of PAYLOAD's bytes, under the usual
// password and cost, its salt made from OUT's file name (tests/vectors/folders);
// --seal-v2 the same in version 2, its nonce made from the name too.
#include "stream/chunk_cipher.h"
#include "stream/key_derivation.h"
#include "stream/stream_header.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QtEndian>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>

using namespace vardelin::stream;

namespace {

// Value of the first item of every plaintext stream built here; the bad-signature vectors replace
// it with zero or with this value plus one.
constexpr quint32 kSignature = 0x27C4E95B;
// Traced through Items::stream: 4 bytes signature, 4 bytes length, 32 bytes password digest text,
// 4 bytes length, 32 bytes content digest text and 8 bytes payload length, so 4 + 4 + 32 + 4 + 32
// + 8 = 84.
constexpr qsizetype kItemsSize = 84; // the plaintext stream's bytes before the payload
// With the 84 item bytes the stream is kChunkPlainSize + 100 bytes long, so chunksOf seals one
// full chunk and then a last chunk of 100 bytes.
constexpr qsizetype kTwoChunkPayload = kChunkPlainSize - kItemsSize + 100; // a full chunk, then 100 bytes
// The stream is 2 * kChunkPlainSize + 100 bytes: two full chunks and a last one of 100. Dropping
// the middle one, or shortening the length by a whole chunk, needs this third chunk.
constexpr qsizetype kThreeChunkPayload = 2 * kChunkPlainSize - kItemsSize + 100;
// Every vector is made under this password unless another is passed. MANIFEST's header names it as
// the default.
const QByteArray kPassword = "test vector";
// Only given to readers in the rows that expect a wrong-password or header-order verdict. The
// files in those rows are still made under kPassword.
const QByteArray kOtherPassword = "not the password";

// Files reach the disk only in Vectors::write and after it, so a check that fails before then
// leaves the folder as it was.
[[noreturn]] void die(const QString &why)
{
    std::fprintf(stderr, "make_vectors: %s\n", qPrintable(why));
    std::exit(1);
}

// One-shot EVP_Digest into a buffer of EVP_MAX_MD_SIZE, which any OpenSSL digest fits. Only the
// size bytes the call reports are returned: 32 for SHA-256, 16 for MD5.
QByteArray digest(const EVP_MD *md, QByteArrayView data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), std::size_t(data.size()), out, &size, md, nullptr) != 1)
        die("digest failed");
    return QByteArray(reinterpret_cast<const char *>(out), qsizetype(size));
}

QByteArray sha256(QByteArrayView data) { return digest(EVP_sha256(), data); }
// toHex gives lower-case hex, so an MD5 becomes 32 text bytes. That is why both digest lengths
// default to 32, and why the upper-case vectors differ from it.
QByteArray md5Text(QByteArrayView data) { return digest(EVP_md5(), data).toHex(); }

// Fixed-width little-endian fields for Items::stream: 4 bytes here, 8 in u64le.
QByteArray u32le(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray u64le(quint64 v)
{
    QByteArray b(8, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// bytes adapts Qt views for the C APIs of libsodium and OpenSSL. view copies a secret into a plain
// QByteArray so it can be compared with the keys derived by hand.
const unsigned char *bytes(QByteArrayView b) { return reinterpret_cast<const unsigned char *>(b.data()); }
QByteArray view(const SecretBytes &s) { return s.view().toByteArray(); }

// Byte i of every payload is i mod 251: easy to regenerate from the document.
QByteArray payloadOf(qsizetype size)
{
    QByteArray p(size, '\0');
    // For example, byte 250 is 250, byte 251 is 0 and byte 300 is 49.
    for (qsizetype i = 0; i < size; ++i)
        p[i] = char(i % 251);
    return p;
}

Salt saltFor(const QString &name)
{
    // The salt is the first salt.size() bytes of SHA-256 over a fixed prefix and the name. The
    // same name gives the same salt on every run, which keeps the committed files byte-identical.
    const QByteArray h = sha256("vardelin test vector salt " + name.toUtf8());
    Salt salt{};
    std::copy_n(h.constData(), salt.size(), reinterpret_cast<char *>(salt.data()));
    return salt;
}

// Accepted costs above 65536 KiB. Among the costs main passes to ok, only {1, 1048576} meets this,
// and it is the one --skip-expensive leaves out.
bool isExpensive(const KdfCost &cost) { return cost.isAccepted() && cost.memLimitKiB > 65536; }

// The derivation as FORMAT.md writes it out.
struct KeysByHand {
    QByteArray master, header, payload;
};

QByteArray blake2bSubkey(const QByteArray &master, quint64 id)
{
    // The subkey id fills the first 8 salt bytes, little-endian, and the other 8 stay zero. For id
    // 2 the salt is 02 followed by fifteen zero bytes.
    unsigned char salt[16] = {};
    qToLittleEndian(id, salt);
    // The eight letters are padded with zeros to the 16 bytes libsodium's personalization takes.
    const unsigned char personal[16] = {'V', 'R', 'D', 'L', 'N', 'K', 'E', 'Y'};
    QByteArray out(32, '\0');
    // No message is hashed (nullptr, 0). The 32-byte master is the BLAKE2b key, and the output is
    // 32 bytes.
    if (crypto_generichash_blake2b_salt_personal(reinterpret_cast<unsigned char *>(out.data()), 32, nullptr, 0,
                                                 bytes(master), 32, salt, personal) != 0)
        die("BLAKE2b failed");
    return out;
}

KeysByHand deriveByHand(QByteArrayView password, const Salt &salt, const KdfCost &cost)
{
    KeysByHand k;
    k.master = QByteArray(32, '\0');
    // memLimitKiB is turned into bytes for libsodium. MANIFEST's default of 8 KiB becomes 8192
    // bytes, with opslimit 1.
    if (crypto_pwhash(reinterpret_cast<unsigned char *>(k.master.data()), 32, password.data(),
                      static_cast<unsigned long long>(password.size()), salt.data(), cost.opsLimit,
                      std::size_t(cost.memLimitKiB) * 1024, crypto_pwhash_ALG_ARGON2ID13)
        != 0)
        die("Argon2id failed");
    k.header = blake2bSubkey(k.master, 1);
    k.payload = blake2bSubkey(k.master, 2);
    return k;
}

QByteArray hmacSha512First32(QByteArrayView key, QByteArrayView data)
{
    unsigned char out[64];
    unsigned int size = 0;
    // The full 64-byte HMAC-SHA-512 is computed. A size other than 64 ends the run, and only the
    // first 32 bytes are returned.
    if (!HMAC(EVP_sha512(), key.data(), int(key.size()), bytes(data), std::size_t(data.size()), out, &size)
        || size != 64)
        die("HMAC failed");
    return QByteArray(reinterpret_cast<const char *>(out), 32);
}

// Keys for a header carrying cost. Costs the program accepts go through its
// own derivation; opslimit 5 is derived by hand, so that only the bound can
// refuse the file; costs no Argon2id can take (opslimit 0, 7 KiB) or that
// would cost gigabytes get the cheapest keys, which their MAC then fails.
StreamKeys keysFor(QByteArrayView password, const Salt &salt, const KdfCost &cost)
{
    StreamKeys keys;
    // Accepted costs go through the program's derivation. Its subkeys are then compared with the
    // ones derived by hand, except for the 1 GiB cost, which would otherwise run Argon2id twice at
    // 1 GiB.
    if (cost.isAccepted()) {
        if (deriveStreamKeys(password, salt, cost, keys) != KeyDerivationResult::Ok)
            die("key derivation failed");
        if (!isExpensive(cost)) {
            const KeysByHand hand = deriveByHand(password, salt, cost);
            if (view(keys.headerKey) != hand.header || view(keys.payloadKey) != hand.payload)
                die("the program's subkeys differ from BLAKE2b as documented");
        }
    } else if (cost.opsLimit >= 1 && cost.memLimitKiB >= 8 && cost.memLimitKiB <= 65536) {
        const KeysByHand hand = deriveByHand(password, salt, cost);
        keys.salt = salt;
        keys.cost = cost;
        keys.headerKey = SecretBytes::copyOf(hand.header);
        keys.payloadKey = SecretBytes::copyOf(hand.payload);
    } else {
        // {0, 8}, {1, 7} and {1, 1048577} land here. The keys come from the cheapest cost, and
        // only the declared cost is overwritten, so the header carries the refused cost under a
        // MAC made with other keys.
        keys = keysFor(password, salt, KdfCost::cheapest());
        keys.cost = cost;
    }
    return keys;
}

QByteArray header(const StreamKeys &keys)
{
    const QByteArray h = sealedHeader(keys);
    // The MAC covers the body alone: 34 bytes in version 1 and 50 in version 2, so headers are 66
    // or 82 bytes. main slices files at these offsets.
    const qsizetype body = keys.version == 2 ? 50 : 34;
    if (h.size() != body + 32 || h.mid(body) != hmacSha512First32(keys.headerKey.view(), h.left(body)))
        die("the program's header MAC differs from HMAC-SHA-512 cut to 32 bytes");
    return h;
}

FileNonce fileNonceFor(const QString &name)
{
    // Same construction as saltFor but with another prefix, so a file's nonce and salt differ even
    // though both come from its name.
    const QByteArray h = sha256("vardelin test vector file nonce " + name.toUtf8());
    FileNonce nonce{};
    std::copy_n(h.constData(), nonce.size(), reinterpret_cast<char *>(nonce.data()));
    return nonce;
}

// Version 2's file key as FORMAT.md section 8.2 writes it out.
QByteArray fileKeyByHand(const QByteArray &master, const FileNonce &nonce)
{
    // Here the nonce is the message and the salt is all zero. The key is the master and the
    // personalization is the eight letters, zero-padded.
    const unsigned char personal[16] = {'V', 'R', 'D', 'L', 'N', 'F', 'K', '2'};
    const unsigned char noSalt[16] = {};
    QByteArray out(32, '\0');
    if (crypto_generichash_blake2b_salt_personal(reinterpret_cast<unsigned char *>(out.data()), 32, nonce.data(),
                                                 nonce.size(), bytes(master), 32, noSalt, personal) != 0)
        die("BLAKE2b failed");
    return out;
}

struct KeysV2ByHand {
    // The chain runs from the Argon2id master to the per-file key, and then to subkeys 1 and 2
    // taken from the file key, not from the master as in version 1.
    QByteArray master, fileKey, header, payload;
};

KeysV2ByHand deriveV2ByHand(QByteArrayView password, const Salt &salt, const FileNonce &nonce, const KdfCost &cost)
{
    KeysV2ByHand k;
    k.master = deriveByHand(password, salt, cost).master;
    k.fileKey = fileKeyByHand(k.master, nonce);
    k.header = blake2bSubkey(k.fileKey, 1);
    k.payload = blake2bSubkey(k.fileKey, 2);
    return k;
}

// Version 2's keys of one file of a run: the run's salt, the file's nonce.
StreamKeys keysV2For(QByteArrayView password, const Salt &salt, const FileNonce &nonce,
                     const KdfCost &cost = KdfCost::cheapest())
{
    MasterKey master;
    StreamKeys keys;
    // streamFromMaster is asked for version 2, so the StreamKeys carry the nonce. header() then
    // seals the 50-byte body for them.
    if (deriveMasterKey(password, salt, cost, master) != KeyDerivationResult::Ok
        || !streamKeysFromMaster(master, 2, nonce, keys))
        die("key derivation failed");
    const KeysV2ByHand hand = deriveV2ByHand(password, salt, nonce, cost);
    // All three stages are compared with the hand derivation: master, header key and payload key.
    if (view(master.key) != hand.master || view(keys.headerKey) != hand.header || view(keys.payloadKey) != hand.payload)
        die("the program's version 2 keys differ from FORMAT.md section 8.2");
    return keys;
}

// A header whose plain fields were changed, its MAC made anew over them, so
// that only the check on the changed field can refuse it.
QByteArray headerChanged(const StreamKeys &keys, const std::function<void(QByteArray &)> &change)
{
    // Only the first 34 bytes are kept, so the result is the version 1 layout. It is 66 bytes long
    // when change keeps the body's size.
    QByteArray body = header(keys).left(34);
    change(body);
    return body + hmacSha512First32(keys.headerKey.view(), body);
}

// Bytes 0..2 are zero, bytes 3..10 hold index big-endian (n[10] takes the lowest byte), and byte
// 11 is the last flag. For index 1 flagged last, bytes 0..9 are zero, byte 10 is 01 and byte 11 is
// 01.
QByteArray nonceFor(quint64 index, bool last)
{
    QByteArray n(12, '\0');
    for (int i = 10; i >= 3; --i, index >>= 8)
        n[i] = char(index & 0xff);
    n[11] = last ? 1 : 0;
    return n;
}

QByteArray seal(const StreamKeys &keys, quint64 index, bool last, QByteArrayView plain)
{
    // The sealed chunk is the ciphertext, the same length as the plaintext, followed by the
    // kChunkTagSize-byte Poly1305 tag.
    QByteArray out(plain.size() + kChunkTagSize, '\0');
    if (!sealChunk(keys.payloadKey, index, last, plain.data(), plain.size(), out.data()))
        die("sealing failed");
    QByteArray check(out.size(), '\0');
    unsigned long long size = 0;
    const QByteArray nonce = nonceFor(index, last);
    // libsodium's IETF ChaCha20-Poly1305 is called with the documented nonce and no associated
    // data. Its output must equal the program's byte for byte.
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char *>(check.data()), &size,
                                              bytes(plain), std::size_t(plain.size()), nullptr, 0, nullptr,
                                              bytes(nonce), keys.payloadKey.data());
    if (check != out)
        die("the program's chunk differs from ChaCha20-Poly1305 as documented");
    return out;
}

// The plaintext stream cut into chunks the way a writer must.
QList<QByteArray> chunksOf(const StreamKeys &keys, const QByteArray &stream)
{
    QList<QByteArray> chunks;
    // An empty stream (never written, the items alone take 84 bytes) gives one empty chunk.
    const qsizetype count = std::max<qsizetype>(1, (stream.size() + kChunkPlainSize - 1) / kChunkPlainSize);
    for (qsizetype i = 0; i < count; ++i)
        chunks.append(seal(keys, quint64(i), i == count - 1, stream.mid(i * kChunkPlainSize, kChunkPlainSize)));
    return chunks;
}

QByteArray joined(const QList<QByteArray> &parts)
{
    QByteArray all;
    for (const QByteArray &p : parts)
        all += p;
    return all;
}

// The five items before the payload, each settable to a wrong value.
struct Items {
    quint32 signature = kSignature;
    quint32 passwordDigestLength = 32;
    QByteArray passwordDigest;
    quint32 contentDigestLength = 32;
    QByteArray contentDigest;
    quint64 payloadLength = 0;
    QByteArray payload;

    // payload is declared last, so p is hashed and measured in the members before it and only then
    // moved from. Reordering the members would hash an emptied array.
    Items(QByteArrayView password, QByteArray p)
        : passwordDigest(md5Text(password)), contentDigest(md5Text(p)), payloadLength(quint64(p.size())),
          payload(std::move(p))
    {
    }
    // Offsets in the stream: signature at 0, password digest length at 4, password digest at 8,
    // content digest length at 40, content digest at 44, payload length at 76 and payload at 84.
    // The lengths written are the fields, while the digests are appended as they are, whatever
    // their size.
    QByteArray stream() const
    {
        return u32le(signature) + u32le(passwordDigestLength) + passwordDigest + u32le(contentDigestLength)
            + contentDigest + u64le(payloadLength) + payload;
    }
};

// One MANIFEST row and its file. payload is used only for an ok verdict, whose SHA-256 goes in the
// row, and expensive marks the row whose file --skip-expensive omits.
struct Vector {
    QString name;
    QByteArray password;
    QString verdict;
    QByteArray file;
    QByteArray payload; // what an ok verdict decrypts to
    bool expensive = false;
};

// Collects the MANIFEST text, the PASSWORDS table and each file's bytes in memory. write puts them
// all on disk in one pass at the end.
class Vectors {
public:
    explicit Vectors(bool skipExpensive) : skipExpensive_(skipExpensive) {}

    bool has(const QString &name) const
    {
        // Linear search by file name. The password table uses it so it does not add a second copy
        // of a file that an ok vector already wrote.
        return std::any_of(files_.begin(), files_.end(), [&name](const auto &f) { return f.first == name; });
    }

    // Callers put "\n# " inside a comment that spans lines, so each of its lines stays a MANIFEST
    // comment.
    void group(const QString &comment) { manifest_ += "#\n# " + comment.toUtf8() + "\n"; }

    void add(Vector v)
    {
        // Columns are name, password as hex or -, verdict, and the payload's SHA-256 for ok or -
        // otherwise, separated by tabs.
        manifest_ += v.name.toUtf8() + '\t' + passwordField(v.password) + '\t' + v.verdict.toUtf8() + '\t'
            + (v.verdict == u"ok" ? sha256(v.payload).toHex() : QByteArray("-")) + '\n';
        // The row is kept even when the file is skipped, so MANIFEST is the same with and without
        // --skip-expensive.
        if (!(v.expensive && skipExpensive_))
            files_.append({v.name, v.file});
    }

    // A well-formed file of payload under password.
    void ok(const QString &name, const QByteArray &password, const KdfCost &cost, const QByteArray &payload)
    {
        // When skipped, the 1 GiB derivation never runs. The row is recorded with an empty file,
        // and its payload hash comes from the payload alone.
        if (isExpensive(cost) && skipExpensive_) {
            add({name, password, "ok", {}, payload, true});
            return;
        }
        add({name, password, "ok", okFile(name, password, cost, payload), payload, isExpensive(cost)});
    }

    static QByteArray okFile(const QString &name, const QByteArray &password, const KdfCost &cost,
                             const QByteArray &payload)
    {
        // The salt comes from the file's own name, so each ok file has a salt of its own.
        const StreamKeys keys = keysFor(password, saltFor(name), cost);
        return header(keys) + joined(chunksOf(keys, Items(password, payload).stream()));
    }

    // A file of the given plaintext stream, keys under the usual password.
    void streamFile(const QString &name, const QString &verdict, const QByteArray &stream,
                    const std::function<void(QList<QByteArray> &)> &change = {})
    {
        // Header and chunks are sealed validly under the cheapest cost, so only what the stream
        // holds, or what change does to the sealed chunks, can produce the verdict.
        const StreamKeys keys = keysFor(kPassword, saltFor(name), KdfCost::cheapest());
        QList<QByteArray> chunks = chunksOf(keys, stream);
        if (change)
            change(chunks);
        // The payload is left empty: none of the verdicts given to streamFile in main is ok.
        add({name, kPassword, verdict, header(keys) + joined(chunks), {}});
    }

    void items(const QString &name, const QString &verdict, const std::function<void(Items &)> &change,
               qsizetype payloadSize = 1000)
    {
        // The default payload is 1000 bytes, so the stream of 1084 bytes is one last chunk unless
        // payloadSize says otherwise.
        Items items(kPassword, payloadOf(payloadSize));
        change(items);
        streamFile(name, verdict, items.stream());
    }

    // A well-formed file of the usual password and payloadSize, then changed as bytes.
    QByteArray plainFile(const QString &name, qsizetype payloadSize, const KdfCost &cost = KdfCost::cheapest())
    {
        // Nothing is added to MANIFEST here. Callers cut, edit or reuse the returned bytes, and
        // they rely on the header being 66 bytes, since the cost is a version 1 one.
        const StreamKeys keys = keysFor(kPassword, saltFor(name), cost);
        return header(keys) + joined(chunksOf(keys, Items(kPassword, payloadOf(payloadSize)).stream()));
    }

    // A row of the password table: refused rows point at a file that is not an
    // encrypted file, so a reader that checks the file first says so instead.
    void password(const QByteArray &password, bool accepted, const QString &file)
    {
        // Columns are password as hex or -, accepted or refused, and the file to read it with,
        // separated by tabs.
        passwords_ += passwordField(password) + '\t' + (accepted ? "accepted" : "refused") + '\t' + file.toUtf8() + '\n';
    }

    void write(const QString &folder) const
    {
        // mkpath succeeds when the folder already exists. Files already in it are overwritten, not
        // removed.
        if (!QDir().mkpath(folder))
            die("cannot create " + folder);
        const QByteArray top =
            "# Test vectors for docs/FORMAT.md, made by tests/make_vectors.cpp.\n"
            "# One line per vector, tab-separated: file, password (its bytes as hex; - is\n"
            "# the empty password), verdict (ok, not-encrypted, wrong-password, damaged),\n"
            "# SHA-256 of the decrypted payload for ok, else -. No field is ever empty.\n"
            "# Payloads are byte i = i mod 251. Unless a group says otherwise, the key\n"
            "# derivation is opslimit 1, memlimit 8 KiB, and the password \"test vector\".\n"
            "# PASSWORDS is the table of accepted and refused passwords, with files of its own.\n";
        // Files are written in the order they were added. MANIFEST and PASSWORDS follow them.
        for (const auto &[name, content] : files_)
            writeFile(folder + '/' + name, content);
        writeFile(folder + "/MANIFEST", top + manifest_);
        const QByteArray passwordsTop =
            "# Which password byte strings a reader accepts (FORMAT.md section 3): well-formed\n"
            "# UTF-8 of at most 4096 bytes. One line per password, tab-separated: its bytes as\n"
            "# hex (- is the empty password), accepted or refused, and a vector to read with it.\n"
            "# An accepted password decrypts its vector: a sound file made with it (opslimit 1,\n"
            "# memlimit 8 KiB) of 1000 bytes, byte i = i mod 251. A refused one is refused\n"
            "# before the file is looked at: its vector, short-0-bytes.vdl, is not an encrypted\n"
            "# file, so a reader that looks at the file first gives that verdict instead.\n";
        writeFile(folder + "/PASSWORDS", passwordsTop + passwords_);
    }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        // Truncate makes a rerun replace the old contents. A short write or a failed flush ends
        // the run; the file is closed when f goes out of scope.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() || !f.flush())
            die("cannot write " + path);
    }

    // Public so that main's password table can add files that have no MANIFEST row.
    QList<std::pair<QString, QByteArray>> files_;

private:
    static QByteArray passwordField(const QByteArray &password)
    {
        // An empty field would merge with its neighbours under a shell's tab splitting.
        return password.isEmpty() ? QByteArray("-") : password.toHex();
    }

    // Fixed at construction and read by add and ok.
    bool skipExpensive_;
    // Grows one group comment or row at a time and is written behind the fixed header text.
    QByteArray manifest_;
    // Grows one row per call of password and is written behind its own header in PASSWORDS.
    QByteArray passwords_;
};

// kat.txt: every intermediate value of kat.vdl, as FORMAT.md quotes it.
QByteArray knownAnswers(const QString &name, const QByteArray &password, const QByteArray &payload)
{
    const KdfCost cost = KdfCost::cheapest();
    const Salt salt = saltFor(name);
    // The derivation by hand supplies the key lines, while keysFor, which is checked against it,
    // supplies the header. The same name as the ok vector gives the same salt, so this describes
    // the kat.vdl that was written.
    const KeysByHand hand = deriveByHand(password, salt, cost);
    const StreamKeys keys = keysFor(password, salt, cost);
    const QByteArray head = header(keys);
    const QByteArray stream = Items(password, payload).stream();
    const QList<QByteArray> chunks = chunksOf(keys, stream);
    // A payload of 100000 bytes makes a stream of 100084 bytes, so two chunks. Any other payload
    // size that keeps the stream within two chunks passes too.
    if (chunks.size() != 2)
        die("the known-answer file must have two chunks");
    const QByteArray &c0 = chunks[0];
    const QByteArray &c1 = chunks[1];
    auto hex = [](QByteArrayView b) { return b.toByteArray().toHex(); };
    QByteArray t;
    auto line = [&t](const char *label, const QByteArray &value) {
        // Labels are padded with spaces to 26 columns, so the values line up.
        t += QByteArray(label).leftJustified(26, ' ') + value + '\n';
    };
    line("password (UTF-8)", hex(password) + " (\"" + password + "\")");
    line("salt", hex(QByteArrayView(reinterpret_cast<const char *>(salt.data()), qsizetype(salt.size()))));
    line("opslimit, memlimit", QByteArray::number(cost.opsLimit) + ", " + QByteArray::number(cost.memLimitKiB) + " KiB");
    line("master key", hex(hand.master));
    line("header key (id 1)", hex(hand.header));
    line("payload key (id 2)", hex(hand.payload));
    // Bytes 0..33 are the version 1 body. Bytes 34..65 are the 32-byte MAC on the next line.
    line("header bytes 0..33", hex(head.left(34)));
    line("header MAC", hex(head.mid(34)));
    line("payload", QByteArray::number(payload.size()) + " bytes, byte i = i mod 251");
    line("payload MD5 text", md5Text(payload));
    line("payload SHA-256", hex(sha256(payload)));
    line("password MD5 text", md5Text(password));
    line("stream bytes 0..83", hex(stream.left(kItemsSize)));
    line("stream length S", QByteArray::number(stream.size()) + " (2 chunks)");
    line("chunk 0 nonce", hex(nonceFor(0, false)));
    line("chunk 0 length", QByteArray::number(c0.size()));
    line("chunk 0 first 32 bytes", hex(c0.left(32)));
    // The 16 tag bytes are skipped, so size - 48 starts the 32 ciphertext bytes that end just
    // before the tag.
    line("chunk 0 last 32 bytes", hex(c0.mid(c0.size() - 48, 32)) + " (before the tag)");
    line("chunk 0 tag", hex(c0.right(kChunkTagSize)));
    line("chunk 1 nonce", hex(nonceFor(1, true)));
    line("chunk 1 length", QByteArray::number(c1.size()));
    line("chunk 1 first 32 bytes", hex(c1.left(32)));
    line("chunk 1 tag", hex(c1.right(kChunkTagSize)));
    line("file length", QByteArray::number(head.size() + c0.size() + c1.size()));
    line("file SHA-256", hex(sha256(head + c0 + c1)));
    return t;
}

// kat-v2.txt: every value on the way to v2-kat.vdl, as FORMAT.md section 8.6 quotes it.
QByteArray knownAnswersV2(const Salt &salt, const QString &name, const QByteArray &password, const QByteArray &payload)
{
    const KdfCost cost = KdfCost::cheapest();
    const FileNonce nonce = fileNonceFor(name);
    const KeysV2ByHand hand = deriveV2ByHand(password, salt, nonce, cost);
    // The salt is passed in rather than taken from the name, because a version 2 run shares one
    // salt across its files. Only the nonce comes from the file's name.
    const StreamKeys keys = keysV2For(password, salt, nonce, cost);
    const QByteArray head = header(keys);
    const QList<QByteArray> chunks = chunksOf(keys, Items(password, payload).stream());
    if (chunks.size() != 2)
        die("the version 2 known-answer file must have two chunks");
    auto hex = [](QByteArrayView b) { return b.toByteArray().toHex(); };
    QByteArray t;
    auto line = [&t](const char *label, const QByteArray &value) {
        t += QByteArray(label).leftJustified(26, ' ') + value + '\n';
    };
    line("password (UTF-8)", hex(password) + " (\"" + password + "\")");
    line("salt (the run's)", hex(QByteArrayView(reinterpret_cast<const char *>(salt.data()), qsizetype(salt.size()))));
    line("file nonce", hex(QByteArrayView(reinterpret_cast<const char *>(nonce.data()), qsizetype(nonce.size()))));
    line("opslimit, memlimit", QByteArray::number(cost.opsLimit) + ", " + QByteArray::number(cost.memLimitKiB) + " KiB");
    line("master key", hex(hand.master));
    line("file key", hex(hand.fileKey));
    line("header key (id 1)", hex(hand.header));
    line("payload key (id 2)", hex(hand.payload));
    line("header bytes 0..49", hex(head.left(50)));
    line("header MAC", hex(head.mid(50)));
    line("payload", QByteArray::number(payload.size()) + " bytes, byte i = i mod 251");
    line("payload SHA-256", hex(sha256(payload)));
    // Version 2 chunks start after the 82-byte header: 50 bytes of body and 32 of MAC.
    line("chunk 0 offset, length", "82, " + QByteArray::number(chunks[0].size()));
    line("chunk 0 tag", hex(chunks[0].right(kChunkTagSize)));
    line("chunk 1 offset, length", QByteArray::number(82 + chunks[0].size()) + ", " + QByteArray::number(chunks[1].size()));
    line("chunk 1 tag", hex(chunks[1].right(kChunkTagSize)));
    line("file length", QByteArray::number(head.size() + chunks[0].size() + chunks[1].size()));
    line("file SHA-256", hex(sha256(head + joined(chunks))));
    return t;
}

} // namespace

int main(int argc, char *argv[])
{
    // Only the file name part of OUT feeds the salt. The same name in any folder gives the same
    // file, and the cost is the cheapest.
    if (argc == 4 && QByteArrayView(argv[1]) == "--seal") {
        if (!ensureSodium())
            die("libsodium failed to start");
        QFile in(QString::fromLocal8Bit(argv[2]));
        if (!in.open(QIODevice::ReadOnly))
            die("cannot read " + in.fileName());
        const QByteArray payload = in.readAll();
        const QString out = QString::fromLocal8Bit(argv[3]);
        const StreamKeys keys = keysFor(kPassword, saltFor(QFileInfo(out).fileName()), KdfCost::cheapest());
        Vectors::writeFile(out, header(keys) + joined(chunksOf(keys, Items(kPassword, payload).stream())));
        return 0;
    }
    if (argc == 4 && QByteArrayView(argv[1]) == "--seal-v2") {
        if (!ensureSodium())
            die("libsodium failed to start");
        QFile in(QString::fromLocal8Bit(argv[2]));
        if (!in.open(QIODevice::ReadOnly))
            die("cannot read " + in.fileName());
        const QByteArray payload = in.readAll();
        const QString out = QString::fromLocal8Bit(argv[3]);
        const QString name = QFileInfo(out).fileName();
        // Salt and nonce both come from the name, so each file sealed this way has a salt of its
        // own. The run vectors below share saltFor("v2-run") instead.
        const StreamKeys keys = keysV2For(kPassword, saltFor(name), fileNonceFor(name));
        Vectors::writeFile(out, header(keys) + joined(chunksOf(keys, Items(kPassword, payload).stream())));
        return 0;
    }
    bool skipExpensive = false;
    QString folder;
    // --skip-expensive may stand anywhere. A second folder, or any other argument starting with
    // '-', ends the run with the usage text.
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == u"--skip-expensive")
            skipExpensive = true;
        else if (folder.isEmpty() && !arg.startsWith(u'-'))
            folder = arg;
        else
            die("usage: make_vectors [--skip-expensive] FOLDER");
    }
    if (folder.isEmpty())
        die("usage: make_vectors [--skip-expensive] FOLDER");
    // libsodium is started before any derivation or seal below.
    if (!ensureSodium())
        die("libsodium failed to start");

    const KdfCost cheap = KdfCost::cheapest();
    Vectors v(skipExpensive);

    v.group("Well-formed files. kat.vdl is the known-answer file of FORMAT.md (see kat.txt). The stream\n"
            "# holds 84 bytes of items before the payload: 65452 payload bytes fill one chunk exactly.");
    const QByteArray katPayload = payloadOf(100000);
    // The 100000-byte payload gives the two-chunk stream that knownAnswers requires. The same
    // payload is passed to it at the end.
    v.ok("kat.vdl", kPassword, cheap, katPayload);
    v.ok("ok-empty-payload.vdl", kPassword, cheap, {});
    // The stream is exactly one chunk long and is sealed as a single last chunk, not followed by
    // an empty one.
    v.ok("ok-one-full-chunk.vdl", kPassword, cheap, payloadOf(kChunkPlainSize - kItemsSize));
    // One byte more than a full chunk, so the second, last chunk holds one plaintext byte.
    v.ok("ok-one-full-chunk-and-one-byte.vdl", kPassword, cheap, payloadOf(kChunkPlainSize - kItemsSize + 1));
    v.ok("ok-two-full-chunks.vdl", kPassword, cheap, payloadOf(2 * kChunkPlainSize - kItemsSize));
    v.ok("ok-password-non-ascii.vdl", QString::fromUtf8("密码 Grüße €").toUtf8(), cheap, payloadOf(1000));
    // An empty password still hashes. Its MANIFEST field is written as -.
    v.ok("ok-password-empty.vdl", QByteArray(""), cheap, payloadOf(1000));

    v.group("Key-derivation cost at and just past each bound (opslimit 1..4, memlimit 8..1048576 KiB).\n"
            "# opslimit 1 and memlimit 8 are every other vector's; kdf-mem-9 is not a multiple of 4. kdf-ops-5 has a valid MAC and chunks under\n"
            "# its own cost; the other refused costs carry a MAC they fail. kdf-mem-1048576 takes 1 GiB.");
    // Opslimit 4 is the top accepted opslimit of this group's range and goes through the program's
    // derivation and the hand check.
    v.ok("kdf-ops-4.vdl", kPassword, {4, 8}, payloadOf(1000));
    // The only vector marked expensive. Its keys are not checked by hand, and --skip-expensive
    // keeps its row but drops its file.
    v.ok("kdf-mem-1048576.vdl", kPassword, {1, 1048576}, payloadOf(1000));
    // Not a multiple of 4: Argon2 rounds the memory it uses down, but hashes the 9 it was given.
    v.ok("kdf-mem-9.vdl", kPassword, {1, 9}, payloadOf(1000));
    // Each refused cost goes through keysFor's branches. {0, 8}, {1, 7} and {1, 1048577} get the
    // cheapest keys with a MAC their own cost will not reproduce, while {5, 8} gets keys derived
    // under opslimit 5 itself.
    v.add({"kdf-ops-0.vdl", kPassword, "damaged", v.plainFile("kdf-ops-0.vdl", 1000, {0, 8}), {}});
    v.add({"kdf-ops-5.vdl", kPassword, "damaged", v.plainFile("kdf-ops-5.vdl", 1000, {5, 8}), {}});
    v.add({"kdf-mem-7.vdl", kPassword, "damaged", v.plainFile("kdf-mem-7.vdl", 1000, {1, 7}), {}});
    v.add({"kdf-mem-1048577.vdl", kPassword, "damaged", v.plainFile("kdf-mem-1048577.vdl", 1000, {1, 1048577}), {}});

    v.group("Header: short files, magic, version, key-derivation byte. Changed fields get a new valid MAC.");
    {
        // The keys use the same name as plainFile, so the chunks cut from good decrypt under every
        // header headerChanged makes from these keys.
        const QByteArray good = v.plainFile("header", 1000);
        const StreamKeys keys = keysFor(kPassword, saltFor("header"), cheap);
        // Offset 66 is the end of the version 1 header, so chunks holds the sealed chunks alone.
        const QByteArray chunks = good.mid(66);
        // The verdicts mark the boundary: cuts at 0 and 8 bytes are not encrypted, cuts at 9 and
        // 65 are damaged, and 65 is one byte short of the 66-byte header.
        v.add({"short-0-bytes.vdl", kPassword, "not-encrypted", {}, {}});
        v.add({"short-8-bytes.vdl", kPassword, "not-encrypted", good.left(8), {}});
        v.add({"short-9-bytes.vdl", kPassword, "damaged", good.left(9), {}});
        v.add({"short-65-bytes.vdl", kPassword, "damaged", good.left(65), {}});
        // Header byte 7 is changed for the magic, byte 8 is the version and byte 9 the
        // key-derivation byte, each under a fresh valid MAC.
        v.add({"bad-magic.vdl", kPassword, "not-encrypted", headerChanged(keys, [](QByteArray &h) { h[7] = 'M'; }) + chunks, {}});
        v.add({"bad-version-0.vdl", kPassword, "not-encrypted", headerChanged(keys, [](QByteArray &h) { h[8] = 0; }) + chunks, {}});
        // Version 2 is read by section 8; versions this reader does not know are not its files.
        v.add({"bad-version-3.vdl", kPassword, "not-encrypted", headerChanged(keys, [](QByteArray &h) { h[8] = 3; }) + chunks, {}});
        v.add({"bad-version-255.vdl", kPassword, "not-encrypted", headerChanged(keys, [](QByteArray &h) { h[8] = char(255); }) + chunks, {}});
        v.add({"bad-kdf-byte.vdl", kPassword, "damaged", headerChanged(keys, [](QByteArray &h) { h[9] = 1; }) + chunks, {}});
    }

    v.group("Password and header MAC. header-only-wrong-password: the MAC is checked before the chunks.");
    {
        // Made under kPassword, read with kOtherPassword.
        const QByteArray other = v.plainFile("wrong-password.vdl", 1000);
        QByteArray flipped = v.plainFile("header-mac-altered.vdl", 1000);
        // Byte 40 lies inside the MAC, bytes 34..65. The MAC then fails under the right password,
        // and the verdict for that is wrong-password, not damaged.
        flipped[40] = char(flipped[40] ^ 0x01);
        v.add({"wrong-password.vdl", kOtherPassword, "wrong-password", other, {}});
        v.add({"header-mac-altered.vdl", kPassword, "wrong-password", flipped, {}});
        // The 66-byte header without chunks: a reader must report the wrong password rather than
        // the missing chunks.
        v.add({"header-only-wrong-password.vdl", kOtherPassword, "wrong-password", other.left(66), {}});
    }

    v.group("No chunk, or too little of one, under the right password.");
    {
        const QByteArray good = v.plainFile("header-only.vdl", 1000);
        v.add({"header-only.vdl", kPassword, "damaged", good.left(66), {}});
        // Fifteen bytes of chunk 0 are fewer than a tag.
        v.add({"chunk-0-of-15-bytes.vdl", kPassword, "damaged", good.left(66 + 15), {}});
        // An empty stream seals to one last chunk that is only a tag. It authenticates, but holds
        // none of the 84 item bytes.
        v.streamFile("chunk-0-empty.vdl", "damaged", {});
    }

    v.group("Items under a valid MAC and valid chunks: signature, digest lengths and digests.");
    // Each change below is made to the items before sealing, so header MAC and chunks are valid
    // and only the item checks can answer.
    v.items("bad-signature.vdl", "not-encrypted", [](Items &i) { i.signature = kSignature + 1; });
    v.items("bad-signature-and-password-digest.vdl", "not-encrypted", [](Items &i) {
        i.signature = 0;
        i.passwordDigest = md5Text("other");
    });
    v.items("password-digest-length-0.vdl", "wrong-password", [](Items &i) {
        i.passwordDigestLength = 0;
        i.passwordDigest.clear();
    });
    v.items("password-digest-length-31.vdl", "wrong-password", [](Items &i) {
        i.passwordDigestLength = 31;
        i.passwordDigest.chop(1);
    });
    v.items("password-digest-length-33.vdl", "wrong-password", [](Items &i) {
        i.passwordDigestLength = 33;
        i.passwordDigest += '0';
    });
    // The length claims 0xFFFFFFFF while the 32 digest bytes stay in place.
    v.items("password-digest-length-4294967295.vdl", "wrong-password", [](Items &i) { i.passwordDigestLength = 0xFFFFFFFFu; });
    // The digest letters are compared as written: upper-case hex is not the lower-case text
    // md5Text produces.
    v.items("password-digest-upper-case.vdl", "wrong-password", [](Items &i) { i.passwordDigest = i.passwordDigest.toUpper(); });
    v.items("content-digest-length-31.vdl", "damaged", [](Items &i) {
        i.contentDigestLength = 31;
        i.contentDigest.chop(1);
    });
    v.items("content-digest-length-33.vdl", "damaged", [](Items &i) {
        i.contentDigestLength = 33;
        i.contentDigest += '0';
    });
    v.items("content-digest-upper-case.vdl", "damaged", [](Items &i) { i.contentDigest = i.contentDigest.toUpper(); });
    v.items("content-digest-wrong.vdl", "damaged", [](Items &i) { i.contentDigest = md5Text("other"); });

    v.group("Payload length and a plaintext stream that ends inside the items (checks 12, 14, 16, 18 and 20\n"
            "# of FORMAT.md section 6: the stream is 1, 3, 4, 18, 40, 43 or 80 bytes long).");
    // One more or one less than the payload's real 1000 bytes, while the digest still matches the
    // bytes present.
    v.items("payload-length-too-long.vdl", "damaged", [](Items &i) { ++i.payloadLength; });
    v.items("payload-length-too-short.vdl", "damaged", [](Items &i) { --i.payloadLength; });
    // With the three-chunk payload the length claims one whole chunk fewer. It stays consistent
    // with a stream that ended after the second chunk.
    v.items("payload-length-too-short-by-a-chunk.vdl", "damaged", [](Items &i) { i.payloadLength -= kChunkPlainSize; },
            kThreeChunkPayload);
    // The largest length a u64 holds.
    v.items("payload-length-max.vdl", "damaged", [](Items &i) { i.payloadLength = ~quint64(0); });
    {
        // A well-formed stream cut inside the items, in one last chunk: before the signature is whole,
        // after it, in and after the password digest, before the content digest's length is whole, in
        // the payload length. A reader that takes an item past the stream's end reads bytes that are
        // not there. Before the signature that changes the verdict; after the password digest every
        // failure is damaged, so only a memory checker (the sanitizer build) sees such a read.
        const QByteArray stream = Items(kPassword, {}).stream();
        v.streamFile("stream-of-1-byte.vdl", "damaged", stream.left(1));
        v.streamFile("stream-ends-in-signature.vdl", "damaged", stream.left(3));
        v.streamFile("stream-ends-after-signature.vdl", "damaged", stream.left(4));
        v.streamFile("stream-ends-in-password-digest.vdl", "damaged", stream.left(18));
        v.streamFile("stream-ends-after-password-digest.vdl", "damaged", stream.left(40));
        v.streamFile("stream-ends-in-content-digest-length.vdl", "damaged", stream.left(43));
        v.streamFile("stream-ends-in-payload-length.vdl", "damaged", stream.left(80));
    }

    v.group("Chunk sequence: last-chunk flag wrong either way, chunks swapped, dropped, repeated, an empty\n"
            "# final chunk after a full one (which writers must not write), trailing and missing bytes.");
    {
        // Stream sizes: one is 1084 bytes, one chunk. two is a full chunk and 100 bytes. full and
        // twoFull are exactly one and two chunks. three is two full chunks and 100 bytes.
        const QByteArray one = Items(kPassword, payloadOf(1000)).stream();
        const QByteArray two = Items(kPassword, payloadOf(kTwoChunkPayload)).stream();
        const QByteArray full = Items(kPassword, payloadOf(kChunkPlainSize - kItemsSize)).stream();
        const QByteArray twoFull = Items(kPassword, payloadOf(2 * kChunkPlainSize - kItemsSize)).stream();
        const QByteArray three = Items(kPassword, payloadOf(kThreeChunkPayload)).stream();
        const StreamKeys keys = keysFor(kPassword, saltFor("chunks"), cheap);
        const QByteArray head = header(keys);
        auto file = [&head](const QList<QByteArray> &chunks) { return head + joined(chunks); };
        // Seals slice i of stream under an index and flag the caller chooses, so a file can carry
        // chunks whose nonces lie about position or finality.
        auto chunk = [&keys](const QByteArray &stream, int i, bool last) {
            return seal(keys, quint64(i), last, stream.mid(i * kChunkPlainSize, kChunkPlainSize));
        };
        v.add({"last-flag-missing-one-chunk.vdl", kPassword, "damaged", file({chunk(one, 0, false)}), {}});
        v.add({"last-flag-missing.vdl", kPassword, "damaged", file({chunk(two, 0, false), chunk(two, 1, false)}), {}});
        v.add({"last-flag-early.vdl", kPassword, "damaged", file({chunk(two, 0, true), chunk(two, 1, true)}), {}});
        // twoFull's chunks are both full, so the swap keeps every length in place. Only the index
        // in each nonce, and the flag, tell the order apart.
        v.add({"chunks-swapped.vdl", kPassword, "damaged", file({chunk(twoFull, 1, true), chunk(twoFull, 0, false)}), {}});
        v.add({"chunk-dropped-middle.vdl", kPassword, "damaged", file({chunk(three, 0, false), chunk(three, 2, true)}), {}});
        v.add({"chunk-dropped-last.vdl", kPassword, "damaged", file({chunk(two, 0, false)}), {}});
        v.add({"chunk-repeated.vdl", kPassword, "damaged", file({chunk(two, 0, false), chunk(two, 0, false), chunk(two, 1, true)}), {}});
        // A full chunk not flagged last, then a last chunk of tag alone: the shape chunksOf never
        // produces for a stream of exactly one chunk.
        v.add({"empty-final-chunk.vdl", kPassword, "damaged", file({chunk(full, 0, false), seal(keys, 1, true, {})}), {}});
        const QByteArray good = file(chunksOf(keys, two));
        QByteArray flipped = good;
        // Flips the top bit of one byte, past the 66-byte header and kChunkCipherSize further
        // bytes, in a file that is otherwise good.
        flipped[66 + kChunkCipherSize + 10] = char(flipped[66 + kChunkCipherSize + 10] ^ 0x80);
        v.add({"chunk-1-bit-flipped.vdl", kPassword, "damaged", flipped, {}});
        // The one-chunk file with a zero byte appended.
        v.add({"trailing-byte.vdl", kPassword, "damaged", file(chunksOf(keys, one)) + '\0', {}});
        // Sixteen zero bytes, the length of a Poly1305 tag alone, appended to the two-chunk file.
        v.add({"trailing-16-bytes.vdl", kPassword, "damaged", good + QByteArray(16, '\0'), {}});
        v.add({"truncated-by-one-byte.vdl", kPassword, "damaged", good.chopped(1), {}});
    }

    v.group("Order of checks: chunk 0 is checked before the signature, later chunks after the password digest,\n"
            "# a password digest's length before the stream is found to end inside it.");
    {
        // The streams of badSignature and badDigest are exactly one full chunk, so seal below puts
        // all of the items in chunk 0.
        Items badSignature(kPassword, payloadOf(kChunkPlainSize - kItemsSize));
        badSignature.signature = 0;
        Items badDigest(kPassword, payloadOf(kChunkPlainSize - kItemsSize));
        badDigest.passwordDigest = md5Text("other");
        Items smallBadSignature(kPassword, payloadOf(1000));
        smallBadSignature.signature = 0;
        const StreamKeys keys = keysFor(kPassword, saltFor("order"), cheap);
        const QByteArray head = header(keys);
        // One full chunk not flagged last, then 5 bytes: a last chunk too short to hold a tag.
        v.add({"bad-signature-then-short-last-chunk.vdl", kPassword, "not-encrypted",
               head + seal(keys, 0, false, badSignature.stream()) + QByteArray(5, '\0'), {}});
        // Likewise, wrong-password records that the password digest in chunk 0 is judged before
        // the short last chunk.
        v.add({"bad-password-digest-then-short-last-chunk.vdl", kPassword, "wrong-password",
               head + seal(keys, 0, false, badDigest.stream()) + QByteArray(5, '\0'), {}});
        // The payload is 1000 bytes, so a single chunk plus one trailing byte. The verdict
        // damaged, not not-encrypted, records that chunk 0 is checked before the signature inside
        // it.
        v.add({"bad-signature-one-chunk-trailing-byte.vdl", kPassword, "damaged",
               head + joined(chunksOf(keys, smallBadSignature.stream())) + '\0', {}});
        // A password digest length other than 32 is refused before its bytes are looked for.
        Items shortDigest(kPassword, {});
        shortDigest.passwordDigestLength = 31;
        // Twenty bytes end inside the password digest. The claimed length of 31 must already
        // decide the verdict as wrong-password.
        v.streamFile("password-digest-length-31-stream-ends.vdl", "wrong-password", shortDigest.stream().left(20));
    }

    v.group("Order of the header checks: magic and version before the length (short-29-bytes-*), magic and\n"
            "# version before the key-derivation byte and the costs, all of them before the MAC (*-wrong-password:\n"
            "# the MAC is valid only for \"test vector\").");
    {
        // Same name as the plainFile below, so the reused chunks belong to these keys.
        const StreamKeys keys = keysFor(kPassword, saltFor("header-order"), cheap);
        const QByteArray chunks = v.plainFile("header-order", 1000).mid(66);
        auto changed = [&](const std::function<void(QByteArray &)> &change) { return headerChanged(keys, change) + chunks; };
        auto magic = [](QByteArray &h) { h[7] = 'M'; };
        auto version3 = [](QByteArray &h) { h[8] = 3; };
        auto version255 = [](QByteArray &h) { h[8] = char(255); };
        // Header byte 9 is set to 1, and the costs at bytes 10..13 and 14..17, little-endian, to
        // opslimit 0 and memlimit 7, both refused.
        auto kdfAndCosts = [](QByteArray &h) {
            h[9] = 1;
            qToLittleEndian<quint32>(0, h.data() + 10);
            qToLittleEndian<quint32>(7, h.data() + 14);
        };
        // Twenty-nine bytes is short of any header, yet a bad magic or version must still answer
        // not-encrypted.
        v.add({"short-29-bytes-bad-magic.vdl", kPassword, "not-encrypted", changed(magic).left(29), {}});
        v.add({"short-29-bytes-version-3.vdl", kPassword, "not-encrypted", changed(version3).left(29), {}});
        v.add({"short-29-bytes-version-255.vdl", kPassword, "not-encrypted", changed(version255).left(29), {}});
        v.add({"bad-magic-bad-kdf-byte-and-costs.vdl", kPassword, "not-encrypted",
               changed([&](QByteArray &h) { magic(h); kdfAndCosts(h); }), {}});
        v.add({"bad-version-3-bad-kdf-byte-and-costs.vdl", kPassword, "not-encrypted",
               changed([&](QByteArray &h) { version3(h); kdfAndCosts(h); }), {}});
        v.add({"bad-version-255-bad-kdf-byte-and-costs.vdl", kPassword, "not-encrypted",
               changed([&](QByteArray &h) { version255(h); kdfAndCosts(h); }), {}});
        // Under the other password the MAC fails. A bad magic or version still answers
        // not-encrypted, so those checks come before the MAC.
        v.add({"bad-magic-wrong-password.vdl", kOtherPassword, "not-encrypted", changed(magic), {}});
        v.add({"bad-version-0-wrong-password.vdl", kOtherPassword, "not-encrypted", changed([](QByteArray &h) { h[8] = 0; }), {}});
        v.add({"bad-version-3-wrong-password.vdl", kOtherPassword, "not-encrypted", changed(version3), {}});
        v.add({"bad-version-255-wrong-password.vdl", kOtherPassword, "not-encrypted", changed(version255), {}});
        // A wrong key-derivation byte under the other password answers damaged, not
        // wrong-password: it is checked before the MAC.
        v.add({"bad-kdf-byte-wrong-password.vdl", kOtherPassword, "damaged", changed([](QByteArray &h) { h[9] = 1; }), {}});
    }

    v.group("Items: a wrong field that only its own check catches (the content digest's length with the\n"
            "# digest still whole; n one short with the digest of those n bytes). Then the order of the item\n"
            "# checks: the signature before the stream's end and the password digest length, the password\n"
            "# digest before the stream's end, the content digest's length, n and the content digest.");
    {
        auto otherDigest = [](Items &i) { i.passwordDigest = md5Text("other"); };
        auto contentLength31 = [](Items &i) { i.contentDigestLength = 31; };
        // Decrements n and recomputes the content digest over the first n payload bytes, so digest
        // and length agree. Only n against the stream's real length is wrong.
        auto oneShort = [](Items &i) {
            --i.payloadLength;
            i.contentDigest = md5Text(i.payload.first(qsizetype(i.payloadLength)));
        };
        // The length says 31 while all 32 digest bytes are still in the stream.
        v.items("content-digest-length-31-digest-right.vdl", "damaged", contentLength31);
        v.items("payload-length-one-short-digest-right.vdl", "damaged", oneShort);
        Items badSignature(kPassword, {});
        badSignature.signature = 0;
        // Four bytes hold just the zeroed signature. The verdict not-encrypted puts the signature
        // check before the stream's end.
        v.streamFile("bad-signature-stream-of-4-bytes.vdl", "not-encrypted", badSignature.stream().left(4));
        // The zeroed signature must win over an empty password digest.
        v.items("bad-signature-and-password-digest-length-0.vdl", "not-encrypted", [](Items &i) {
            i.signature = 0;
            i.passwordDigestLength = 0;
            i.passwordDigest.clear();
        });
        Items badDigest(kPassword, {});
        otherDigest(badDigest);
        // Forty bytes end right after a whole but wrong password digest. The verdict
        // wrong-password puts that digest before the missing content digest.
        v.streamFile("bad-password-digest-stream-of-40-bytes.vdl", "wrong-password", badDigest.stream().left(40));
        v.items("bad-password-digest-and-content-digest-length-31.vdl", "wrong-password", [&](Items &i) {
            otherDigest(i);
            contentLength31(i);
        });
        v.items("bad-password-digest-and-payload-length-too-long.vdl", "wrong-password", [&](Items &i) {
            otherDigest(i);
            ++i.payloadLength;
        });
        v.items("bad-password-digest-and-payload-length-one-short.vdl", "wrong-password", [&](Items &i) {
            otherDigest(i);
            oneShort(i);
        });
        v.items("bad-password-digest-and-content-digest-wrong.vdl", "wrong-password", [&](Items &i) {
            otherDigest(i);
            i.contentDigest = md5Text("other");
        });
    }

    v.group("version 2\n"
            "# FORMAT.md section 8: an 82-byte header with a file nonce; the files of one run share the salt. v2-kat.vdl is the known-answer file (kat-v2.txt), v2-run-other.vdl the other\n"
            "# file of its run: one salt, two nonces, two sets of keys. A flipped nonce or MAC byte is a\n"
            "# wrong password; a header cut inside the nonce, or after 66 bytes, is damaged; the header of\n"
            "# one file of a run on the chunks of the other is damaged.");
    // One salt for the whole run. Each file of the run differs only in its nonce, taken from its
    // name.
    const Salt runSalt = saltFor("v2-run");
    const QByteArray katV2Payload = payloadOf(100000);
    {
        // The caller chooses the salt, the nonce comes from name, and the cost is keysV2For's
        // default, the cheapest.
        auto v2file = [](const Salt &salt, const QString &name, const QByteArray &payload) {
            const StreamKeys keys = keysV2For(kPassword, salt, fileNonceFor(name));
            return header(keys) + joined(chunksOf(keys, Items(kPassword, payload).stream()));
        };
        const QByteArray kat2 = v2file(runSalt, "v2-kat.vdl", katV2Payload);
        const QByteArray other = v2file(runSalt, "v2-run-other.vdl", payloadOf(1000));
        // Traced from the offsets checked here: bytes 18..33 must match across the run, the salt,
        // and bytes 34..49 must differ, the nonce.
        if (kat2.mid(18, 16) != other.mid(18, 16) || kat2.mid(34, 16) == other.mid(34, 16))
            die("the files of one run must share their salt and nothing else of the header");
        v.add({"v2-kat.vdl", kPassword, "ok", kat2, katV2Payload});
        v.add({"v2-run-other.vdl", kPassword, "ok", other, payloadOf(1000)});
        // Has its own salt, so it is not part of the run.
        v.add({"v2-ok-empty-payload.vdl", kPassword, "ok", v2file(saltFor("v2-empty"), "v2-ok-empty-payload.vdl", {}), QByteArray()});
        // The name only seeds salt and nonce. No file is written under it; its bytes feed the
        // vectors below.
        const QByteArray small = v2file(saltFor("v2-small"), "v2-small", payloadOf(1000));
        v.add({"v2-wrong-password.vdl", kOtherPassword, "wrong-password", small, {}});
        QByteArray nonceFlipped = small;
        // Byte 40 lies in the nonce, bytes 34..49. The file key changes, the MAC no longer
        // verifies, and the verdict is wrong-password.
        nonceFlipped[40] = char(nonceFlipped[40] ^ 0x01);
        v.add({"v2-nonce-flipped.vdl", kPassword, "wrong-password", nonceFlipped, {}});
        QByteArray macFlipped = small;
        // Byte 60 lies in the 32-byte MAC at bytes 50..81.
        macFlipped[60] = char(macFlipped[60] ^ 0x01);
        v.add({"v2-header-mac-altered.vdl", kPassword, "wrong-password", macFlipped, {}});
        // Forty bytes end inside the nonce. Sixty-six is the length of a whole version 1 header,
        // still short of 82.
        v.add({"v2-short-40-bytes.vdl", kPassword, "damaged", small.left(40), {}});
        v.add({"v2-short-66-bytes.vdl", kPassword, "damaged", small.left(66), {}});
        // Other's header verifies, since it shares the salt and the password, but its nonce gives
        // other payload keys, so kat2's chunks fail to open.
        v.add({"v2-headers-exchanged.vdl", kPassword, "damaged", other.left(82) + kat2.mid(82), {}});
    }

    // The password table. Its own files are not in MANIFEST: a password like U+0000 or one of 4096
    // bytes is set, not typed, in the page's test.
    {
        // 4093 + 3 = 4096 bytes, the largest accepted length. The refused list holds the same
        // string with one more 'a', 4097 bytes.
        const QByteArray longest = QByteArray(4093, 'a') + "\xe2\x82\xac"; // ends in a 3-byte character
        const QList<std::pair<QString, QByteArray>> accepted = {
            {"ok-password-empty.vdl", {}},
            {"ok-password-non-ascii.vdl", QString::fromUtf8("密码 Grüße €").toUtf8()},
            {"ok-password-u-fdd0.vdl", "\xef\xb7\x90"},
            {"ok-password-u-ffff.vdl", "\xef\xbf\xbf"},
            {"ok-password-u-1fffe.vdl", "\xf0\x9f\xbf\xbe"},
            {"ok-password-u-d7ff-u-e000.vdl", "\xed\x9f\xbf\xee\x80\x80"},
            {"ok-password-u-10ffff.vdl", "\xf4\x8f\xbf\xbf"},
            {"ok-password-nul.vdl", QByteArray("a\0b", 3)},
            {"ok-password-bom.vdl", "\xef\xbb\xbf" + kPassword},
            {"ok-password-4096-bytes.vdl", longest},
        };
        for (const auto &[name, password] : accepted) {
            // ok-password-empty.vdl and ok-password-non-ascii.vdl were already added by ok with
            // the same bytes. The others are added here as files without MANIFEST rows.
            if (!v.has(name))
                v.files_.append({name, v.okFile(name, password, cheap, payloadOf(1000))});
            v.password(password, true, name);
        }
        const QList<QByteArray> refused = {
            "\xff", "\x80", "a\xff" "b", "\xe2\x82",     // not UTF-8 at all, or cut short
            "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf", // overlong forms
            "\xed\xa0\x80", "\xed\xbf\xbf", "\xed\xa0\xbd\xed\xb2\xa9",  // surrogates, alone or paired
            "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", // beyond U+10FFFF
            QByteArray(4094, 'a') + "\xe2\x82\xac",                   // 4097 bytes
        };
        // Every refused row names the empty file, whose verdict not-encrypted is what a reader
        // that checks the file before the password would give.
        for (const QByteArray &password : refused)
            v.password(password, false, "short-0-bytes.vdl");
    }

    // MANIFEST, PASSWORDS and every file are written first. The two known-answer texts follow and
    // recompute their values from the same names and salts.
    v.write(folder);
    Vectors::writeFile(folder + "/kat.txt", knownAnswers("kat.vdl", kPassword, katPayload));
    Vectors::writeFile(folder + "/kat-v2.txt", knownAnswersV2(runSalt, "v2-kat.vdl", kPassword, katV2Payload));
    return 0;
}
