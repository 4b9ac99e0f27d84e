// Streaming gzip (zlib inflate) and zstd (ZSTD_decompressStream) decoding.
#include "input/Decompressor.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace QZSortTool {

namespace {

//! zlib counts in 32-bit lengths: the most handed to it per call.
constexpr std::size_t kMaxZlibChunk = std::size_t{1} << 30;

//! inflate's windowBits for gzip data only, with the largest window (RFC 1952 members).
constexpr int kGzipWindowBits = 15 + 16;

//! The most bytes of a zstd frame header: magic number, descriptor, window, dictionary and
//! content size.
constexpr std::size_t kZstdFrameHeaderMax = 18;

//! Whether a frame starts with the magic number of a zstd format older than version 0.8
//! (0xFD2FB51E, 0xFD2FB522 to 0xFD2FB527, little-endian). libzstd may decode such frames when
//! they reach it whole and refuse them when they come in pieces, so they are refused always:
//! the outcome must not depend on how the input is read.
bool IsLegacyZstdFrame(const unsigned char* head) {
  const bool family = head[1] == 0xB5 && head[2] == 0x2F && head[3] == 0xFD;
  return family && (head[0] == 0x1E || (head[0] >= 0x22 && head[0] <= 0x27));
}

}  // namespace

struct Decompressor::Streams {
  z_stream zlib{};            //!< the inflater, for kGzip
  bool zlibReady = false;     //!< inflateInit2 succeeded; inflateEnd is due
  ZSTD_DCtx* zstd = nullptr;  //!< the zstd decoder, for kZstd

  ~Streams() {
    if (zlibReady) inflateEnd(&zlib);
    ZSTD_freeDCtx(zstd);
  }
};

Decompressor::Decompressor(Compression compression, Reader reader, std::string_view prefix,
                           std::size_t maxWindowBytes)
    : compression_(compression), reader_(std::move(reader)) {
  maxWindowLog_ = 20;
  while (maxWindowLog_ < 31 && (std::size_t{2} << maxWindowLog_) <= maxWindowBytes) {
    ++maxWindowLog_;
  }
  inputCapacity_ = std::max(kInputBufferBytes, prefix.size());
  input_.reset(new (std::nothrow) char[inputCapacity_]);
  if (!input_) {
    Fail("out of memory for the decompressor's buffer");
    return;
  }
  if (!prefix.empty()) std::memcpy(input_.get(), prefix.data(), prefix.size());
  inEnd_ = prefix.size();
  if (compression_ == Compression::kNone) return;
  streams_.reset(new (std::nothrow) Streams);
  if (!streams_) {
    Fail("out of memory for the decompressor");
    return;
  }
  if (compression_ == Compression::kGzip) {
    if (inflateInit2(&streams_->zlib, kGzipWindowBits) != Z_OK) {
      Fail("out of memory for the gzip decompressor");
      return;
    }
    streams_->zlibReady = true;
  } else {
    streams_->zstd = ZSTD_createDCtx();
    if (streams_->zstd == nullptr) {
      Fail("out of memory for the zstd decompressor");
      return;
    }
    ZSTD_DCtx_setParameter(streams_->zstd, ZSTD_d_windowLogMax, static_cast<int>(maxWindowLog_));
  }
}

Decompressor::~Decompressor() = default;

void Decompressor::Fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

void Decompressor::Refill() {
  if (inBegin_ < inEnd_ || sourceEnded_) return;
  inBegin_ = inEnd_ = 0;
  const std::size_t got = reader_(input_.get(), inputCapacity_);
  if (got == 0) {
    sourceEnded_ = true;
  } else {
    inEnd_ = std::min(got, inputCapacity_);
  }
}

void Decompressor::BufferAtLeast(std::size_t bytes) {
  while (inEnd_ - inBegin_ < bytes && !sourceEnded_) {
    if (inBegin_ > 0) {
      std::memmove(input_.get(), input_.get() + inBegin_, inEnd_ - inBegin_);
      inEnd_ -= inBegin_;
      inBegin_ = 0;
    }
    const std::size_t got = reader_(input_.get() + inEnd_, inputCapacity_ - inEnd_);
    if (got == 0) {
      sourceEnded_ = true;
    } else {
      inEnd_ += std::min(got, inputCapacity_ - inEnd_);
    }
  }
}

std::size_t Decompressor::Read(char* out, std::size_t bytes) {
  if (!IsOK() || finished_ || bytes == 0) return 0;
  std::size_t done = 0;
  switch (compression_) {
    case Compression::kNone:
      done = ReadPlain(out, bytes);
      break;
    case Compression::kGzip:
      done = ReadGzip(out, bytes);
      break;
    case Compression::kZstd:
      done = ReadZstd(out, bytes);
      break;
  }
  produced_ += done;
  return done;
}

std::size_t Decompressor::ReadPlain(char* out, std::size_t bytes) {
  std::size_t done = std::min(bytes, inEnd_ - inBegin_);
  std::memcpy(out, input_.get() + inBegin_, done);
  inBegin_ += done;
  // Past the buffered bytes, read straight into the caller's buffer.
  while (done < bytes) {
    const std::size_t got = reader_(out + done, bytes - done);
    if (got == 0) {
      sourceEnded_ = finished_ = true;
      break;
    }
    done += std::min(got, bytes - done);
  }
  consumed_ += done;
  return done;
}

std::size_t Decompressor::ReadGzip(char* out, std::size_t bytes) {
  z_stream& z = streams_->zlib;
  std::size_t done = 0;
  while (done < bytes) {
    Refill();
    if (inBegin_ == inEnd_ && sourceEnded_ && !unitOpen_) {
      // The end between two members: fine when at least one member came.
      if (!anyUnit_) {
        Fail("gzip stream ends early");
      } else {
        finished_ = true;
      }
      break;
    }
    const std::size_t available = inEnd_ - inBegin_;
    const std::size_t room = std::min(bytes - done, kMaxZlibChunk);
    z.next_in = reinterpret_cast<Bytef*>(input_.get() + inBegin_);
    z.avail_in = static_cast<uInt>(std::min(available, kMaxZlibChunk));
    z.next_out = reinterpret_cast<Bytef*>(out + done);
    z.avail_out = static_cast<uInt>(room);
    const uInt offered = z.avail_in;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t used = offered - z.avail_in;
    const std::size_t made = room - z.avail_out;
    inBegin_ += used;
    consumed_ += used;
    done += made;
    if (used > 0) unitOpen_ = anyUnit_ = true;
    if (rc == Z_STREAM_END) {
      // A member ends; bytes after it start the next one.
      inflateReset(&z);
      unitOpen_ = false;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && (used > 0 || made > 0 || !sourceEnded_)) continue;
    if (rc == Z_BUF_ERROR) {
      Fail("gzip stream ends early");
    } else if (rc == Z_MEM_ERROR) {
      Fail("out of memory while decompressing gzip data");
    } else {
      Fail(std::string("corrupt gzip data") + (z.msg != nullptr ? ": " : "") +
           (z.msg != nullptr ? z.msg : ""));
    }
    break;
  }
  return done;
}

std::size_t Decompressor::ReadZstd(char* out, std::size_t bytes) {
  std::size_t done = 0;
  while (done < bytes) {
    Refill();
    if (!unitOpen_) {
      // A frame starts here: its magic number decides whether libzstd may see it, and the
      // content size its header declares is checked when it ends. libzstd checks that size
      // only when the frame reaches it in large enough pieces; the outcome must not depend on
      // how the input is read.
      BufferAtLeast(kZstdFrameHeaderMax);
      const std::size_t available = inEnd_ - inBegin_;
      if (available >= 4 &&
          IsLegacyZstdFrame(reinterpret_cast<const unsigned char*>(input_.get() + inBegin_))) {
        Fail("corrupt zstd data: a frame of the zstd format before version 0.8");
        break;
      }
      const unsigned long long declared =
          ZSTD_getFrameContentSize(input_.get() + inBegin_, available);
      frameDeclared_ = declared == ZSTD_CONTENTSIZE_ERROR ? ZSTD_CONTENTSIZE_UNKNOWN : declared;
      frameProduced_ = 0;
    }
    const bool drained = inBegin_ == inEnd_ && sourceEnded_;
    if (drained && !unitOpen_) {
      if (!anyUnit_) {
        Fail("zstd stream ends early");
      } else {
        finished_ = true;
      }
      break;
    }
    ZSTD_inBuffer in{input_.get() + inBegin_, inEnd_ - inBegin_, 0};
    ZSTD_outBuffer into{out + done, bytes - done, 0};
    const std::size_t rc = ZSTD_decompressStream(streams_->zstd, &into, &in);
    if (ZSTD_isError(rc)) {
      if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge) {
        Fail("zstd data needs a window larger than " +
             std::to_string((std::uint64_t{1} << maxWindowLog_) >> 20) +
             " MiB (made with --long or --ultra?)");
      } else if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) {
        Fail("out of memory while decompressing zstd data");
      } else {
        Fail(std::string("corrupt zstd data: ") + ZSTD_getErrorName(rc));
      }
      break;
    }
    inBegin_ += in.pos;
    consumed_ += in.pos;
    done += into.pos;
    frameProduced_ += into.pos;
    if (in.pos > 0) anyUnit_ = true;
    // 0: a frame is complete and flushed; anything else: the frame goes on.
    if (rc == 0) {
      if (frameDeclared_ != ZSTD_CONTENTSIZE_UNKNOWN && frameProduced_ != frameDeclared_) {
        Fail("corrupt zstd data: a frame gave another size than its header declares");
        break;
      }
      unitOpen_ = false;
    } else if (in.pos > 0) {
      unitOpen_ = true;
    }
    if (drained && into.pos == 0 && rc != 0) {
      Fail("zstd stream ends early");
      break;
    }
  }
  return done;
}

}  // namespace QZSortTool
