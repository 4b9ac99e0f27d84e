// RunReader: the state of one run while the merge reads it row by row. The format is
// described in RunWriter.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "framework/Status.h"
#include "merge/RunInfo.h"
#include "merge/RunReadBuffer.h"
#include "qzfilesort931r/QZCommon.h"

namespace QZMath_931 {

//! A copy of the run's RunInfo and the buffers of its current row. The merge sets the counts
//! and allocates the buffers before the first read. One thread.
struct RunReader {
  explicit RunReader(const RunInfo& run)
      : startOffset(run.startOffset),
        endOffset(run.endOffset),
        storage(run.storage),
        readOpened(run.readOpened),
        index(run.index) {}

  //! The tie word of the current row (the word after the key values).
  std::uint64_t TieWord() const {
    std::uint64_t word;
    std::memcpy(&word, &keyBuffer[keyCount], sizeof word);
    return word;
  }

  std::int64_t startOffset;                   //!< as in the RunInfo
  std::int64_t endOffset;                     //!< as in the RunInfo
  QZCommon_931::IQZTempFileStorage* storage;  //!< as in the RunInfo; not owned
  bool readOpened;                            //!< as in the RunInfo
  std::shared_ptr<RunIndex> index;            //!< as in the RunInfo; may be null
  std::uint32_t keyCount = 0;                 //!< key values per row
  std::uint32_t payloadCount = 0;             //!< payload values per row
  std::unique_ptr<double[]> keyBuffer;        //!< keyCount values, then the tie word
  std::unique_ptr<double[]> payloadBuffer;    //!< payloadCount values; null when 0
  //! When set, the encoded bytes of the current row (key part, then payload part) as read from
  //! the run, rowByteCount of rowByteCapacity; a merge that writes a run copies them.
  std::unique_ptr<unsigned char[]> rowBytes;
  std::uint64_t rowByteCapacity = 0;
  std::uint64_t rowByteCount = 0;
  //! When allocated, the run's bytes are read through it: ReadRunValues then takes the position
  //! from it instead of the storage's Tell.
  RunReadBuffer readBuffer;
};

//! Positions the run's storage at offset 0 for reading (reopening it "rb" when it is closed)
//! and sets readOpened, whatever the outcome. A failed open or seek is status 2.
PlainStatus OpenRunForReading(RunReader& reader);

//! Reads `count` values of the run: the end warning 320005 when the storage stands at
//! endOffset, 303 beyond it, 2 for a negative position, and 2 when data are due but the
//! storage gives no more (a short read is never taken for the end of the run). With the read
//! buffer allocated, the position is the buffer's.
PlainStatus ReadRunValues(RunReader& reader, double* destination, std::int32_t count);

//! Allocates the reader's read buffer of `bytes` bytes and starts it at the storage's position;
//! 3 when it cannot be allocated, 2 when the position cannot be read.
PlainStatus AttachReadBuffer(RunReader& reader, std::uint64_t bytes = RunReadBuffer::kBytes);
//! Room that rowBytes needs for a row of `keyCount` keys and `payloadCount` payload values.
std::uint64_t RowByteCapacity(std::uint32_t keyCount, std::uint32_t payloadCount);
//! Reads the next row into the buffers, the tie word turned back from its stored form, and,
//! when rowBytes is set, its encoded bytes into rowBytes.
//! Success: a row is in the buffers. The end warning 320005 with `end` true: no further row.
//! An error: the read failed; a row whose payload part is missing is status 303.
PlainStatus ReadRunRow(RunReader& reader, bool& end);

}  // namespace QZMath_931
