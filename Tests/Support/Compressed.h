// Bodies compressed as servers send them, for answers with a Content-Encoding.
#pragma once

#include <QByteArray>

#include <zlib.h>

// plain compressed by zlib: windowBits 16 + 15 gives gzip, 15 the zlib format ("deflate"), -15
// the bare deflate stream. Empty when zlib fails.
inline QByteArray compressed(const QByteArray &plain, int windowBits) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(qsizetype(deflateBound(&stream, uLong(plain.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return status == Z_STREAM_END ? out : QByteArray();
}
