// OutputFile: where the sorted records go, standard output or a named file, through a buffer.
// A named regular file is never written in place: the records go to a private temporary file
// beside it (mkstemp in the target's directory, registered with SignalCleanup), which Commit
// renames over the target only after the whole output is written. A failed or interrupted
// run therefore leaves the target as it was. A target that exists and is not a regular file
// (a device or a FIFO) is written directly, and a symbolic link is followed.
//
// A path ending in ".gz" or ".zst" (a file or a device) is written compressed, gzip or zstd:
// every byte, the binary records the sort writes itself (DirectOutput) included, goes through
// WriteOut (on the helper thread or the caller's, never both at once), which hands it to the
// encoder; the encoder's sink is WriteAll, the one place where output is written. Commit ends
// the compressed stream before the file is closed and renamed. Standard output is never
// compressed.
//
// Writes keep the first error and refuse the rest; Commit and Status report it. A full buffer
// is written by a helper thread while the next one fills, so a write's failure
// shows at the next flush, write or Commit. Used from one thread.
//
// The temporary file of plain output is written with direct I/O (O_DIRECT): the bytes go from
// the buffers to the device without passing through the page cache, whose fresh pages cost
// more than the device's own bandwidth on machines that zero and hand back freed memory. Every
// direct write is of whole 4 KiB blocks from 4 KiB-aligned buffers at aligned offsets (a
// buffer's last partial block moves to the front of the next buffer); the last partial block
// is written by Commit after O_DIRECT is cleared. A file system that refuses O_DIRECT, at the
// fcntl or at a write (EINVAL), gets buffered writes from then on. Standard output, devices,
// FIFOs and compressed output are always written buffered.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "base/HelperThread.h"
#include "base/ToolStatus.h"
#include "input/Compression.h"
#include "output/Compressor.h"

namespace QZSortTool {

class OutputFile {
 public:
  //! Whether the temporary file is written with direct I/O. kRefusedAtWrite is for tests: O_DIRECT
  //! is set, and the first direct write fails as a file system that refuses it would.
  enum class DirectWrites { kAuto, kOff, kRefusedAtWrite };

  OutputFile() = default;
  //! Removes the temporary file of an output that was not committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  //! Opens the output: "-" or an empty path is standard output. A path that asks for a
  //! compression (CompressionForPath) gets an encoder set up with `options`.
  ToolStatus Open(const std::string& path, Compressor::Options options = {},
                  DirectWrites direct = DirectWrites::kAuto);
  //! The output as messages name it: the path, or "standard output".
  const std::string& Name() const { return name_; }
  //! The compression written; kNone for plain output.
  Compression GetCompression() const { return compression_; }
  //! The temporary file beside the target; empty when there is none.
  const std::string& TempPath() const { return tempPath_; }

  //! Appends `bytes` bytes. False once a write has failed.
  bool Write(const void* data, std::size_t bytes);
  //! Room for `bytes` bytes at the end of the buffer, to be filled and then taken with
  //! Advance; null once a write has failed.
  char* Claim(std::size_t bytes);
  //! Takes `bytes` bytes of the room given by the last Claim.
  void Advance(std::size_t bytes) { used_ += bytes; }

  //! Writes out the buffer, ends a compressed stream, closes the file and renames the
  //! temporary file over the target.
  ToolStatus Commit();
  //! Removes the temporary file (if any) and forgets the output.
  void Discard();
  //! The first write error, or OK.
  const ToolStatus& Status() const { return status_; }
  //! True while the descriptor is written with direct I/O (false once it has fallen back).
  bool WritesDirectly() const { return direct_.load(std::memory_order_relaxed); }

 private:
  //! A buffer aligned for direct I/O.
  class Buffer {
   public:
    char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    //! Grows to at least `bytes`, keeping the first `keep` bytes; false when out of memory.
    bool Reserve(std::size_t bytes, std::size_t keep);
    void swap(Buffer& other) {
      data_.swap(other.data_);
      std::swap(size_, other.size_);
    }

   private:
    struct Free {
      void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
  };

  //! Hands the buffer to the helper (or writes it here when no helper thread can start) and
  //! takes the other one; false on an error, the helper's earlier one included.
  bool Flush();
  //! Waits for the helper's write; false when it, or anything before, failed.
  bool Settle();
  //! Writes data[0..bytes), through the encoder when there is one: 0, an errno value, or
  //! kEncoderFailed. Runs on the helper thread too.
  int WriteOut(const char* data, std::size_t bytes);
  //! Writes data[0..bytes) to the descriptor, directly while it has O_DIRECT (falling back to
  //! buffered writes when a direct one is refused); 0 or an errno value.
  int WritePlain(const char* data, std::size_t bytes);
  //! Clears O_DIRECT on the descriptor; false when fcntl fails.
  bool StopDirectWrites();
  //! The result of a failed encoder call: the sink's errno, else kEncoderFailed.
  int EncoderError() const;
  //! Records `error` (an errno value, kEncoderFailed, or 0 for none) as a write error; false
  //! when the output has failed.
  bool Checked(int error);
  //! Records the first error from errno for `what`.
  void Failed(const char* what);

  int fd_ = -1;            //!< the descriptor written
  bool ownsFd_ = false;    //!< fd_ is closed here
  std::string name_;       //!< the output's name for messages
  std::string target_;     //!< the path renamed to on Commit; empty when writing directly
  std::string tempPath_;   //!< the temporary file; empty when writing directly
  unsigned fileMode_ = 0;  //!< the permissions the committed file gets
  Buffer buffer_;          //!< bytes not yet written
  Buffer spare_;           //!< the buffer the helper writes, or the next one
  HelperThread writer_;    //!< writes spare_ while buffer_ fills
  std::size_t used_ = 0;   //!< bytes of buffer_ in use
  ToolStatus status_;      //!< the first error
  Compression compression_ = Compression::kNone;  //!< asked for by the path
  //! The encoder, null for plain output; used by whichever thread runs WriteOut, one at a time.
  std::unique_ptr<Compressor> encoder_;
  int sinkError_ = 0;  //!< errno of the encoder's last failed sink call, set where it ran
  //! fd_ has O_DIRECT; cleared, by whichever thread writes, when a direct write is refused.
  std::atomic<bool> direct_{false};
  bool refuseDirect_ = false;  //!< the test setting: fail the next direct write with EINVAL
};

}  // namespace QZSortTool
