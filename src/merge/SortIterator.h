// SortIterator: where the sorted records end up, and how the caller reads them back.
//
// Output format: the records back to back in the order they were added, each its values in
// column order, each value its 8-byte IEEE 754 image in little-endian order; no header, count,
// separator or trailer. Values come back bit for bit.
//
// Lifecycle: write mode from construction until the first Rewind (AddRecord appends); then
// any number of read passes (Rewind, then IsValid / Next). The iterator owns its storage and
// destroys it with itself. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qzfilesort931r/QZCommon.h"

namespace QZMath_931 {

class SortIterator : public QZCommon_931::MultiPassRecordIter {
 public:
  //! State codes (GetStatus).
  static constexpr int kReady = 0;          //!< a record is waiting, or no failure yet
  static constexpr int kEnd = 1;            //!< every stored record was handed out
  static constexpr int kStorageFailed = 2;  //!< an open, seek, read, write or close failed
  static constexpr int kWrongWidth = 3;     //!< AddRecord got a record of another width

  //! Takes ownership of `storage`, which is not opened here.
  SortIterator(std::unique_ptr<QZCommon_931::IQZTempFileStorage> storage, std::int32_t recordWidth);
  //! Closes the storage if it is open and destroys it.
  ~SortIterator() override;

  //! Appends one record in write mode; true when it was stored. After the first Rewind a
  //! record of the right width is accepted and ignored. A failure is sticky: the read passes
  //! then report kStorageFailed, so records lost on the way are never taken for the end.
  bool AddRecord(const double* values, int count);
  //! AddRecord of `records` records of recordWidth values lying back to back at `values`, in
  //! one write: the stored bytes are those of as many AddRecord calls.
  bool AddRecords(const double* values, std::uint64_t records);

  //! Ends write mode: closes the storage if it is open, so that a buffered storage reports a
  //! failed flush. False when the close failed (the iterator is then failed).
  bool FinishWriting();

  //! Starts a pass from the first record; returns the new state.
  int Rewind() override;
  //! True while a record is waiting (never before the first Rewind).
  bool IsValid() override;
  //! The next record, valid until the next call; null when not valid.
  QZCommon_931::Record* Next() override;
  int GetStatus() override;

  //! Records stored so far.
  std::uint64_t RecordCount() const { return recordCount; }

 private:
  int ReadAhead();

  std::unique_ptr<QZCommon_931::IQZTempFileStorage> storage;  //!< holds the records; owned
  std::int32_t recordWidth;                                   //!< values per record
  std::int32_t byteWidth;                                     //!< recordWidth x 8
  std::vector<double> nextValues;  //!< the record the next Next hands out
  QZCommon_931::Record record;     //!< the record Next fills and returns
  int state = kReady;              //!< state code
  bool writeMode = true;           //!< true until the first Rewind
  bool writeFailed = false;        //!< a write or the final close failed; sticky
  std::uint64_t recordCount = 0;   //!< records stored
  std::uint64_t recordsRead = 0;   //!< records read ahead in the current pass
};

}  // namespace QZMath_931
