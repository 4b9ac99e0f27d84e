// BenchFileStore: one temporary-file storage of its own factory, for the benchmarks that time
// the codec or the storage over real files.
#pragma once

#include <cstdint>
#include <memory>

#include "qzfilesort931r/QZFileStorage.h"

namespace qzbench {

struct BenchFileStore {
  QZCommon_931::QZFileStorageFactory factory;
  std::unique_ptr<QZCommon_931::IQZTempFileStorage> storage;

  //! A storage of a factory over $TMPDIR with direct or buffered I/O.
  explicit BenchFileStore(bool direct = QZCommon_931::QZFileStorageFactory::kDefaultDirectIO) {
    factory.SetDirectIO(direct);
    int err = -1;
    storage.reset(factory.CreateStorage(&err));
  }
  bool Ready() const { return storage != nullptr; }
  //! Closes the storage when open and opens it with `mode`; false when that fails.
  bool Reopen(const char* mode) {
    int err = -1;
    if (storage->IsOpen(&err)) {
      err = -1;
      storage->Close(&err);
    }
    err = -1;
    return storage->Open(mode, &err) != 0;
  }
  bool Close() {
    int err = -1;
    return storage->Close(&err) != 0;
  }
  std::uint64_t Tell() {
    int err = -1;
    return static_cast<std::uint64_t>(storage->Tell(&err));
  }
};

}  // namespace qzbench
