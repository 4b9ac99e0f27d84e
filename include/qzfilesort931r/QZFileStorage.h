// A temporary-storage factory over real files: the I/O path of every sort a host runs on disk.
//
// The factory makes a private directory (mode 0700) of its own under a parent directory, and
// every storage is a private file (mkstemp, mode 0600) in it. A storage's file is removed when
// the storage is destroyed, and the directory when the factory is destroyed (or, if storages
// outlive the factory, when the last of them is). Close releases the descriptor and the buffer,
// so closed storages hold no open file. Each open storage keeps one large buffer, so the many
// small Read and Write calls of a sort cost no system call each.
//
// Threads: CreateStorage and Counts may be called from any thread; each storage is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "qzfilesort931r/Export.h"
#include "qzfilesort931r/QZCommon.h"
#include "qzfilesort931r/QZStorageCounters.h"

namespace QZCommon_931 {

class QZCOMMON_API QZFileStorageFactory : public IQZTempFileStorageFactory {
 public:
  //! Default size of each open storage's buffer.
  static constexpr std::size_t kDefaultBufferBytes = std::size_t{1} << 20;

  //! Makes the private directory under `parentDirectory`; an empty name means $TMPDIR, or the
  //! system's temporary directory when that is not set. Check IsReady afterwards.
  explicit QZFileStorageFactory(const std::string& parentDirectory = std::string(),
                                std::size_t bufferBytes = kDefaultBufferBytes);
  ~QZFileStorageFactory() override;
  QZFileStorageFactory(const QZFileStorageFactory&) = delete;
  QZFileStorageFactory& operator=(const QZFileStorageFactory&) = delete;

  //! A new, closed storage with its own file, owned by the caller; null on failure (err is then
  //! the errno value).
  IQZTempFileStorage* CreateStorage(int* err) override;

  //! True when the private directory was made.
  bool IsReady() const;
  //! The errno value of a failed construction, else 0.
  int LastError() const;
  //! The path of the private directory.
  const std::string& Directory() const;
  //! The counters over all storages made so far.
  QZStorageCounts Counts() const;

  struct Shared;  // state shared with the storages, which may outlive the factory

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace QZCommon_931
