// Streaming gzip (zlib deflate) and zstd (ZSTD_compressStream2) encoding.
#include "output/Compressor.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace QZSortTool {

namespace {

//! zlib counts in 32-bit lengths: the most handed to it per call.
constexpr std::size_t kMaxZlibChunk = std::size_t{1} << 30;
//! deflate's windowBits for a gzip member with the largest window.
constexpr int kGzipWindowBits = 15 + 16;
//! deflate's memLevel: zlib's default, 128 KiB of hash state.
constexpr int kGzipMemLevel = 8;

}  // namespace

struct Compressor::Streams {
  z_stream zlib{};            //!< the deflater, for kGzip
  bool zlibReady = false;     //!< deflateInit2 succeeded; deflateEnd is due
  ZSTD_CCtx* zstd = nullptr;  //!< the zstd encoder, for kZstd

  ~Streams() {
    if (zlibReady) deflateEnd(&zlib);
    ZSTD_freeCCtx(zstd);
  }
};

Compressor::Compressor(Compression compression, Sink sink, Options options)
    : compression_(compression), sink_(std::move(sink)) {
  if (compression_ == Compression::kNone) return;
  output_.reset(new (std::nothrow) char[kOutputBufferBytes]);
  streams_.reset(new (std::nothrow) Streams);
  if (!output_ || !streams_) {
    Fail("out of memory for the compressor");
    return;
  }
  if (compression_ == Compression::kGzip) {
    const int level = options.level == 0 ? kDefaultGzipLevel : options.level;
    if (level < 1 || level > 9) {
      Fail("gzip level " + std::to_string(level) + " is not in 1..9");
      return;
    }
    if (deflateInit2(&streams_->zlib, level, Z_DEFLATED, kGzipWindowBits, kGzipMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      Fail("out of memory for the gzip compressor");
      return;
    }
    streams_->zlibReady = true;
    return;
  }
  const int level = options.level == 0 ? kDefaultZstdLevel : options.level;
  if (level < 1 || level > ZSTD_maxCLevel()) {
    Fail("zstd level " + std::to_string(level) + " is not in 1.." +
         std::to_string(ZSTD_maxCLevel()));
    return;
  }
  streams_->zstd = ZSTD_createCCtx();
  if (streams_->zstd == nullptr) {
    Fail("out of memory for the zstd compressor");
    return;
  }
  ZSTD_CCtx_setParameter(streams_->zstd, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(streams_->zstd, ZSTD_c_checksumFlag, 1);
  if (options.threads > 0) {
    // Fails, and leaves the compression on this thread, when libzstd has no threads.
    ZSTD_CCtx_setParameter(streams_->zstd, ZSTD_c_nbWorkers, options.threads);
  }
}

Compressor::~Compressor() = default;

bool Compressor::Fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return false;
}

bool Compressor::Drain() {
  if (outUsed_ == 0) return true;
  const std::size_t bytes = outUsed_;
  outUsed_ = 0;
  if (!sink_(output_.get(), bytes)) return Fail("cannot write the compressed output");
  bytesOut_ += bytes;
  return true;
}

bool Compressor::Write(const char* data, std::size_t bytes) {
  if (!IsOK()) return false;
  if (finished_) return Fail("write after the end of the compressed stream");
  if (bytes == 0) return true;
  bytesIn_ += bytes;
  switch (compression_) {
    case Compression::kNone:
      if (!sink_(data, bytes)) return Fail("cannot write the output");
      bytesOut_ += bytes;
      return true;
    case Compression::kGzip:
      return EncodeGzip(data, bytes, false);
    case Compression::kZstd:
      return EncodeZstd(data, bytes, false);
  }
  return false;
}

bool Compressor::Finish() {
  if (!IsOK()) return false;
  if (finished_) return true;
  finished_ = true;
  switch (compression_) {
    case Compression::kNone:
      return true;
    case Compression::kGzip:
      return EncodeGzip(nullptr, 0, true);
    case Compression::kZstd:
      return EncodeZstd(nullptr, 0, true);
  }
  return false;
}

bool Compressor::EncodeGzip(const char* data, std::size_t bytes, bool finish) {
  z_stream& z = streams_->zlib;
  z.avail_in = 0;
  for (;;) {
    if (z.avail_in == 0 && bytes > 0) {
      const std::size_t chunk = std::min(bytes, kMaxZlibChunk);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
      z.avail_in = static_cast<uInt>(chunk);
      data += chunk;
      bytes -= chunk;
    }
    if (outUsed_ == kOutputBufferBytes && !Drain()) return false;
    z.next_out = reinterpret_cast<Bytef*>(output_.get() + outUsed_);
    z.avail_out = static_cast<uInt>(kOutputBufferBytes - outUsed_);
    const int rc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    outUsed_ = kOutputBufferBytes - z.avail_out;
    if (rc == Z_STREAM_ERROR) return Fail("gzip compression failed");
    // Z_FINISH is done at the member's end; Z_NO_FLUSH once all input is taken and the
    // deflater stopped with room left (it holds back what it has not decided yet).
    if (finish ? rc == Z_STREAM_END : z.avail_in == 0 && bytes == 0 && z.avail_out > 0) break;
  }
  return finish ? Drain() : true;
}

bool Compressor::EncodeZstd(const char* data, std::size_t bytes, bool finish) {
  ZSTD_inBuffer in{data, bytes, 0};
  const ZSTD_EndDirective mode = finish ? ZSTD_e_end : ZSTD_e_continue;
  for (;;) {
    if (outUsed_ == kOutputBufferBytes && !Drain()) return false;
    ZSTD_outBuffer out{output_.get(), kOutputBufferBytes, outUsed_};
    const std::size_t rc = ZSTD_compressStream2(streams_->zstd, &out, &in, mode);
    outUsed_ = out.pos;
    if (ZSTD_isError(rc))
      return Fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(rc));
    // ZSTD_e_continue is done when all input is taken; ZSTD_e_end when nothing is left to
    // flush (rc == 0).
    if (finish ? rc == 0 : in.pos == in.size) break;
  }
  return finish ? Drain() : true;
}

}  // namespace QZSortTool
