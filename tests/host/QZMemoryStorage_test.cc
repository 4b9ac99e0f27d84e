// What only the memory storage has: its Contents, and the MakeStorage hook through which a
// test factory hands out a storage that fails on purpose.
#include "qzfilesort931r/QZMemoryStorage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace QZCommon_931 {
namespace {

TEST(QZMemoryStorageTest, ContentsWhateverTheState) {
  QZMemoryStorage storage;
  int err = -1;
  EXPECT_TRUE(storage.Contents().empty());
  ASSERT_NE(storage.Open("wb", &err), 0);
  ASSERT_EQ(storage.Write("abc", 3, &err), 3u);
  EXPECT_EQ(std::string(storage.Contents().begin(), storage.Contents().end()), "abc");
  ASSERT_NE(storage.Close(&err), 0);
  EXPECT_EQ(storage.Contents().size(), 3u);
}

//! Accepts `budget` bytes, then refuses every write, as a full disk would.
class FullDiskStorage : public QZMemoryStorage {
 public:
  FullDiskStorage(std::shared_ptr<Counters> counters, std::uint64_t budget)
      : QZMemoryStorage(std::move(counters)), budget_(budget) {}
  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override {
    std::uint64_t allowed = bytes < budget_ ? bytes : budget_;
    budget_ -= allowed;
    return QZMemoryStorage::Write(buffer, allowed, err);
  }

 private:
  std::uint64_t budget_;
};

class FullDiskFactory : public QZMemoryStorageFactory {
 protected:
  QZMemoryStorage* MakeStorage(std::shared_ptr<QZMemoryStorage::Counters> counters) override {
    return new FullDiskStorage(std::move(counters), 5);
  }
};

TEST(QZMemoryStorageTest, FactoryHandsOutTheOverride) {
  FullDiskFactory factory;
  int err = -1;
  std::unique_ptr<IQZTempFileStorage> storage(factory.CreateStorage(&err));
  ASSERT_NE(storage, nullptr);
  ASSERT_NE(storage->Open("wb", &err), 0);
  EXPECT_EQ(storage->Write("abc", 3, &err), 3u);
  EXPECT_EQ(storage->Write("defg", 4, &err), 2u);
  ASSERT_NE(storage->Close(&err), 0);
  EXPECT_EQ(factory.Counts().created, 1u);
  EXPECT_EQ(factory.Counts().live, 1u);
  EXPECT_EQ(factory.Counts().bytesWritten, 5u);
  EXPECT_EQ(factory.Counts().liveBytes, 5u);
  storage.reset();
  EXPECT_EQ(factory.Counts().live, 0u);
  EXPECT_EQ(factory.Counts().liveBytes, 0u);
}

}  // namespace
}  // namespace QZCommon_931
