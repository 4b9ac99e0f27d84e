// A memory storage that takes only a given number of bytes, then writes short: the full disk
// of the codec's tests and fuzz targets.
#pragma once

#include <cstdint>

#include "qzfilesort931r/QZMemoryStorage.h"

namespace qztest {

class ShortWriteStorage : public QZCommon_931::QZMemoryStorage {
 public:
  explicit ShortWriteStorage(std::uint64_t budget) : budget_(budget) {}
  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override {
    if (bytes > budget_) bytes = budget_;
    budget_ -= bytes;
    return QZMemoryStorage::Write(buffer, bytes, err);
  }

 private:
  std::uint64_t budget_;  //!< bytes still taken
};

}  // namespace qztest
