// Appending rows to a run; the run format is described in RunWriter.h.
#include "merge/RunWriter.h"

#include "framework/Status.h"
#include "storage/CompactValueStream.h"

namespace QZMath_931 {
namespace {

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
  const std::int64_t offset = run.endOffset;
  const PlainStatus status = AppendRunValues(run, row, count);
  if (status.IsError()) return status;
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

PlainStatus CloseOutputRun(RunInfo& run, PlainStatus status) {
  int err = -1;
  if (run.storage->IsOpen(&err)) {
    err = -1;
    if (run.storage->Close(&err) == 0 && !status.IsError()) {
      status = ErrorStatus(kStatusStorageFailed);
    }
  }
  run.readOpened = false;
  return status;
}

}  // namespace QZMath_931
