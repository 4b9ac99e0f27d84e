// Appending rows to a run; the run format is described in RunWriter.h.
#include "merge/RunWriter.h"

#include <algorithm>

#include <cstring>

#include "framework/NoThrowAlloc.h"
#include "framework/Status.h"
#include "storage/CompactValueStream.h"

namespace QZMath_931 {
namespace {

// Asks the storage for the end, since the encoding calls return a status and no byte count.
PlainStatus AdvanceEnd(RunInfo& run) {
  int err = -1;
  const std::int64_t position = run.storage->Tell(&err);
  if (position < 0) return ErrorStatus(kStatusStorageFailed);
  run.endOffset = position;
  return PlainStatus();
}

}  // namespace

PlainStatus AppendRunValues(RunInfo& run, const double* values, std::int32_t count) {
  const PlainStatus status = EncodeCompactValues(*run.storage, values, count);
  if (status.IsError()) return status;
  return AdvanceEnd(run);
}

PlainStatus AppendRunKeyRow(RunInfo& run, const double* row, std::int32_t count,
                            std::uint64_t tieWord, std::uint32_t indexStride) {
  // Taken before the append moves endOffset, because the index needs the offset where the row
  // begins.
  const std::int64_t offset = run.endOffset;
  const PlainStatus status = AppendRunValues(run, row, count);
  if (status.IsError()) return status;
  // The last of the count values is the tie word, so a row of 4 values makes an index of 3 keys.
  // indexStride counts only when the index is made; later rows keep the first stride.
  if (!run.index) {
    run.index = std::make_shared<RunIndex>(static_cast<std::uint32_t>(count - 1), indexStride);
  }
  run.index->AddKeys(row, tieWord, offset);
  return status;
}

PlainStatus AppendRunBlocks(RunInfo& run, QZInMemoryFile& source, std::int32_t count) {
  const PlainStatus status = CopyCompactBlocks(source, *run.storage, count);
  if (status.IsError()) return status;
  return AdvanceEnd(run);
}

PlainStatus AppendRunBytes(RunInfo& run, const unsigned char* data, std::uint64_t bytes) {
  if (StoreWrite(*run.storage, data, bytes) != bytes) return ErrorStatus(kStatusWriteFailed);
  return AdvanceEnd(run);
}

// The run is held by reference and must outlive the appender. The buffer may be null, so IsReady
// has to be checked before rows are appended.
RunAppender::RunAppender(RunInfo& run)
    : run_(run), buffer_(NewArrayNoThrow<unsigned char>(kBytes)) {}

std::uint64_t RunAppender::Write(const void* data, std::uint64_t bytes) {
  const unsigned char* from = static_cast<const unsigned char*>(data);
  std::uint64_t left = bytes;
  while (left > 0) {
    // A full buffer is flushed only when more bytes follow: with 65000 bytes held, a write of 1000
    // copies 536, flushes, then copies the other 464.
    if (used_ == kBytes && Flush().IsError()) return 0;
    const std::uint64_t take = std::min(left, kBytes - used_);
    std::memcpy(buffer_.get() + used_, from, take);
    used_ += take;
    from += take;
    left -= take;
  }
  return bytes;
}

PlainStatus RunAppender::KeyRow(const double* row, std::int32_t count, std::uint64_t tieWord,
                                std::uint32_t indexStride) {
  // The run offset the row will have once written. A flush during the encoding does not change it,
  // since a successful flush moves used_ bytes into endOffset and leaves the sum the same.
  const std::int64_t offset = run_.endOffset + static_cast<std::int64_t>(used_);
  const PlainStatus status = EncodeCompactValues(*this, row, count);
  if (status.IsError()) return status;
  if (!run_.index) {
    run_.index = std::make_shared<RunIndex>(static_cast<std::uint32_t>(count - 1), indexStride);
  }
  run_.index->AddKeys(row, tieWord, offset);
  return status;
}

PlainStatus RunAppender::Blocks(QZInMemoryFile& source, std::int32_t count) {
  return CopyCompactBlocks(source, *this, count);
}

PlainStatus RunAppender::Row(const unsigned char* data, std::uint64_t bytes, const double* keys) {
  const std::int64_t offset = run_.endOffset + static_cast<std::int64_t>(used_);
  if (Write(data, bytes) != bytes) return ErrorStatus(kStatusWriteFailed);
  // Unlike KeyRow, this makes no index when the run has none. Add reads the tie word right behind
  // the key values, so keys must hold it there.
  if (run_.index) run_.index->Add(keys, offset);
  return PlainStatus();
}

PlainStatus RunAppender::Flush() {
  if (failure_.IsError() || used_ == 0) return failure_;
  const std::uint64_t bytes = used_;
  // Index offsets were computed as endOffset plus used_, so they are right only if the storage
  // ends exactly here after the write.
  const std::int64_t expected = run_.endOffset + static_cast<std::int64_t>(bytes);
  if (StoreWrite(*run_.storage, buffer_.get(), bytes) != bytes) {
    failure_ = ErrorStatus(kStatusWriteFailed);
  } else {
    failure_ = AdvanceEnd(run_);
    if (!failure_.IsError() && run_.endOffset != expected) {
      failure_ = ErrorStatus(kStatusStorageFailed);
    }
  }
  if (!failure_.IsError()) used_ = 0;
  return failure_;
}

PlainStatus CloseOutputRun(RunInfo& run, PlainStatus status) {
  int err = -1;
  if (run.storage->IsOpen(&err)) {
    err = -1;
    // Close reports failure as 0; an error already in status takes precedence over it.
    if (run.storage->Close(&err) == 0 && !status.IsError()) {
      status = ErrorStatus(kStatusStorageFailed);
    }
  }
  // A reader made from this run then goes through OpenRunForReading, which starts at offset 0,
  // before it decodes anything.
  run.readOpened = false;
  return status;
}

}  // namespace QZMath_931
