#pragma once

#include <QByteArray>
#include <QCryptographicHash>

namespace vardelin::encfile {

inline constexpr qsizetype kDigestTextSize = 32;

// MD5 as 32 lower-case hexadecimal digits.
class Md5Text {
public:
    void add(QByteArrayView data) { hash_.addData(data); }
    QByteArray text() const { return hash_.result().toHex(); }

private:
    QCryptographicHash hash_{QCryptographicHash::Md5};
};

QByteArray md5Text(QByteArrayView data);

} // namespace vardelin::encfile
