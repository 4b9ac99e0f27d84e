// InputFile: the tool's buffered reader of one input, a named file or standard input, by lines
// or by blocks of bytes. Read errors are kept as a ToolStatus naming the input.
//
// Open reads the first kMagicBytes raw bytes and tells a compressed input by them, whatever
// its name: gzip and zstd are decoded transparently, xz, bzip2 and zip are refused. Every byte
// comes from the descriptor through ReadRaw, the one place where input is read; ReadSome hands
// out the decoded bytes. A decoded input is not RandomAccess and its Size() is unknown, so
// that CSV lines are copied out of the spool of decoded bytes rather than read again with
// pread; FileSize() is still the compressed file's, against which progress is measured, and
// EstimatedSize() scales it by the decompression ratio seen so far. The first bytes can be
// looked at with Peek before anything is consumed, for a check of what the input holds.
// When a spool is set, every byte ReadSome hands out is appended to it as well, so that an
// input that cannot be read twice can be read again from the spool.
//
// A corrupt or truncated compressed stream is a read error naming the input and the decoder's
// message, e.g. "data.csv.gz: corrupt gzip data: invalid block type".
//
// One thread reads at a time; BytesConsumed, ReadFraction and EstimatedSize may be called from
// any thread (progress reports, a failed sort's estimate while helpers still read).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ToolStatus.h"
#include "input/Compression.h"
#include "input/Decompressor.h"
#include "input/InputSpool.h"

namespace QZSortTool {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  //! Opens `path`; "-" or an empty path is standard input. Directories and compressed formats
  //! the tool does not read are refused; a gzip or zstd input gets its decoder, which decodes
  //! the first block here and refuses zstd windows over `maxWindowBytes`.
  ToolStatus Open(const std::string& path,
                  std::size_t maxWindowBytes = Decompressor::kMaxWindowBytes);
  //! The input as messages name it: the path, or "standard input".
  const std::string& Name() const { return name_; }
  //! The size in bytes of the input as read when it is known: a regular file that is not
  //! compressed.
  std::optional<std::uint64_t> Size() const { return decoder_ ? std::nullopt : fileSize_; }
  //! The size in bytes of the regular file read, compressed or not; none for a pipe.
  std::optional<std::uint64_t> FileSize() const { return fileSize_; }
  //! Size(), or for a compressed regular file its size times the ratio of the bytes decoded
  //! to the compressed bytes they came from so far; none when neither is known.
  std::optional<std::uint64_t> EstimatedSize() const;
  //! The share of the file read in the current pass, by its raw (compressed) bytes, from 0 to
  //! 1; none when the size is unknown or 0.
  std::optional<double> ReadFraction() const;
  //! The compression decoded; kNone for a plain input.
  Compression GetCompression() const { return compression_; }

  //! True when the bytes read are those of a regular file at the same offsets, so that
  //! pread on Descriptor() reads them again.
  bool RandomAccess() const { return Size().has_value(); }
  //! The descriptor read; for pread when RandomAccess.
  int Descriptor() const { return fd_; }
  //! Appends every byte read to `spool` as well, those peeked so far first; `spool` must
  //! outlive the reads. False when the spool failed (see Status). REQUIRES: nothing consumed.
  bool SetSpool(InputSpool* spool);

  //! The next bytes without consuming them: at least `bytes` of them unless the input ends
  //! first or a read fails. The view stays valid until the next read.
  std::string_view Peek(std::size_t bytes);
  //! Consumes `bytes` bytes. REQUIRES: they were peeked.
  void Consume(std::size_t bytes);

  //! Reads the next line into `*line`, without its '\n'; the view stays valid until the next
  //! read. False at the end of the input or after a read error (see Status).
  bool ReadLine(std::string_view* line);
  //! Reads up to `bytes` bytes into `buffer`; fewer only at the end of the input or after a
  //! read error (see Status). Returns the bytes read.
  std::size_t Read(void* buffer, std::size_t bytes);
  //! Starts again from the first byte, and the decoder with it; fails for an input that cannot
  //! seek, such as a pipe. A spool keeps what it holds and takes only bytes beyond it.
  ToolStatus Rewind();

  //! The first read error, or OK.
  const ToolStatus& Status() const { return status_; }
  //! Bytes handed out by ReadLine and Read in the current pass, line ends included.
  std::uint64_t BytesConsumed() const { return consumed_.load(std::memory_order_relaxed); }

 private:
  //! Reads more bytes behind the buffered ones; false at the end or on an error.
  bool Fill();
  //! Reads the input's bytes, decoded when it is compressed, and feeds the spool; fewer than
  //! `bytes` at the end or on a failure, which is recorded (0 at the end).
  std::size_t ReadSome(char* into, std::size_t bytes);
  //! Reads from the descriptor, retrying on EINTR; records an error and returns 0 on failure.
  //! 0 also at the end of the input. The one reader of input bytes.
  std::size_t ReadRaw(char* into, std::size_t bytes);
  //! Makes the decoder of compression_ over ReadRaw, `prefix` being raw bytes read already.
  void StartDecoder(std::string_view prefix);

  InputSpool* spool_ = nullptr;            //!< a copy of every byte read; not owned
  int fd_ = -1;                            //!< the descriptor read
  bool ownsFd_ = false;                    //!< fd_ was opened here and is closed on destruction
  std::string name_;                       //!< the input's name for messages
  std::optional<std::uint64_t> fileSize_;  //!< bytes of a regular file
  Compression compression_ = Compression::kNone;                //!< told by the first bytes
  std::unique_ptr<Decompressor> decoder_;                       //!< null for a plain input
  std::size_t maxWindowBytes_ = Decompressor::kMaxWindowBytes;  //!< the decoder's limit
  std::uint64_t streamOffset_ = 0;          //!< bytes ReadSome handed out in this pass
  std::vector<char> buffer_;                //!< bytes read from fd_ and not yet handed out
  std::size_t begin_ = 0;                   //!< first unconsumed byte of buffer_
  std::size_t end_ = 0;                     //!< one past the last valid byte of buffer_
  bool atEnd_ = false;                      //!< the descriptor reported its end
  ToolStatus status_;                       //!< the first read error
  std::atomic<std::uint64_t> consumed_{0};  //!< BytesConsumed
  std::atomic<std::uint64_t> rawRead_{0};   //!< compressed bytes decoded in this pass
  std::atomic<std::uint64_t> decoded_{0};   //!< bytes decoded from them
};

}  // namespace QZSortTool
