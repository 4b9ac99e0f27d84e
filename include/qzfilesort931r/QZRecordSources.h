// Two rewindable record sources for hosts: records held in memory, and a raw binary file of
// little-endian doubles (the sort's output format). GetStatus is 0 while valid, 1 at the end
// and 2 or more after a failure (kSourceReadFailed, kSourceBadSize), so that a failure is
// never taken for a silent end. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qzfilesort931r/Export.h"
#include "qzfilesort931r/QZCommon.h"

namespace QZCommon_931 {

//! GetStatus of a source whose file could not be opened or read.
inline constexpr int kSourceReadFailed = 2;
//! GetStatus of a binary source whose size is not a whole number of records.
inline constexpr int kSourceBadSize = 3;

//! Records of `width` doubles held back to back in a buffer the caller keeps alive.
class QZCOMMON_API QZMemoryRecordIter : public MultiPassRecordIter {
 public:
  //! REQUIRES: `values` holds recordCount x width doubles and outlives the iterator; width > 0
  //! (a width below 1 makes the source fail with kSourceBadSize).
  QZMemoryRecordIter(const double* values, std::uint64_t recordCount, int width);
  ~QZMemoryRecordIter() override;

  bool IsValid() override;
  Record* Next() override;
  int GetStatus() override;
  int Rewind() override;

 private:
  const double* values_;    //!< the caller's records
  std::uint64_t count_;     //!< records in values_
  int width_;               //!< values per record
  std::uint64_t next_ = 0;  //!< index of the record Next hands out
  Record record_;           //!< the record Next fills
};

//! Records of `width` doubles read from a raw binary file of little-endian doubles.
class QZCOMMON_API QZBinaryFileRecordIter : public MultiPassRecordIter {
 public:
  //! Opens `path`; a file that cannot be opened or is not a regular file makes the source fail
  //! at once with kSourceReadFailed, and a size that is not a multiple of 8 x width, or a width
  //! below 1, with kSourceBadSize. A read that later comes up short fails it with
  //! kSourceReadFailed. A failed source stays failed across Rewind.
  QZBinaryFileRecordIter(const std::string& path, int width,
                         std::size_t bufferBytes = std::size_t{1} << 20);
  ~QZBinaryFileRecordIter() override;
  QZBinaryFileRecordIter(const QZBinaryFileRecordIter&) = delete;
  QZBinaryFileRecordIter& operator=(const QZBinaryFileRecordIter&) = delete;

  bool IsValid() override;
  Record* Next() override;
  int GetStatus() override;
  int Rewind() override;

  //! Records in the file (0 when it failed).
  std::uint64_t RecordCount() const;
  //! Records handed out in the current pass.
  std::uint64_t RecordsRead() const;

 private:
  bool Fill();            //!< refills buffer_ from the file; false on a read error or a short file
  void Fail(int status);  //!< makes the source fail for good with `status`

  std::FILE* file_ = nullptr;          //!< the open file, or null after a failure
  int width_;                          //!< values per record
  int status_ = 0;                     //!< GetStatus
  std::uint64_t count_ = 0;            //!< records in the file
  std::uint64_t next_ = 0;             //!< index of the record Next hands out
  std::vector<unsigned char> buffer_;  //!< read buffer
  std::size_t bufferPos_ = 0;          //!< next unread byte of buffer_
  std::size_t bufferEnd_ = 0;          //!< bytes held in buffer_
  Record record_;                      //!< the record Next fills
};

}  // namespace QZCommon_931
