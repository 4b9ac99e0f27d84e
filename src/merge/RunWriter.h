// Appending rows to a run.
//
// Run format: no header, trailer, row count or end marker; the rows lie back to back from
// offset 0 up to the run's endOffset. A row is its key part followed, when the layout has
// payload columns, by its payload part:
//   key part      the compact value stream (one encoding call) of keyCount + 1 values: the
//                 key values in key order, then the tie word in its stored form (TieWord.h);
//   payload part  the compact value stream (one encoding call) of the payloadCount payload
//                 values in ascending column order. An initial run copies these blocks
//                 unchanged from the chunk's in-memory file; a merge that writes a run copies
//                 the bytes of each row as it read them, which are the bytes an encoding of
//                 the row's values would give.
// Rows stand in ascending RowCompare order. The reader is RunReader.h.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/Status.h"
#include "merge/RunInfo.h"
#include "qzfilesort931r/QZCommon.h"
#include "storage/QZInMemoryFile.h"

namespace QZMath_931 {

//! Appends `count` values to the run as one stream and advances endOffset to the storage's
//! position. On an error endOffset stays; a negative position is status 2.
PlainStatus AppendRunValues(RunInfo& run, const double* values, std::int32_t count);

//! AppendRunValues for the key part of a row, `count` values whose last is the stored form of
//! `tieWord`; the row is also counted in the run's index, which is made (every `indexStride`
//! rows) at the first row.
PlainStatus AppendRunKeyRow(RunInfo& run, const double* row, std::int32_t count,
                            std::uint64_t tieWord, std::uint32_t indexStride);

//! Copies the blocks that hold the next `count` values from `source`'s position to the run,
//! unchanged, and advances endOffset. On an error endOffset stays.
PlainStatus AppendRunBlocks(RunInfo& run, QZInMemoryFile& source, std::int32_t count);

//! Appends `bytes` bytes of encoded rows to the run in one write and advances endOffset.
//! Status 7 when the storage takes fewer; on an error endOffset stays.
PlainStatus AppendRunBytes(RunInfo& run, const unsigned char* data, std::uint64_t bytes);

//! Ends a merge group's output run: closes its storage when it is open and clears readOpened.
//! Returns `status`, or status 2 when the close fails and `status` is no error yet.
PlainStatus CloseOutputRun(RunInfo& run, PlainStatus status);

//! Appends rows to a run through a buffer of its own, so that a loop over rows calls the
//! storage once per kBytes instead of several times per row. The bytes stored, the statuses and
//! the index entries are those of the functions above; endOffset advances at each Flush, when
//! the buffer is written, to the storage's position (status 2 when that is not where the bytes
//! end). Rows appended since the last Flush are not part of the run until it succeeds. The
//! codec writes into the buffer in place (Writable, Commit) or through StoreWrite.
class RunAppender {
 public:
  static constexpr std::uint64_t kBytes = 64 * 1024;

  explicit RunAppender(RunInfo& run);
  //! False when the buffer could not be allocated.
  bool IsReady() const { return buffer_ != nullptr; }

  //! AppendRunKeyRow.
  PlainStatus KeyRow(const double* row, std::int32_t count, std::uint64_t tieWord,
                     std::uint32_t indexStride);
  //! AppendRunBlocks.
  PlainStatus Blocks(QZInMemoryFile& source, std::int32_t count);
  //! AppendRunBytes, with the row's key values for the index (when the run keeps one).
  PlainStatus Row(const unsigned char* data, std::uint64_t bytes, const double* keys);
  //! Writes the buffer to the storage and advances endOffset. A failure is kept: every later
  //! call fails too, so that no byte goes to the storage after a failed write.
  PlainStatus Flush();

  //! Room for `bytes` bytes at the end of the buffer, flushing it first when needed; null when
  //! they do not fit an empty buffer or the flush failed.
  unsigned char* Writable(std::uint64_t bytes) {
    if (kBytes - used_ >= bytes) return buffer_.get() + used_;
    return bytes <= kBytes && !Flush().IsError() ? buffer_.get() : nullptr;
  }
  //! Takes `bytes` bytes of the room Writable gave.
  void Commit(std::uint64_t bytes) { used_ += bytes; }
  //! Appends data[0..bytes); the bytes taken (all of them, or 0 after a failed flush).
  std::uint64_t Write(const void* data, std::uint64_t bytes);

 private:
  RunInfo& run_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint64_t used_ = 0;  //!< bytes of buffer_ not yet written
  PlainStatus failure_;     //!< of the first failed flush
};

//! The codec's writes to an appender.
inline std::uint64_t StoreWrite(RunAppender& store, const void* source, std::uint64_t bytes) {
  return store.Write(source, bytes);
}

}  // namespace QZMath_931
