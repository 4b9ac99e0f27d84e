// A temporary storage held in memory, with the same stdio semantics as the file storage, and
// its factory. For tests and for hosts that sort what fits in memory anyway.
//
// QZMemoryStorage is meant to be derived from: a test overrides one operation to inject a
// fault and forwards the rest. Threads: the factory may be used from any thread; each storage
// by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qzfilesort931r/Export.h"
#include "qzfilesort931r/QZCommon.h"
#include "qzfilesort931r/QZStorageCounters.h"

namespace QZCommon_931 {

class QZCOMMON_API QZMemoryStorage : public IQZTempFileStorage {
 public:
  struct Counters;  // shared with the factory that made the storage; may be null

  explicit QZMemoryStorage(std::shared_ptr<Counters> counters = nullptr);
  ~QZMemoryStorage() override;

  int Open(const char* mode, int* err) override;
  bool IsOpenForRead() override;
  bool IsOpenForWrite() override;
  int Close(int* err) override;
  bool IsOpen(int* err) override;
  std::uint64_t Read(void* buffer, std::uint64_t bytes, int* err) override;
  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override;
  int Seek(std::int64_t offset, int origin, int* err) override;
  bool IsEOF(int* err) override;
  std::int64_t Tell(int* err) override;

  //! The stored bytes, whatever the open state (for tests).
  const std::vector<unsigned char>& Contents() const;

 private:
  std::shared_ptr<Counters> counters_;  //!< the factory's counters, or null
  std::vector<unsigned char> bytes_;    //!< the file's contents
  std::uint64_t position_ = 0;          //!< where the next read or write begins
  int mode_ = 0;                        //!< 0 closed, 1 open for reading, 2 open for writing
  bool eof_ = false;                    //!< a read tried to pass the end
  int writeError_ = 0;                  //!< errno of a failed write since Open (sticky)
  std::uint64_t pendingWritten_ = 0;    //!< bytes written, not yet added to the counters
  std::uint64_t pendingRead_ = 0;       //!< bytes read, not yet added to the counters
  std::uint64_t publishedSize_ = 0;     //!< size of bytes_ as counted in liveBytes

  void Publish();  //!< adds the pending figures to the counters
};

class QZCOMMON_API QZMemoryStorageFactory : public IQZTempFileStorageFactory {
 public:
  QZMemoryStorageFactory();
  ~QZMemoryStorageFactory() override;

  //! A new, closed, empty storage made by MakeStorage; owned by the caller.
  IQZTempFileStorage* CreateStorage(int* err) override;
  //! The counters over all storages made so far.
  QZStorageCounts Counts() const;

 protected:
  //! Makes one storage with the given counters; a test factory overrides it to hand out a
  //! fault-injecting subclass.
  virtual QZMemoryStorage* MakeStorage(std::shared_ptr<QZMemoryStorage::Counters> counters);

 private:
  std::shared_ptr<QZMemoryStorage::Counters> counters_;
};

}  // namespace QZCommon_931
