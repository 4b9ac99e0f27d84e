// RecordingStorageFactory: the tool's temporary storages as the sort gets them, each wrapping a
// storage of another factory and forwarding every call, so that the tool learns the errno of
// the first call that failed (a full disk, a quota, a missing directory) and can say why a
// sort failed instead of only that it did.
//
// Threads: storages may be made and used on any thread; the first failure is kept under a lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "qzfilesort931r/QZCommon.h"

namespace QZSortTool {

//! A failed storage call: what was called and its errno.
struct StorageFailure {
  std::string call;  //!< "create", "open", "write", "read", "seek" or "close"
  int error = 0;     //!< the errno value
};

class RecordingStorageFactory : public QZCommon_931::IQZTempFileStorageFactory {
 public:
  //! Wraps the storages of `inner`, which must outlive the factory and its storages.
  explicit RecordingStorageFactory(QZCommon_931::IQZTempFileStorageFactory* inner)
      : inner_(inner) {}

  QZCommon_931::IQZTempFileStorage* CreateStorage(int* err) override;

  //! The first failure of any storage, if one failed.
  std::optional<StorageFailure> FirstFailure() const;
  //! Records a failure of `call` with `error` when none is kept yet (error > 0 only).
  void Record(const char* call, int error);

 private:
  QZCommon_931::IQZTempFileStorageFactory* inner_;  //!< not owned
  mutable std::mutex mutex_;                        //!< guards first_
  std::optional<StorageFailure> first_;             //!< guarded by mutex_
};

}  // namespace QZSortTool
