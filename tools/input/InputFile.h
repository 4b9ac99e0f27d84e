// InputFile: the tool's buffered reader of one input, a named file or standard input, by lines
// or by blocks of bytes. Read errors are kept as a ToolStatus naming the input.
//
// Every byte comes from the descriptor through ReadSome, the one place where input is read:
// a decoder of compressed input goes there (ReadSome then hands out decoded bytes), and such
// an input must not be RandomAccess (Size() unknown), so that the CSV lines are copied out
// of the spool of decoded bytes rather than read again with pread. The first bytes can be
// looked at with Peek before anything is consumed, for a check of what the input holds.
// When a spool is set, every byte ReadSome hands out is appended to it as well, so that an
// input that cannot be read twice can be read again from the spool.
//
// One thread reads at a time; BytesConsumed may be read from any thread (progress reports).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ToolStatus.h"
#include "input/InputSpool.h"

namespace QZSortTool {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  //! Opens `path`; "-" or an empty path is standard input. Directories are refused.
  ToolStatus Open(const std::string& path);
  //! The input as messages name it: the path, or "standard input".
  const std::string& Name() const { return name_; }
  //! The size in bytes when the input is a regular file.
  std::optional<std::uint64_t> Size() const { return size_; }

  //! True when the bytes read are those of a regular file at the same offsets, so that
  //! pread on Descriptor() reads them again.
  bool RandomAccess() const { return size_.has_value(); }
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
  //! Starts again from the first byte; fails for an input that cannot seek, such as a pipe.
  ToolStatus Rewind();

  //! The first read error, or OK.
  const ToolStatus& Status() const { return status_; }
  //! Bytes handed out by ReadLine and Read in the current pass, line ends included.
  std::uint64_t BytesConsumed() const { return consumed_.load(std::memory_order_relaxed); }

 private:
  //! Reads more bytes behind the buffered ones; false at the end or on an error.
  bool Fill();
  //! Reads from the descriptor, retrying on EINTR; records an error and returns 0 on failure.
  //! 0 also at the end of the input. The one reader of input bytes, and the spool's feeder.
  std::size_t ReadSome(char* into, std::size_t bytes);

  InputSpool* spool_ = nullptr;             //!< a copy of every byte read; not owned
  int fd_ = -1;                             //!< the descriptor read
  bool ownsFd_ = false;                     //!< fd_ was opened here and is closed on destruction
  std::string name_;                        //!< the input's name for messages
  std::optional<std::uint64_t> size_;       //!< bytes of a regular file
  std::vector<char> buffer_;                //!< bytes read from fd_ and not yet handed out
  std::size_t begin_ = 0;                   //!< first unconsumed byte of buffer_
  std::size_t end_ = 0;                     //!< one past the last valid byte of buffer_
  bool atEnd_ = false;                      //!< the descriptor reported its end
  ToolStatus status_;                       //!< the first read error
  std::atomic<std::uint64_t> consumed_{0};  //!< BytesConsumed
};

}  // namespace QZSortTool
