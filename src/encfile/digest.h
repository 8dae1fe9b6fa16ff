// SPDX-License-Identifier: MIT
#pragma once

#include "stream/secret_bytes.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

namespace vardelin::encfile {

// MD5 as 32 lower-case hexadecimal digits. libcrypto's MD5 measured ~10%
// faster than QCryptographicHash here, and MD5 bounds the commands' speed.
class Md5Text {
public:
    static constexpr qsizetype kSize = 32;

    Md5Text();
    ~Md5Text();
    Md5Text(const Md5Text &) = delete;
    Md5Text &operator=(const Md5Text &) = delete;

    void add(QByteArrayView data);
    // Ends the digest: kSize characters into out; false (and out cleared) if libcrypto failed.
    bool finishInto(char *out);
    QByteArray text(); // ends the digest; empty on failure, which never equals a stored digest

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

QByteArray md5Text(QByteArrayView data);

// The password's digest text, in guarded memory: unsalted and fast, it gives
// the password away to anyone who can read it. Invalid when out of memory.
stream::SecretBytes passwordDigest(const stream::SecretBytes &password);

} // namespace vardelin::encfile
