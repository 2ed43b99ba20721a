// Bodies compressed as servers send them, for answers with a Content-Encoding.
#pragma once

#include <QByteArray>

#include <zlib.h>

// plain compressed by zlib at level (0 to 9): windowBits 16 + 15 gives gzip, 15 the zlib format
// ("deflate"), -15 the bare deflate stream. Empty when zlib fails.
inline QByteArray compressed(const QByteArray &plain, int windowBits, int level = Z_BEST_COMPRESSION) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    // deflateBound() is not always enough in one call (stored blocks of a tiny input at level 0).
    QByteArray out;
    int status = Z_OK;
    while (status == Z_OK || status == Z_BUF_ERROR) {
        const qsizetype used = qsizetype(stream.total_out);
        out.resize(used + qsizetype(deflateBound(&stream, uLong(plain.size()))) + 64);
        stream.next_out = reinterpret_cast<Bytef *>(out.data() + used);
        stream.avail_out = uInt(out.size() - used);
        status = deflate(&stream, Z_FINISH);
    }
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return status == Z_STREAM_END ? out : QByteArray();
}
