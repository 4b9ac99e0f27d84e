// ToolStorageFactory: the library's file storage factory as the tool uses it. Its private
// directory (made under --temp-dir or $TMPDIR) is registered with SignalCleanup from the moment
// it exists until it is removed, so a signal never leaves it behind.
//
// REQUIRES: every storage the factory made (the runs inside the sort, the sort's output
// iterator) is destroyed before the ToolStorageFactory.
#pragma once

#include <memory>
#include <string>

#include "base/ToolStatus.h"
#include "command/RecordingStorageFactory.h"
#include "qzfilesort931r/QZFileStorage.h"

namespace QZSortTool {

class ToolStorageFactory {
 public:
  //! Makes the factory and its private directory under `parentDirectory` (empty: $TMPDIR).
  static ToolStatus Create(const std::string& parentDirectory,
                           std::unique_ptr<ToolStorageFactory>* factory);
  //! Destroys the factory, which removes its directory, and forgets the directory.
  ~ToolStorageFactory();
  ToolStorageFactory(const ToolStorageFactory&) = delete;
  ToolStorageFactory& operator=(const ToolStorageFactory&) = delete;

  //! The file storages themselves, whose counts the progress meter reads.
  QZCommon_931::QZFileStorageFactory& Factory() { return *factory_; }
  //! The storages as the sort gets them: the file storages, with the first failure kept.
  RecordingStorageFactory& SortFactory() { return *recording_; }
  //! The private directory.
  const std::string& Directory() const { return directory_; }
  //! The directory it was made in, as messages name it.
  std::string ParentDirectory() const {
    const std::size_t slash = directory_.rfind('/');
    return slash == 0 ? "/" : directory_.substr(0, slash);
  }

 private:
  ToolStorageFactory() = default;

  std::unique_ptr<QZCommon_931::QZFileStorageFactory> factory_;  //!< owned
  std::unique_ptr<RecordingStorageFactory> recording_;           //!< over factory_
  std::string directory_;  //!< factory_->Directory(), registered with SignalCleanup
};

}  // namespace QZSortTool
