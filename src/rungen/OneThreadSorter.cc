// Loading, sorting and writing chunks.
#include "rungen/OneThreadSorter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "facade/MainProcess.h"
#include "facade/StageTimer.h"
#include "framework/NoThrowAlloc.h"
#include "framework/Status.h"
#include "merge/OutputBatch.h"
#include "merge/RunWriter.h"
#include "merge/TieWord.h"
#include "rungen/RowCompare.h"
#include "rungen/SortRows.h"
#include "storage/CompactValueStream.h"

namespace QZMath_931 {
namespace {

// Starts loading the payload of sorted row `i` of `rows` (none at or past `rowCount`): after the
// sort the payloads are read in row order, a random walk through the payload file, and starting
// the loads a few rows ahead hides most of their latency. Always inlined: the compiler may drop
// a call of an out-of-line function that has no visible effect.
[[gnu::always_inline]] inline void PrefetchPayload(const QZInMemoryFile& payloadFile,
                                                   const double* rows, std::uint64_t rowCount,
                                                   std::uint32_t keyCount, std::uint64_t i) {
  if (i >= rowCount) return;
  const std::uint64_t offset = RowTieWord(rows + i * (keyCount + 1), keyCount);
  payloadFile.Prefetch(offset);
  payloadFile.Prefetch(offset + 64);
}

//! The compact payload bytes per record of `bytes` over `records`, rounded up.
std::uint64_t AveragePayload(double bytes, double records) {
  return static_cast<std::uint64_t>(std::ceil(bytes / records));
}

//! A worker's next chunk as sized from `average`, the compact payload bytes per record read so
//! far (0 before any record): its share of the memory target, the records it can hold (key rows
//! of k + 1 words plus the expected payload; at least one record, however large, and no more
//! than the row sort takes), and the payload bytes a record is expected to take. The first
//! chunk sizes its rows for uncompressed payloads but caps its payload file at a third of that;
//! later chunks expect the average seen so far.
struct ChunkSizing {
  std::uint64_t memoryBytes;
  std::uint64_t rowCapacity;
  std::uint64_t payloadEstimate;
};
ChunkSizing SizeChunk(const MainProcess& problem, std::uint64_t average) {
  const std::uint64_t k = problem.layout.keyCount;
  const std::uint64_t p = problem.layout.payloadCount;
  ChunkSizing sizing;
  sizing.memoryBytes = problem.memoryTarget /
                       static_cast<std::uint64_t>(std::max<std::int32_t>(problem.threadNumber, 1));
  const std::uint64_t expected = average == 0 ? 8 * p : average;
  sizing.rowCapacity =
      std::clamp<std::uint64_t>(sizing.memoryBytes / (expected + 8 * (k + 1)), 1, kMaxChunkRows);
  sizing.payloadEstimate = average == 0 ? 8 * p / 3 : average;
  return sizing;
}

//! The columns of `segments`, one by one, in order.
std::vector<std::uint32_t> ColumnsOf(const std::vector<ColumnSegment>& segments) {
  std::vector<std::uint32_t> columns;
  for (const ColumnSegment& s : segments) {
    for (std::uint32_t c = 0; c < s.columnCount; ++c) columns.push_back(s.firstColumn + c);
  }
  return columns;
}

//! GatherColumns by a list of columns: a word-by-word loop, where a copy per segment would call
//! the library's memcpy for a few bytes each. Bit for bit, as GatherColumns.
inline void GatherByColumn(const double* record, double* destination, const std::uint32_t* columns,
                           std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) {
    std::uint64_t bits;
    std::memcpy(&bits, record + columns[j], 8);
    std::memcpy(destination + j, &bits, 8);
  }
}

}  // namespace

OneThreadSorter::OneThreadSorter(MainProcess& problem, const std::vector<SortKey>& sortKeys)
    : problem(&problem),
      sortKeys(sortKeys),
      keyColumns(ColumnsOf(problem.layout.keySegments)),
      payloadColumns(ColumnsOf(problem.layout.payloadSegments)) {}

OneThreadSorter::~OneThreadSorter() {
  if (chunkStats.rows != 0 && problem->statistics != nullptr) {
    try {
      problem->statistics->chunks.push_back(chunkStats);
    } catch (...) {
      // A destructor must not throw: the figure is dropped.
    }
  }
}

QZStatus OneThreadSorter::LoadInput(bool& moreInput) {
  if (chunkStats.rows != 0 && problem->statistics != nullptr) {
    problem->statistics->chunks.push_back(chunkStats);
  }
  chunkStats.loadTicks = 0;
  chunkStats.sortTicks = 0;
  chunkStats.writeTicks = 0;
  chunkStats.rows = 0;
  currentRun = nullptr;
  StageTimer timer(&chunkStats.loadTicks);

  runStorage = problem->CreateRunStorage();
  if (runStorage == nullptr) return ErrorStatus(kStatusNoResource);

  const ColumnLayout& layout = problem->layout;
  const std::uint64_t k = layout.keyCount;
  const std::uint64_t p = layout.payloadCount;
  const ChunkSizing sizing = SizeChunk(
      *problem,
      problem->rowsRead == 0 ? 0 : AveragePayload(problem->payloadBytesRead, problem->rowsRead));
  chunkStats.memoryBytes = sizing.memoryBytes;
  chunkStats.rowCapacity = sizing.rowCapacity;
  payloadCap = chunkStats.rowCapacity * sizing.payloadEstimate;

  // The previous chunk's memory (or what PrepareLoad made ready) is reused where it fits, so
  // that this lock's holder does not pay for fresh pages (the system clears each one) and their
  // release: as many of the payload file's memory chunks as the payload cap and one more record
  // can fill (trimmed first, so that chunks this chunk cannot fill do not stay beside a larger
  // key-row array), and the key-row array when it fits with at most a sixteenth to spare.
  if (payloadFile) {
    payloadFile->Clear(
        p == 0 ? 0
               : payloadCap + compact_value_stream::MostEncodedBytes(static_cast<std::int32_t>(p)));
  }
  const std::uint64_t rowWords = chunkStats.rowCapacity * (k + 1);
  if (!KeyRowsFit(rowWords)) {
    keyRows.reset();
    keyRowWords = 0;
    keyRowTouched = 0;
    keyRows.reset(NewArrayNoThrow<double>(rowWords));
    if (!keyRows) return ErrorStatus(kStatusNoResource);
    keyRowWords = rowWords;
  }
  if (!payloadFile) {
    payloadFile.reset(NewNoThrow<QZInMemoryFile>());
    if (!payloadFile) return ErrorStatus(kStatusNoResource);
  }
  if (payloadFile->Seek(0, 0) != 0) return ErrorStatus(kStatusStorageFailed);

  std::vector<double> payload(p);
  chunkNumber = problem->chunkCounter++;

  // Statuses are plain codes in the loop (0 for success), turned into a QZStatus once.
  long code = 0;
  QZCommon_931::MultiPassRecordIter& input = problem->inputIter;
  const std::int32_t payloadValues = static_cast<std::int32_t>(p);
  while (chunkStats.rows < chunkStats.rowCapacity) {
    if (p != 0 && payloadFile->Tell() >= payloadCap) break;
    if (code != 0) break;
    if (!input.IsValid()) {
      if (input.GetStatus() >= 2) {
        // The input failed: taking this for its end would sort part of it with success.
        code = kStatusStorageFailed;
        break;
      }
      moreInput = false;
      onlyChunk = chunkNumber == 0;
      break;
    }
    QZCommon_931::Record* record = input.Next();
    if (record == nullptr) {
      code = kStatusStorageFailed;
      break;
    }
    const double* values = record->GetAll();
    double* row = keyRows.get() + chunkStats.rows * (k + 1);
    GatherByColumn(values, row, keyColumns.data(), keyColumns.size());
    if (p != 0) {
      GatherByColumn(values, payload.data(), payloadColumns.data(), payloadColumns.size());
      SetRowTieWord(row, static_cast<std::uint32_t>(k), payloadFile->Tell());
      code = compact_value_stream::EncodeValues(*payloadFile, payload.data(), payloadValues);
    } else {
      SetRowTieWord(row, static_cast<std::uint32_t>(k), chunkStats.rows);
    }
    ++chunkStats.rows;
    // Workers waiting for the lock size the memory they touch from the average so far.
    if ((chunkStats.rows & 0xFFFF) == 0 && p != 0) {
      problem->payloadHint.store(
          AveragePayload(problem->payloadBytesRead + static_cast<double>(payloadFile->Tell()),
                         problem->rowsRead + static_cast<double>(chunkStats.rows)),
          std::memory_order_relaxed);
    }
  }
  keyRowTouched = std::max(keyRowTouched, chunkStats.rows * (k + 1));
  if (code != 0) return ErrorStatus(code);

  if (chunkStats.rows != 0) {
    problem->rowsRead += static_cast<double>(chunkStats.rows);
    problem->payloadBytesRead += static_cast<double>(payloadFile->Tell());
    problem->payloadHint.store(AveragePayload(problem->payloadBytesRead, problem->rowsRead),
                               std::memory_order_relaxed);
    if (problem->statistics != nullptr) {
      problem->statistics->totalRecords += chunkStats.rows;
      problem->statistics->recordBytes = static_cast<std::uint32_t>(8 * (k + p));
    }
    if (!onlyChunk) {
      int err = -1;
      const std::int64_t position = runStorage->Tell(&err);
      if (position < 0) return ErrorStatus(kStatusStorageFailed);
      problem->runQueue.push_front(RunInfo{position, position, runStorage, false});
      currentRun = &problem->runQueue.front();
    }
  }
  return QZStatus();
}

bool OneThreadSorter::KeyRowsFit(std::uint64_t rowWords) const {
  return keyRows && keyRowWords >= rowWords && keyRowWords - rowWords <= rowWords / 16;
}

QZStatus OneThreadSorter::PrepareLoad(bool& more) {
  more = false;
  constexpr std::uint64_t kStepBytes = 1 << 20;
  constexpr std::uint64_t kPageWords = 4096 / sizeof(double);
  const std::uint64_t k = problem->layout.keyCount;
  const std::uint64_t p = problem->layout.payloadCount;
  // The next chunk's shape as LoadInput will work it out, from the average published so far.
  const ChunkSizing sizing =
      SizeChunk(*problem, problem->payloadHint.load(std::memory_order_relaxed));
  const std::uint64_t rows = sizing.rowCapacity;
  const std::uint64_t rowWords = rows * (k + 1);
  if (!KeyRowsFit(rowWords)) {
    // The load would replace this array: replace it now, outside the lock, with a thirty-second
    // to spare, so that the load keeps it if the average moves a little meanwhile. The previous
    // chunk is stored, so its rows are not needed.
    keyRows.reset();
    keyRowWords = 0;
    keyRowTouched = 0;
    const std::uint64_t words = rowWords + rowWords / 32;
    keyRows.reset(NewArrayNoThrow<double>(words));
    if (!keyRows) return ErrorStatus(kStatusNoResource);
    keyRowWords = words;
  }
  if (keyRowTouched < rowWords) {
    const std::uint64_t end = std::min(rowWords, keyRowTouched + kStepBytes / sizeof(double));
    for (std::uint64_t w = keyRowTouched; w < end; w += kPageWords) keyRows[w] = 0;
    keyRows[end - 1] = 0;
    keyRowTouched = end;
    more = true;
    return QZStatus();
  }
  if (p == 0) return QZStatus();
  if (!payloadFile) {
    payloadFile.reset(NewNoThrow<QZInMemoryFile>());
    if (!payloadFile) return ErrorStatus(kStatusNoResource);
  }
  const std::uint64_t payloadBytes =
      rows * sizing.payloadEstimate +
      compact_value_stream::MostEncodedBytes(static_cast<std::int32_t>(p));
  if (payloadFile->ChunkCount() * QZInMemoryFile::kChunkBytes >= payloadBytes) return QZStatus();
  if (!payloadFile->AddMappedChunk()) return ErrorStatus(kStatusNoResource);
  more = true;
  return QZStatus();
}

QZStatus OneThreadSorter::Solve() {
  if (chunkStats.rows == 0) return QZStatus();
  QZStatus status;
  try {
    {
      StageTimer sortTimer(&chunkStats.sortTicks);
      SortRows(keyRows.get(), static_cast<std::int32_t>(chunkStats.rows),
               problem->layout.keyCount + 1, sortKeys);
    }
    StageTimer writeTimer(&chunkStats.writeTicks);
    if (onlyChunk) {
      status = WriteToOutput();
    } else {
      const long code = WriteRun();
      if (code != 0) status = ErrorStatus(code);
    }
  } catch (...) {
    status = ErrorStatus(kStatusWorkerFailed);
  }
  return status;
}

QZStatus OneThreadSorter::WriteToOutput() {
  const ColumnLayout& layout = problem->layout;
  const std::uint32_t k = layout.keyCount;
  const std::uint32_t p = layout.payloadCount;
  std::vector<double> payload(p);
  OutputBatch batch(*problem->output, problem->recordWidth);
  if (!batch.IsReady()) return ErrorStatus(kStatusNoResource);
  // The status of the last row, as a plain code and warning flag: a row's decoding gives the
  // end-of-run warning when its payload is missing, which is no error and does not stop the
  // loop, and the next row's status replaces it.
  long code = 0;
  bool warning = false;
  for (std::uint64_t i = 0; i < chunkStats.rows && (code == 0 || warning); ++i) {
    const double* row = keyRows.get() + i * (k + 1);
    if (p != 0) {
      PrefetchPayload(*payloadFile, keyRows.get(), chunkStats.rows, k, i + kPrefetchDistance);
      if (payloadFile->Seek(static_cast<std::int64_t>(RowTieWord(row, k)), 0) != 0) {
        code = kStatusStorageFailed;
        warning = false;
      } else {
        const long decoded = compact_value_stream::DecodeValues(*payloadFile, payload.data(),
                                                                static_cast<std::int32_t>(p));
        warning = decoded == compact_value_stream::kEndOfStream;
        code = warning ? kStatusEndOfRun : decoded;
      }
    }
    if (code == 0 || warning) {
      double* record = batch.Slot();
      ScatterColumns(row, record, layout.keySegments);
      ScatterColumns(payload.data(), record, layout.payloadSegments);
      if (!batch.Add()) {
        code = kStatusWriteFailed;
        warning = false;
      }
    }
  }
  if ((code == 0 || warning) && !batch.Flush()) {
    code = kStatusWriteFailed;
    warning = false;
  }
  return code == 0 ? QZStatus() : QZStatus(code, warning);
}

long OneThreadSorter::WriteRun() {
  const std::uint32_t k = problem->layout.keyCount;
  const std::uint32_t p = problem->layout.payloadCount;
  const double stored = StoredTieWord(chunkNumber);
  RunAppender run(*currentRun);
  if (!run.IsReady()) return kStatusNoResource;
  PlainStatus status;  // tested every row: inline tests
  for (std::uint64_t i = 0; i < chunkStats.rows && !status.IsError(); ++i) {
    double* row = keyRows.get() + i * (k + 1);
    if (p != 0) {
      PrefetchPayload(*payloadFile, keyRows.get(), chunkStats.rows, k, i + kPrefetchDistance);
    }
    const std::uint64_t payloadOffset = RowTieWord(row, k);
    row[k] = stored;
    status =
        run.KeyRow(row, static_cast<std::int32_t>(k + 1), chunkNumber, problem->runIndexStride);
    if (!status.IsError() && p != 0) {
      if (payloadFile->Seek(static_cast<std::int64_t>(payloadOffset), 0) != 0) {
        status = ErrorStatus(kStatusStorageFailed);
      } else {
        status = run.Blocks(*payloadFile, static_cast<std::int32_t>(p));
      }
    }
  }
  if (!status.IsError()) status = run.Flush();
  // The appends give no warning, only success or an error.
  return status.IsError() ? status.GetCode() : 0;
}

QZStatus OneThreadSorter::StoreResult() {
  if (currentRun == nullptr) return QZStatus();
  QZStatus status;
  int err = -1;
  if (problem->statistics != nullptr) {
    const std::int64_t position = currentRun->storage->Tell(&err);
    if (position < 0) {
      status = ErrorStatus(kStatusStorageFailed);
    } else {
      problem->statistics->runBytes += static_cast<std::uint64_t>(position);
    }
  }
  err = -1;
  if (currentRun->storage->IsOpen(&err)) {
    err = -1;
    if (currentRun->storage->Close(&err) == 0 && !status.IsError()) {
      status = ErrorStatus(kStatusStorageFailed);
    }
  }
  currentRun->readOpened = false;
  return status;
}

}  // namespace QZMath_931
