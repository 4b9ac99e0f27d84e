// A temporary-storage factory over real files: the I/O path of every sort a host runs on disk.
//
// The factory makes a private directory (mode 0700) of its own under a parent directory, and
// every storage is a private file (mkstemp, mode 0600) in it. A storage's file is removed when
// the storage is destroyed, and the directory when the factory is destroyed (or, if storages
// outlive the factory, when the last of them is). Close releases the descriptor and the
// buffers, so closed storages hold no open file and no buffer.
//
// Direct I/O. SetDirectIO(true) makes storages bypass the page cache (O_DIRECT): the storage
// moves whole aligned blocks from aligned buffers, reads the next block ahead and writes full
// buffers behind on a helper thread of its own, and writes the unaligned tail of a file (or
// anything after a seek to an unaligned place) through the page cache. Where the file system
// refuses O_DIRECT, at open or at the first transfer, the storage carries on buffered;
// DirectIOFallbacks counts those opens.
//
// The default is buffered I/O, with the kernel's read-ahead and a write-behind thread, because
// it was the faster on the machine it was measured on (15 cores, 23 GiB, ext4 on a virtual disk
// shared with other work): a 40M-record sort (3 GiB, 512 MiB budget) took 1.28 times the wall
// time with direct I/O on 1 thread and 1.40 times on 15, and 1.62 times on 1 thread when one
// merge took every run. Direct I/O saved 2 to 4 s of system time, but where the temporary data
// fit the page cache, buffered reads never wait for the device, while direct reads wait for
// every block. Direct I/O is for hosts whose temporary data do not fit in memory, or that must
// not push other files out of the page cache.
//
// Reads: sequential reads fill whole buffers (and, direct, read the next block ahead). The first
// read after a seek that leaves the buffer reads only the bytes it asks for (direct: the
// aligned blocks that hold them) and reads nothing ahead, since readers that share a storage
// (a merge split into key ranges) seek before each read, and a whole buffer for each of them
// would mostly be thrown away at the next seek.
//
// Memory of an open storage: buffered, bufferBytes for reading and twice that for writing;
// direct, two buffers of half of bufferBytes for reading (the block in use and the next) and
// two of bufferBytes for writing, each rounded up to kDirectAlignment. A merge of many runs
// thus holds bufferBytes per run it reads, whichever the mode.
//
// Threads: CreateStorage, Counts, SetDirectIO and the other getters may be called from any
// thread; each storage is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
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
  //! Whether new factories bypass the page cache (see the file comment for the figures).
  static constexpr bool kDefaultDirectIO = false;
  //! Alignment of the file offsets, lengths and buffer addresses of direct transfers.
  static constexpr std::size_t kDirectAlignment = 4096;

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

  //! Chooses direct (true) or buffered I/O for every later Open of the factory's storages.
  void SetDirectIO(bool direct);
  //! True when later opens ask for direct I/O.
  bool IsDirectIO() const;
  //! Opens that asked for direct I/O and went on buffered because the file system refused it.
  std::uint64_t DirectIOFallbacks() const;

  //! Test hook: makes later opens behave as if the file system refused direct I/O, either at
  //! open (as tmpfs did before Linux 6.6) or at the first transfer (as some network file
  //! systems do).
  enum class DirectRefusal { kNone, kAtOpen, kAtTransfer };
  void SetDirectRefusalForTesting(DirectRefusal refusal);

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
