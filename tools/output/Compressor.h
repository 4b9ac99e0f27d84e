// Compressor: a push-based streaming encoder of gzip (zlib deflate, one RFC 1952 member) or
// zstd (one frame, ZSTD_compressStream2) that hands the compressed bytes to a sink, such as
// the tool's output file. Compression::kNone passes the bytes through unchanged.
//
// Legal order: Write any number of times, then Finish once. Errors are sticky: after a failed
// sink call or a failure of the encoder, Write and Finish refuse the rest and Error keeps the
// first message. The sink returns false on a failure whose cause (errno) its owner keeps:
// the owner reports its own error first, the compressor's message only when it has none.
//
// Memory: one output buffer of kOutputBufferBytes and the encoder's state: 260 KiB for gzip;
// for zstd 1.3 MiB at level 1 and 3.5 MiB at level 3 on the caller's thread, and with
// workers about 13 MiB (2 workers) or 20 MiB (4) at level 1 and 50 to 65 MiB at level 3.
// Nothing is allocated per Write. The output is deterministic: no file name or time in a
// gzip header.
//
// Used from one thread at a time; zstd workers, when asked for, are the library's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "input/Compression.h"

namespace QZSortTool {

class Compressor {
 public:
  //! Takes `bytes` compressed bytes; false on a failure, whose cause the owner keeps.
  using Sink = std::function<bool(const char* data, std::size_t bytes)>;

  //! Compressed bytes handed to the sink at a time (fewer only at Finish).
  static constexpr std::size_t kOutputBufferBytes = std::size_t{256} << 10;
  //! The gzip level used when none is given. On 300 MB of CSV (bench/bench_compression.cc)
  //! level 1 runs at 5.4 to 6.7 times level 6's speed (about 100 MB/s) for an output 7 to 20%
  //! larger; levels 2 to 4 gain less than 11% for 1.2 to 2.8 times the time.
  static constexpr int kDefaultGzipLevel = 1;
  //! The zstd level used when none is given: 1.9 to 2.8 times level 3's speed (about 350 MB/s
  //! on one thread), and on that CSV its output is even 2 to 6% smaller than level 3's.
  static constexpr int kDefaultZstdLevel = 1;

  //! What a compressor is set up with.
  struct Options {
    //! The format's level, gzip 1..9, zstd 1..ZSTD_maxCLevel(); 0 for the default.
    int level = 0;
    int threads = 0;  //!< zstd worker threads (ZSTD_c_nbWorkers); 0 compresses on the caller's
                      //!< thread. Ignored when libzstd has no threads, and for gzip.
  };

  //! Encodes `compression` into `sink`. A failed set-up (out of memory, a level out of range)
  //! shows as an error on the first Write or Finish.
  Compressor(Compression compression, Sink sink, Options options);
  Compressor(Compression compression, Sink sink) : Compressor(compression, std::move(sink), {}) {}
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  //! Encodes `bytes` bytes of `data`; compressed bytes reach the sink whenever the output
  //! buffer is full. False once an error has happened.
  //! REQUIRES: Finish has not been called.
  bool Write(const char* data, std::size_t bytes);
  //! Ends the stream and hands every byte still held to the sink. False on an error, the
  //! first one included.
  bool Finish();

  //! False once an error has happened.
  bool IsOK() const { return error_.empty(); }
  //! The first error, one line without the output's name; empty when there is none.
  const std::string& Error() const { return error_; }
  //! Bytes taken by Write so far.
  std::uint64_t BytesIn() const { return bytesIn_; }
  //! Compressed bytes handed to the sink so far.
  std::uint64_t BytesOut() const { return bytesOut_; }

 private:
  struct Streams;  //!< the zlib and zstd states, kept out of this header

  //! Encodes [data, data + bytes) with `finish` set at the end; false on an error.
  bool EncodeGzip(const char* data, std::size_t bytes, bool finish);
  bool EncodeZstd(const char* data, std::size_t bytes, bool finish);
  //! Hands the buffered compressed bytes to the sink; false on an error.
  bool Drain();
  //! Records the first error; returns false.
  bool Fail(std::string message);

  Compression compression_;           //!< what is encoded
  Sink sink_;                         //!< where the compressed bytes go
  std::unique_ptr<Streams> streams_;  //!< the encoder's state; null for kNone
  std::unique_ptr<char[]> output_;    //!< compressed bytes not yet handed to the sink
  std::size_t outUsed_ = 0;           //!< bytes of output_ in use
  bool finished_ = false;             //!< Finish was called
  std::uint64_t bytesIn_ = 0;         //!< BytesIn
  std::uint64_t bytesOut_ = 0;        //!< BytesOut
  std::string error_;                 //!< the first error
};

}  // namespace QZSortTool
