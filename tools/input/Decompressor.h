// Decompressor: a pull-based streaming decoder of gzip or zstd data read from a raw byte
// source, such as the tool's input file or standard input. Concatenated gzip members and
// consecutive zstd frames (skippable frames included) read as one stream, as the gzip and zstd
// commands read them. Compression::kNone passes the bytes through unchanged.
//
// Errors are sticky: corrupt data, a stream that ends inside a member or frame (a truncated
// file, or a source that failed mid-stream) and a failed allocation end the stream with a
// one-line message, such as "corrupt gzip data: invalid block type" or "gzip stream ends
// early", that names no file and echoes no input bytes; the owner prefixes the input's name.
//
// The source returns 0 both at its end and on an error, so the decompressor cannot tell a read
// error that falls exactly between two members from the end: the owner keeps the errno of
// its own reads and checks it first, and reports the decompressor's error only when its reads
// were fine.
//
// Memory: one input buffer of kInputBufferBytes (or the prefix's size, if larger) allocated
// at construction, and the decoder's state: 40 KiB for gzip; for zstd the window the frame
// asks for plus about 0.5 MiB (1 MiB at level 1, 2.5 MiB at level 3, at most 8.5 MiB up to
// level 19, up to 128 MiB for frames made with --ultra or --long); frames whose window is
// larger than the owner allows, kMaxWindowBytes by default, are refused. Nothing is allocated
// per Read.
//
// Used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "input/Compression.h"

namespace QZSortTool {

class Decompressor {
 public:
  //! Reads up to `bytes` raw bytes into `into` and returns how many; 0 at the end of the
  //! source or on an error (whose cause the owner keeps). May return fewer before the end.
  using Reader = std::function<std::size_t(char* into, std::size_t bytes)>;

  //! Raw bytes read from the source at a time.
  static constexpr std::size_t kInputBufferBytes = std::size_t{256} << 10;
  //! The largest zstd window taken unless the owner says otherwise: that of --long and of the
  //! highest --ultra level.
  static constexpr std::size_t kMaxWindowBytes = std::size_t{128} << 20;

  //! Decodes `compression` from `prefix` (bytes the owner read already, for example to detect
  //! the format; copied here) followed by what `reader` returns. zstd frames whose window is
  //! larger than `maxWindowBytes` (rounded down to a power of two, at least 1 MiB) are an
  //! error. A failed set-up (out of memory) shows as an error on the first Read.
  Decompressor(Compression compression, Reader reader, std::string_view prefix = {},
               std::size_t maxWindowBytes = kMaxWindowBytes);
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  //! Decodes up to `bytes` bytes into `out` and returns how many. Fewer than `bytes` only at
  //! the end of the stream or after an error: when it returns fewer, check IsOK. Returns 0
  //! from then on.
  std::size_t Read(char* out, std::size_t bytes);

  //! False once an error has ended the stream.
  bool IsOK() const { return error_.empty(); }
  //! The first error, one line without the input's name; empty when there is none.
  const std::string& Error() const { return error_; }
  //! True when the stream ended cleanly: every member or frame was complete.
  bool AtEnd() const { return finished_; }
  //! Raw bytes decoded so far (prefix included), for progress against the input's size.
  std::uint64_t CompressedBytesConsumed() const { return consumed_; }
  //! Bytes handed out by Read so far.
  std::uint64_t BytesProduced() const { return produced_; }
  //! The compression decoded.
  Compression GetCompression() const { return compression_; }

 private:
  struct Streams;  //!< the zlib and zstd states, kept out of this header

  //! Reads more raw bytes when none are buffered; sets sourceEnded_ when the reader returns 0.
  void Refill();
  //! Reads until at least `bytes` undecoded bytes are buffered, or the source ends.
  void BufferAtLeast(std::size_t bytes);
  //! Records the first error and ends the stream.
  void Fail(std::string message);
  std::size_t ReadPlain(char* out, std::size_t bytes);
  std::size_t ReadGzip(char* out, std::size_t bytes);
  std::size_t ReadZstd(char* out, std::size_t bytes);

  Compression compression_;           //!< what is decoded
  Reader reader_;                     //!< the raw source
  std::unique_ptr<Streams> streams_;  //!< the decoder's state; null for kNone
  std::unique_ptr<char[]> input_;     //!< raw bytes read and not yet decoded
  std::size_t inputCapacity_ = 0;     //!< bytes input_ holds
  std::size_t inBegin_ = 0;           //!< first undecoded byte of input_
  std::size_t inEnd_ = 0;             //!< one past the last valid byte of input_
  bool sourceEnded_ = false;          //!< the reader returned 0
  bool unitOpen_ = false;             //!< inside a gzip member or zstd frame
  bool anyUnit_ = false;              //!< a member or frame has started
  //! The content size the current zstd frame declares, or ZSTD_CONTENTSIZE_UNKNOWN.
  unsigned long long frameDeclared_ = 0;
  unsigned long long frameProduced_ = 0;  //!< bytes the current zstd frame has given
  bool finished_ = false;                 //!< the stream ended cleanly
  std::uint64_t consumed_ = 0;            //!< CompressedBytesConsumed
  std::uint64_t produced_ = 0;            //!< BytesProduced
  std::string error_;                     //!< the first error
  unsigned maxWindowLog_ = 0;             //!< log2 of the largest zstd window taken
};

}  // namespace QZSortTool
