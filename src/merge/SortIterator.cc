// The output iterator of the sort; its storage format is described in SortIterator.h.
#include "merge/SortIterator.h"

#include <cstring>

namespace QZMath_931 {

// Appends fixed-width records to a storage, then replays them from the start as often as asked.
// Reading stays one record ahead: ReadAhead fills nextValues and sets state, and Next copies those
// values into record before reading on, so IsValid only has to test flags. The first Rewind closes
// the storage written to and reopens it for reading. A failed write or close is kept in
// writeFailed, because each Rewind resets state.
SortIterator::SortIterator(std::unique_ptr<QZCommon_931::IQZTempFileStorage> storage,
                           std::int32_t recordWidth)
    : storage(std::move(storage)),
      recordWidth(recordWidth),
      byteWidth(static_cast<std::int32_t>(static_cast<std::uint32_t>(recordWidth) << 3)),
      nextValues(static_cast<std::size_t>(recordWidth > 0 ? recordWidth : 0)),
      record(recordWidth) {}

SortIterator::~SortIterator() {
  int err = -1;
  if (storage && storage->IsOpen(&err)) {
    err = -1;
    storage->Close(&err);
  }
}

bool SortIterator::AddRecord(const double* values, int count) {
  if (count != recordWidth) {
    state = kWrongWidth;
    return false;
  }
  return AddRecords(values, 1);
}

bool SortIterator::AddRecords(const double* values, std::uint64_t records) {
  if (!writeMode || records == 0) return true;
  int err = -1;
  const bool open = storage->IsOpen(&err);
  if (recordCount > 0 || writeFailed) {
    // Records are already stored: reopening with "wb" would empty the storage, so a storage
    // that is no longer open for writing is a failure.
    if (writeFailed || !open || !storage->IsOpenForWrite()) {
      writeFailed = true;
      state = kStorageFailed;
      return false;
    }
  } else if (!open || !storage->IsOpenForWrite()) {
    err = -1;
    // Reached only while no record is stored, so reopening with "wb" loses nothing that was
    // counted.
    if (open) storage->Close(&err);
    err = -1;
    if (storage->Open("wb", &err) == 0) {
      state = kStorageFailed;
      return false;
    }
  }
  err = -1;
  // Widened before multiplying, so a large batch does not overflow 32 bits: 3 columns and 1000
  // records give 24 * 1000 = 24000 bytes.
  const std::uint64_t bytes = static_cast<std::uint64_t>(byteWidth) * records;
  if (storage->Write(values, bytes, &err) != bytes) {
    writeFailed = true;
    state = kStorageFailed;
    return false;
  }
  // Counted only after a complete write, since ReadAhead relies on this number to find the end.
  recordCount += records;
  return true;
}

bool SortIterator::FinishWriting() {
  int err = -1;
  if (storage->IsOpen(&err)) {
    err = -1;
    if (storage->Close(&err) == 0) {
      writeFailed = true;
      state = kStorageFailed;
      return false;
    }
  }
  return !writeFailed;
}

int SortIterator::Rewind() {
  state = kReady;
  if (writeMode) {
    writeMode = false;
    // The result can be ignored: a failed close sets writeFailed, which is tested next.
    FinishWriting();
  }
  if (writeFailed) {
    state = kStorageFailed;
    return state;
  }
  recordsRead = 0;
  int err = -1;
  const bool open = storage->IsOpen(&err);
  if (!open || !storage->IsOpenForRead()) {
    err = -1;
    if (open) storage->Close(&err);
    err = -1;
    if (storage->Open("rb", &err) == 0) {
      state = kStorageFailed;
      return state;
    }
  }
  err = -1;
  // Zero means success here, whereas Open and Close return zero on failure. A later pass usually
  // finds the storage still open for reading and only needs this seek.
  if (storage->Seek(0, 0, &err) != 0) {
    state = kStorageFailed;
    return state;
  }
  state = ReadAhead();
  return state;
}

int SortIterator::ReadAhead() {
  // A pass ends after exactly the records stored; a read that comes up short before then is a
  // storage failure, not the end.
  if (recordsRead == recordCount) {
    // With three records stored, the fourth call of a pass stops here without touching the
    // storage.
    state = kEnd;
    return state;
  }
  int err = -1;
  const std::uint64_t bytes = static_cast<std::uint64_t>(byteWidth);
  if (storage->Read(nextValues.data(), bytes, &err) != bytes) {
    state = kStorageFailed;
    return state;
  }
  ++recordsRead;
  state = kReady;
  return state;
}

bool SortIterator::IsValid() {
  return !writeMode && state == kReady;
}

QZCommon_931::Record* SortIterator::Next() {
  if (!IsValid()) return nullptr;
  if (recordWidth > 0) {
    std::memcpy(&record[0], nextValues.data(), static_cast<std::size_t>(byteWidth));
  }
  // Must follow the copy, as it overwrites nextValues. Its outcome concerns the following record:
  // the last record is still returned although state is already kEnd.
  ReadAhead();
  return &record;
}

int SortIterator::GetStatus() {
  return state;
}

}  // namespace QZMath_931
