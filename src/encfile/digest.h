#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

namespace vardelin::encfile {

inline constexpr qsizetype kDigestTextSize = 32;

// MD5 as 32 lower-case hexadecimal digits. libcrypto's MD5 measured ~10%
// faster than QCryptographicHash here, and MD5 bounds the commands' speed.
class Md5Text {
public:
    Md5Text();
    ~Md5Text();
    Md5Text(const Md5Text &) = delete;
    Md5Text &operator=(const Md5Text &) = delete;

    void add(QByteArrayView data);
    QByteArray text(); // ends the digest

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

QByteArray md5Text(QByteArrayView data);

} // namespace vardelin::encfile
