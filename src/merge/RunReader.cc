// Reading runs row by row.
#include "merge/RunReader.h"

#include "framework/Status.h"
#include "merge/RunReadBuffer.h"
#include "merge/TieWord.h"
#include "storage/CompactValueStream.h"

namespace QZMath_931 {

PlainStatus OpenRunForReading(RunReader& reader) {
  PlainStatus status;
  int err = -1;
  bool sought = false;
  int seekResult = 0;
  if (reader.storage->IsOpen(&err)) {
    err = -1;
    seekResult = reader.storage->Seek(0, 0, &err);
    sought = true;
  } else {
    err = -1;
    if (reader.storage->Open("rb", &err) != 0) {
      err = -1;
      seekResult = reader.storage->Seek(0, 0, &err);
      sought = true;
    } else {
      status = ErrorStatus(kStatusStorageFailed);
    }
  }
  if (!status.IsError() && sought && seekResult != 0) status = ErrorStatus(kStatusStorageFailed);
  reader.readOpened = true;
  return status;
}

namespace {

template <class Store>
PlainStatus DecodeRunValues(RunReader& reader, Store& store, double* destination,
                            std::int32_t count) {
  return reader.rowBytes
             ? DecodeAndKeepCompactValues(store, destination, count, reader.rowBytes.get(),
                                          reader.rowByteCapacity, reader.rowByteCount)
             : DecodeCompactValues(store, destination, count);
}

}  // namespace

PlainStatus AttachReadBuffer(RunReader& reader, std::uint64_t bytes) {
  if (!reader.readBuffer.Allocate(bytes)) return ErrorStatus(kStatusNoResource);
  int err = -1;
  const std::int64_t position = reader.storage->Tell(&err);
  if (position < 0) return ErrorStatus(kStatusStorageFailed);
  reader.readBuffer.Reset(reader.storage, position, reader.endOffset);
  return PlainStatus();
}

PlainStatus ReadRunValues(RunReader& reader, double* destination, std::int32_t count) {
  const bool buffered = reader.readBuffer.IsAllocated();
  int err = -1;
  const std::int64_t position =
      buffered ? reader.readBuffer.Position() : reader.storage->Tell(&err);
  if (position < 0) return ErrorStatus(kStatusStorageFailed);
  if (position > reader.endOffset) return ErrorStatus(kStatusWorkerFailed);
  if (position == reader.endOffset) return EndOfRunWarning();
  if (!reader.readOpened) {
    const PlainStatus opened = OpenRunForReading(reader);
    if (opened.IsError()) return opened;
    if (buffered) reader.readBuffer.Reset(reader.storage, 0, reader.endOffset);
  }
  const PlainStatus status = buffered
                                 ? DecodeRunValues(reader, reader.readBuffer, destination, count)
                                 : DecodeRunValues(reader, *reader.storage, destination, count);
  // The run holds data here, so a decoder that finds no block was given fewer bytes than the
  // run holds: a failed read, not the end of the run.
  if (status.IsWarning()) return ErrorStatus(kStatusStorageFailed);
  return status;
}

std::uint64_t RowByteCapacity(std::uint32_t keyCount, std::uint32_t payloadCount) {
  // A block of values an encoder wrote holds at least one value in at most 9 bytes per value;
  // a call for no values writes the empty block of 1 byte.
  return 9 * (std::uint64_t{keyCount} + 1) +
         (payloadCount == 0 ? 0 : 9 * std::uint64_t{payloadCount});
}

PlainStatus ReadRunRow(RunReader& reader, bool& end) {
  end = false;
  reader.rowByteCount = 0;
  PlainStatus status =
      ReadRunValues(reader, reader.keyBuffer.get(), static_cast<std::int32_t>(reader.keyCount + 1));
  if (status.IsOK()) {
    const std::uint64_t tieWord = TieWordFromStored(reader.keyBuffer[reader.keyCount]);
    std::memcpy(&reader.keyBuffer[reader.keyCount], &tieWord, sizeof tieWord);
    if (reader.payloadCount != 0) {
      status = ReadRunValues(reader, reader.payloadBuffer.get(),
                             static_cast<std::int32_t>(reader.payloadCount));
      // The key part was there but the run ends before its payload: the run is inconsistent.
      if (status.IsWarning()) return ErrorStatus(kStatusWorkerFailed);
    }
  }
  if (status.IsWarning()) end = true;
  return status;
}

}  // namespace QZMath_931
