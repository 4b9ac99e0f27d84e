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
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/HelperThread.h"
#include "base/ToolStatus.h"
#include "input/Compression.h"
#include "output/Compressor.h"

namespace QZSortTool {

class OutputFile {
 public:
  OutputFile() = default;
  //! Removes the temporary file of an output that was not committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  //! Opens the output: "-" or an empty path is standard output. A path that asks for a
  //! compression (CompressionForPath) gets an encoder set up with `options`.
  ToolStatus Open(const std::string& path, Compressor::Options options = {});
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

 private:
  //! Hands the buffer to the helper (or writes it here when no helper thread can start) and
  //! takes the other one; false on an error, the helper's earlier one included.
  bool Flush();
  //! Waits for the helper's write; false when it, or anything before, failed.
  bool Settle();
  //! Writes data[0..bytes), through the encoder when there is one: 0, an errno value, or
  //! kEncoderFailed. Runs on the helper thread too.
  int WriteOut(const char* data, std::size_t bytes);
  //! The result of a failed encoder call: the sink's errno, else kEncoderFailed.
  int EncoderError() const;
  //! Records `error` (an errno value, kEncoderFailed, or 0 for none) as a write error; false
  //! when the output has failed.
  bool Checked(int error);
  //! Records the first error from errno for `what`.
  void Failed(const char* what);

  int fd_ = -1;               //!< the descriptor written
  bool ownsFd_ = false;       //!< fd_ is closed here
  std::string name_;          //!< the output's name for messages
  std::string target_;        //!< the path renamed to on Commit; empty when writing directly
  std::string tempPath_;      //!< the temporary file; empty when writing directly
  unsigned fileMode_ = 0;     //!< the permissions the committed file gets
  std::vector<char> buffer_;  //!< bytes not yet written
  std::vector<char> spare_;   //!< the buffer the helper writes, or the next one
  HelperThread writer_;       //!< writes spare_ while buffer_ fills
  std::size_t used_ = 0;      //!< bytes of buffer_ in use
  ToolStatus status_;         //!< the first error
  Compression compression_ = Compression::kNone;  //!< asked for by the path
  //! The encoder, null for plain output; used by whichever thread runs WriteOut, one at a time.
  std::unique_ptr<Compressor> encoder_;
  int sinkError_ = 0;  //!< errno of the encoder's last failed sink call, set where it ran
};

}  // namespace QZSortTool
