// What only the file storage has: its private directory and files, their removal, the open
// descriptors, the parent directory choice, write failures reported from the disk, and direct
// I/O: the page cache left alone, and the fallback where direct I/O is refused.
#include "qzfilesort931r/QZFileStorage.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PageCache.h"
#include "host/HostTestUtil.h"

namespace QZCommon_931 {
namespace {

using Storage = std::unique_ptr<IQZTempFileStorage>;

Storage Create(QZFileStorageFactory& factory) {
  int err = -1;
  return Storage(factory.CreateStorage(&err));
}

//! Writes `bytes` to `storage` in one call and opens it again for reading.
void WriteAndReopen(IQZTempFileStorage& storage, const std::vector<unsigned char>& bytes) {
  int err = -1;
  ASSERT_NE(storage.Open("wb", &err), 0);
  ASSERT_EQ(storage.Write(bytes.data(), bytes.size(), &err), bytes.size());
  ASSERT_NE(storage.Close(&err), 0);
  ASSERT_NE(storage.Open("rb", &err), 0);
}

mode_t Permissions(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

//! The one file of the factory's directory (the storage's own), or "" if not exactly one.
std::string OnlyFile(const QZFileStorageFactory& factory) {
  std::vector<std::string> names = test::ListDirectory(factory.Directory());
  return names.size() == 1 ? factory.Directory() + "/" + names[0] : std::string();
}

TEST(QZFileStorageTest, PrivateDirectoryAndFilesAreRemoved) {
  test::ScratchDir parent;
  std::string directory;
  {
    QZFileStorageFactory factory(parent.Path());
    ASSERT_TRUE(factory.IsReady());
    EXPECT_EQ(factory.LastError(), 0);
    directory = factory.Directory();
    EXPECT_EQ(directory.rfind(parent.Path() + "/", 0), 0u) << directory;
    EXPECT_EQ(Permissions(directory), 0700u);
    EXPECT_TRUE(test::ListDirectory(directory).empty());

    Storage first = Create(factory);
    ASSERT_NE(first, nullptr);
    std::string firstPath = OnlyFile(factory);
    ASSERT_FALSE(firstPath.empty());
    EXPECT_EQ(Permissions(firstPath), 0600u);
    {
      Storage second = Create(factory);
      ASSERT_NE(second, nullptr);
      EXPECT_EQ(test::ListDirectory(directory).size(), 2u);
      int err = -1;
      ASSERT_NE(second->Open("wb", &err), 0);
      ASSERT_EQ(second->Write("abc", 3, &err), 3u);
      EXPECT_EQ(Permissions(directory), 0700u);
    }
    EXPECT_EQ(test::ListDirectory(directory).size(), 1u);
    first.reset();
    EXPECT_FALSE(test::PathExists(firstPath));
    EXPECT_TRUE(test::PathExists(directory));
  }
  EXPECT_FALSE(test::PathExists(directory));
  EXPECT_TRUE(test::ListDirectory(parent.Path()).empty());
}

//! Whether every extent of the file at `path` still waits for its blocks (delayed allocation:
//! the data is in the page cache only); -1 when the file system does not say (no FIEMAP, or
//! no extent at all).
int AllExtentsDelayed(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  constexpr unsigned kExtents = 64;
  std::vector<unsigned char> space(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  fiemap* map = reinterpret_cast<fiemap*>(space.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = 0;  // no FIEMAP_FLAG_SYNC: look at the file as it is
  map->fm_extent_count = kExtents;
  const int result = ::ioctl(fd, FS_IOC_FIEMAP, map);
  ::close(fd);
  if (result != 0 || map->fm_mapped_extents == 0) return -1;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    if ((map->fm_extents[i].fe_flags & FIEMAP_EXTENT_DELALLOC) == 0) return 0;
  }
  return 1;
}

// Closing a storage after writing it leaves its bytes to the page cache: ext4 and XFS start
// writing out at its close a file that was truncated to size 0 (O_TRUNC of an empty file
// included), which would spend the disk's bandwidth on a run that is read back from the cache
// and deleted. Checked where the file system delays allocation, as a file written without
// truncation shows.
TEST(QZFileStorageTest, ClosedStorageIsNotWrittenOut) {
  test::ScratchDir parent;
  const std::string control = parent.Path() + "/control";
  const std::vector<char> bytes(1 << 20, 'q');
  {
    const int fd = ::open(control.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  if (AllExtentsDelayed(control) != 1) GTEST_SKIP() << "no delayed allocation seen here";
  QZFileStorageFactory factory(parent.Path());
  Storage storage = Create(factory);
  ASSERT_NE(storage, nullptr);
  int err = -1;
  ASSERT_NE(storage->Open("wb", &err), 0);
  ASSERT_EQ(storage->Write(bytes.data(), bytes.size(), &err), bytes.size());
  ASSERT_NE(storage->Close(&err), 0);
  EXPECT_EQ(AllExtentsDelayed(OnlyFile(factory)), 1);
}

TEST(QZFileStorageTest, StorageOutlivingTheFactoryRemovesTheDirectory) {
  test::ScratchDir parent;
  auto factory = std::make_unique<QZFileStorageFactory>(parent.Path());
  ASSERT_TRUE(factory->IsReady());
  std::string directory = factory->Directory();
  Storage storage = Create(*factory);
  ASSERT_NE(storage, nullptr);
  factory.reset();
  ASSERT_TRUE(test::PathExists(directory));

  int err = -1;
  ASSERT_NE(storage->Open("wb", &err), 0);
  ASSERT_EQ(storage->Write("kept", 4, &err), 4u);
  ASSERT_NE(storage->Close(&err), 0);
  ASSERT_NE(storage->Open("rb", &err), 0);
  char back[8] = {};
  EXPECT_EQ(storage->Read(back, 8, &err), 4u);
  EXPECT_EQ(std::string(back), "kept");
  storage.reset();
  EXPECT_FALSE(test::PathExists(directory));
}

TEST(QZFileStorageTest, ClosedStoragesHoldNoDescriptor) {
  test::ScratchDir parent;
  QZFileStorageFactory factory(parent.Path(), 4096);
  ASSERT_TRUE(factory.IsReady());
  const std::size_t before = test::OpenDescriptorCount();
  std::vector<Storage> storages;
  int err = -1;
  for (int i = 0; i < 200; ++i) {
    storages.push_back(Create(factory));
    ASSERT_NE(storages.back(), nullptr);
    EXPECT_EQ(test::OpenDescriptorCount(), before);
    ASSERT_NE(storages.back()->Open("wb", &err), 0);
    EXPECT_EQ(test::OpenDescriptorCount(), before + 1);
    ASSERT_EQ(storages.back()->Write(&i, sizeof i, &err), sizeof i);
    ASSERT_NE(storages.back()->Close(&err), 0);
  }
  EXPECT_EQ(test::OpenDescriptorCount(), before);
  for (Storage& storage : storages) ASSERT_NE(storage->Open("rb", &err), 0);
  EXPECT_EQ(test::OpenDescriptorCount(), before + storages.size());
  for (int i = 0; i < static_cast<int>(storages.size()); ++i) {
    int back = -1;
    ASSERT_EQ(storages[i]->Read(&back, sizeof back, &err), sizeof back);
    EXPECT_EQ(back, i);
    ASSERT_NE(storages[i]->Close(&err), 0);
  }
  EXPECT_EQ(test::OpenDescriptorCount(), before);
  // Destroying an open storage closes its descriptor too.
  ASSERT_NE(storages[0]->Open("rb", &err), 0);
  storages.clear();
  EXPECT_EQ(test::OpenDescriptorCount(), before);
  EXPECT_TRUE(test::ListDirectory(factory.Directory()).empty());
}

TEST(QZFileStorageTest, BadParentDirectory) {
  test::ScratchDir parent;
  std::string plainFile = parent.Path() + "/plain";
  ASSERT_EQ(::close(::open(plainFile.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  struct Case {
    std::string parent;
    int error;
  };
  const Case cases[] = {{parent.Path() + "/absent", ENOENT}, {plainFile, ENOTDIR}};
  for (const Case& c : cases) {
    QZFileStorageFactory factory(c.parent);
    EXPECT_FALSE(factory.IsReady()) << c.parent;
    EXPECT_EQ(factory.LastError(), c.error) << c.parent;
    int err = -1;
    EXPECT_EQ(factory.CreateStorage(&err), nullptr);
    EXPECT_NE(err, 0);
    EXPECT_EQ(factory.Counts().created, 0u);
  }
  EXPECT_EQ(test::ListDirectory(parent.Path()).size(), 1u);
}

TEST(QZFileStorageTest, DefaultParentIsTmpdir) {
  test::ScratchDir parent;
  const char* old = std::getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", parent.Path().c_str(), 1);
  {
    QZFileStorageFactory factory;
    ASSERT_TRUE(factory.IsReady());
    char* resolved = ::realpath(parent.Path().c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(factory.Directory().rfind(std::string(resolved) + "/", 0), 0u);
    std::free(resolved);
  }
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(test::ListDirectory(parent.Path()).empty());
}

// A file put in the storage's place as a symbolic link is not followed.
TEST(QZFileStorageTest, ReopenDoesNotFollowSymlinks) {
  test::ScratchDir parent;
  QZFileStorageFactory factory(parent.Path());
  Storage storage = Create(factory);
  ASSERT_NE(storage, nullptr);
  std::string path = OnlyFile(factory);
  std::string victim = parent.Path() + "/victim";
  ASSERT_EQ(::close(::open(victim.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  int err = -1;
  EXPECT_EQ(storage->Open("wb", &err), 0);
  EXPECT_EQ(err, ELOOP);
  EXPECT_EQ(storage->Open("rb", &err), 0);
  EXPECT_FALSE(storage->IsOpen(&err));
}

// Caps the size of files this process may write, so that writes past it fail as on a full
// disk (EFBIG instead of ENOSPC); restores the limit when destroyed.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit old_;
  void (*oldHandler_)(int);
  bool ok_ = false;
};

TEST(QZFileStorageTest, WriteFailuresAreReportedAndSticky) {
  test::ScratchDir parent;
  const std::vector<char> bytes(1 << 16, 'w');
  enum class Where { kFlushInWrite, kFlushInClose, kLargeWrite };
  for (bool direct : {false, true}) {
    for (Where where : {Where::kFlushInWrite, Where::kFlushInClose, Where::kLargeWrite}) {
      SCOPED_TRACE(testing::Message()
                   << "direct " << direct << " where " << static_cast<int>(where));
      QZFileStorageFactory factory(parent.Path(), where == Where::kFlushInClose ? 1 << 20 : 4096);
      factory.SetDirectIO(direct);
      Storage storage = Create(factory);
      ASSERT_NE(storage, nullptr);
      int err = -1;
      {
        FileSizeLimit limit(10000);
        ASSERT_TRUE(limit.ok());
        ASSERT_NE(storage->Open("wb", &err), 0);
        std::uint64_t accepted = 0;
        if (where == Where::kLargeWrite) {
          accepted = storage->Write(bytes.data(), 1 << 16, &err);
          EXPECT_LT(accepted, std::uint64_t{1} << 16);
          EXPECT_EQ(err, EFBIG);
        } else {
          // 20000 bytes in 9-byte writes: past the limit at a flush, or only at the close.
          std::uint64_t moved = 9;
          while (accepted < 20000 && moved == 9) {
            moved = storage->Write(bytes.data(), 9, &err);
            accepted += moved;
          }
          EXPECT_EQ(accepted < 20000, where == Where::kFlushInWrite) << accepted;
        }
        if (where != Where::kFlushInClose) {
          EXPECT_EQ(storage->Write(bytes.data(), 9, &err), 0u) << "the error is sticky";
          EXPECT_EQ(storage->Seek(0, SEEK_SET, &err), -1);
        }
        err = -1;
        EXPECT_EQ(storage->Close(&err), 0) << "a lost write must fail the close";
        EXPECT_EQ(err, EFBIG);
        EXPECT_FALSE(storage->IsOpen(&err));
      }
      // Reopening clears the error.
      ASSERT_NE(storage->Open("wb", &err), 0);
      EXPECT_EQ(storage->Write(bytes.data(), 9, &err), 9u);
      EXPECT_NE(storage->Close(&err), 0);
    }
  }
}

// The storage's file replaced by a device node of the full device: ENOSPC from a real write.
TEST(QZFileStorageTest, FullDeviceIsReported) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(testing::Message() << "direct " << direct);
    test::ScratchDir parent;
    QZFileStorageFactory factory(parent.Path());
    factory.SetDirectIO(direct);
    Storage storage = Create(factory);
    ASSERT_NE(storage, nullptr);
    std::string path = OnlyFile(factory);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
      GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    }
    int err = -1;
    if (storage->Open("wb", &err) == 0) GTEST_SKIP() << "device nodes unusable: " << err;
    EXPECT_EQ(storage->Write("x", 1, &err), 1u);
    err = -1;
    EXPECT_EQ(storage->Close(&err), 0);
    EXPECT_EQ(err, ENOSPC);
  }
}

// Without root, a file made read-only cannot be opened for writing again.
TEST(QZFileStorageTest, UnwritableFileIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  test::ScratchDir parent;
  QZFileStorageFactory factory(parent.Path());
  Storage storage = Create(factory);
  ASSERT_NE(storage, nullptr);
  ASSERT_EQ(::chmod(OnlyFile(factory).c_str(), 0400), 0);
  int err = -1;
  EXPECT_EQ(storage->Open("wb", &err), 0);
  EXPECT_EQ(err, EACCES);
  EXPECT_EQ(storage->Write("x", 1, &err), 0u);
}

using QZTestPageCache::ResidentPages;
using QZTestPageCache::TakesDirectIO;

// Direct I/O leaves the page cache alone, apart from the one page of the unaligned tail that
// goes through it; buffered I/O of the same file fills it. 8 MiB + 3 bytes, written in small
// calls and read back.
TEST(QZFileStorageTest, DirectIOBypassesThePageCache) {
  test::ScratchDir parent;
  if (!TakesDirectIO(parent.Path())) GTEST_SKIP() << "no direct I/O under " << parent.Path();
  const std::vector<char> bytes((std::size_t{8} << 20) + 3, 'd');
  for (bool direct : {true, false}) {
    SCOPED_TRACE(testing::Message() << "direct " << direct);
    QZFileStorageFactory factory(parent.Path());
    factory.SetDirectIO(direct);
    EXPECT_EQ(factory.IsDirectIO(), direct);
    Storage storage = Create(factory);
    ASSERT_NE(storage, nullptr);
    int err = -1;
    ASSERT_NE(storage->Open("wb", &err), 0);
    for (std::size_t done = 0; done < bytes.size(); done += 100) {
      const std::size_t n = std::min<std::size_t>(100, bytes.size() - done);
      ASSERT_EQ(storage->Write(bytes.data() + done, n, &err), n);
    }
    ASSERT_NE(storage->Close(&err), 0);
    const long written = ResidentPages(OnlyFile(factory));
    ASSERT_GE(written, 0);
    ASSERT_NE(storage->Open("rb", &err), 0);
    std::vector<char> back(bytes.size() + 1);
    EXPECT_EQ(storage->Read(back.data(), back.size(), &err), bytes.size());
    back.pop_back();
    EXPECT_TRUE(back == bytes);
    const long read = ResidentPages(OnlyFile(factory));
    if (direct) {
      EXPECT_LE(written, 1);
      EXPECT_LE(read, 1);
    } else {
      // Pages just written stay cached at least until they are written back.
      EXPECT_GT(std::max(written, read), 1000);
    }
    EXPECT_EQ(factory.DirectIOFallbacks(), 0u);
  }
}

//! Bytes this process has read with read(2) and pread(2) so far, from /proc/self/io; -1 when
//! that cannot be seen.
long long BytesReadBySystemCalls() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long long value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return -1;
}

// Readers that share a storage seek before each read: a small read after a seek that leaves the
// buffer reads about what it asks for, not a whole buffer (nor, direct, the block after it as
// well), while sequential small reads still fill whole buffers. 200 reads of 16 KiB at scattered
// places of an 8 MiB file with 1 MiB buffers.
TEST(QZFileStorageTest, ReadAfterSeekTakesWhatItAsks) {
  test::ScratchDir parent;
  if (BytesReadBySystemCalls() < 0) GTEST_SKIP() << "no /proc/self/io";
  std::vector<unsigned char> bytes(std::size_t{8} << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 13);
  for (bool direct : {false, true}) {
    if (direct && !TakesDirectIO(parent.Path())) continue;
    SCOPED_TRACE(testing::Message() << "direct " << direct);
    QZFileStorageFactory factory(parent.Path());
    factory.SetDirectIO(direct);
    Storage storage = Create(factory);
    ASSERT_NE(storage, nullptr);
    ASSERT_NO_FATAL_FAILURE(WriteAndReopen(*storage, bytes));
    int err = -1;

    constexpr std::size_t kRead = 16 * 1024;
    std::vector<unsigned char> back(kRead);
    const long long before = BytesReadBySystemCalls();
    for (std::uint64_t i = 0; i < 200; ++i) {
      // 200 places 40 KiB apart, in a scrambled order, none inside the bytes read before.
      const std::uint64_t offset = (i * 37 % 200) * 40 * 1024 + i * 3 + 1000;
      ASSERT_EQ(storage->Seek(static_cast<std::int64_t>(offset), SEEK_SET, &err), 0);
      ASSERT_EQ(storage->Read(back.data(), kRead, &err), kRead);
      ASSERT_TRUE(std::equal(back.begin(), back.end(), bytes.begin() + offset)) << i;
    }
    const long long afterSeeks = BytesReadBySystemCalls() - before;
    EXPECT_LE(afterSeeks, 200 * static_cast<long long>(kRead + 2 * 4096));

    // Sequential reads of 100 bytes: one system call per buffer, so about the bytes handed out.
    ASSERT_EQ(storage->Seek(0, SEEK_SET, &err), 0);
    const long long start = BytesReadBySystemCalls();
    for (std::size_t done = 0; done < (std::size_t{4} << 20); done += 100) {
      ASSERT_EQ(storage->Read(back.data(), 100, &err), 100u);
    }
    const long long sequential = BytesReadBySystemCalls() - start;
    EXPECT_GE(sequential, std::int64_t{4} << 20);
    EXPECT_LE(sequential,
              (std::int64_t{4} << 20) +
                  3 * static_cast<long long>(QZFileStorageFactory::kDefaultBufferBytes));
    ASSERT_NE(storage->Close(&err), 0);
  }
}

// Where the file system refuses direct I/O, at open or at the first transfer, each open that met
// the refusal is counted and goes on buffered with the same bytes; a buffered factory never
// meets it. Also on tmpfs, which refused O_DIRECT at open before Linux 6.6 and takes it now.
TEST(QZFileStorageTest, RefusedDirectIOFallsBackToBuffered) {
  test::ScratchDir scratch;
  using Refusal = QZFileStorageFactory::DirectRefusal;
  struct Case {
    const char* name;
    bool direct;
    Refusal refusal;
    std::string parent;
    int fallbacks;  //!< over one open for writing and one for reading; -1: either 0 or 2
  };
  const Case cases[] = {
      {"AtOpen", true, Refusal::kAtOpen, scratch.Path(), 2},
      {"AtTransfer", true, Refusal::kAtTransfer, scratch.Path(), 2},
      {"BufferedAtOpen", false, Refusal::kAtOpen, scratch.Path(), 0},
      {"BufferedAtTransfer", false, Refusal::kAtTransfer, scratch.Path(), 0},
      {"Tmpfs", true, Refusal::kNone, "/dev/shm", -1},
  };
  std::vector<unsigned char> bytes(3 * 4096 + 5);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!test::PathExists(c.parent)) continue;
    QZFileStorageFactory factory(c.parent, 4096);
    ASSERT_TRUE(factory.IsReady());
    factory.SetDirectIO(c.direct);
    factory.SetDirectRefusalForTesting(c.refusal);
    Storage storage = Create(factory);
    ASSERT_NE(storage, nullptr);
    ASSERT_NO_FATAL_FAILURE(WriteAndReopen(*storage, bytes));
    int err = -1;
    std::vector<unsigned char> back(bytes.size() + 10);
    ASSERT_EQ(storage->Read(back.data(), back.size(), &err), bytes.size());
    EXPECT_TRUE(storage->IsEOF(&err));
    back.resize(bytes.size());
    EXPECT_TRUE(back == bytes);
    ASSERT_NE(storage->Close(&err), 0);
    if (c.fallbacks >= 0) {
      EXPECT_EQ(factory.DirectIOFallbacks(), static_cast<std::uint64_t>(c.fallbacks));
    } else {
      EXPECT_TRUE(factory.DirectIOFallbacks() == 0 || factory.DirectIOFallbacks() == 2);
    }
  }
}

}  // namespace
}  // namespace QZCommon_931
