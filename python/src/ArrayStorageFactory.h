// ArrayStorageFactory: the storages of a sort into a caller's array. QZFileSort asks its
// storage factory for the output iterator's storage first, before any run storage, and the
// iterator appends the sorted records to it back to back as raw doubles. The factory hands out
// an ArrayOutputStorage for that first request, which writes the records straight into the
// caller's array (any strides), and temporary files for every later one.
//
// Every storage fails its Open, Read, Write and Seek once the cancel flag is set, so that a
// cancelled sort stops at its next storage operation with an error status.
//
// When the sort's records carry extra values after the array's columns (the original bits of
// NaN keys, see ArrayRecordIter), the output storage writes the array's columns only, each key
// column with its original value.
//
// Threads: the first CreateStorage comes before the sort starts any thread; later calls go to
// the temporary factory, which may be called from any thread. Each storage is used by one
// thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "qzfilesort931r/QZCommon.h"

namespace QZPython {

//! Where the sorted records go: a 2-D array of doubles, the address of [0, 0] and byte strides.
struct OutputView {
  char* base = nullptr;
  std::uint64_t rows = 0;
  std::uint32_t columns = 0;
  std::int64_t rowStride = 0;
  std::int64_t columnStride = 0;
};

class ArrayStorageFactory : public QZCommon_931::IQZTempFileStorageFactory {
 public:
  //! The sort's records have `recordWidth` values: the output's columns, then the original
  //! values of `restoredColumns` in that order (none when the widths are equal). `output`,
  //! `temporaries` and `cancel` must outlive the factory and every storage it makes.
  ArrayStorageFactory(const OutputView& output, std::uint32_t recordWidth,
                      const std::vector<std::uint32_t>& restoredColumns,
                      QZCommon_931::IQZTempFileStorageFactory* temporaries,
                      const std::atomic<bool>* cancel);
  ArrayStorageFactory(const ArrayStorageFactory&) = delete;
  ArrayStorageFactory& operator=(const ArrayStorageFactory&) = delete;

  //! The output storage on the first call, a cancellable temporary storage on later ones.
  QZCommon_931::IQZTempFileStorage* CreateStorage(int* err) override;

  //! Bytes written to the output storage so far, counted in the sort's records.
  std::uint64_t OutputBytes() const { return outputBytes_; }

 private:
  OutputView output_;
  std::uint32_t recordWidth_;
  std::vector<std::uint32_t> restoredColumns_;
  QZCommon_931::IQZTempFileStorageFactory* temporaries_;  //!< not owned
  const std::atomic<bool>* cancel_;                       //!< not owned
  bool outputMade_ = false;
  std::uint64_t outputBytes_ = 0;  //!< kept by the output storage
};

}  // namespace QZPython
