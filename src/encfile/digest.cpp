#include "encfile/digest.h"

namespace vardelin::encfile {

QByteArray md5Text(QByteArrayView data)
{
    Md5Text md5;
    md5.add(data);
    return md5.text();
}

} // namespace vardelin::encfile
