// The output iterator over the memory and the file storage: write mode, read passes, and how
// failures are told from the end.
#include "merge/SortIterator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "qzfilesort931r/QZFileStorage.h"
#include "qzfilesort931r/QZMemoryStorage.h"

namespace QZMath_931 {
namespace {

using StorageMaker = std::function<std::unique_ptr<QZCommon_931::IQZTempFileStorage>()>;

// make builds a new storage at each call, so tests share no stored data.
struct Backend {
  const char* name;
  StorageMaker make;
};

// The factory is built on first use and lives until the program ends, so it outlasts the storages
// that the tests take from it.
QZCommon_931::QZFileStorageFactory& FileFactory() {
  static QZCommon_931::QZFileStorageFactory factory;
  return factory;
}

std::vector<Backend> Backends() {
  return {{"Memory", [] { return std::make_unique<QZCommon_931::QZMemoryStorage>(); }},
          {"File", [] {
             int err = -1;
             return std::unique_ptr<QZCommon_931::IQZTempFileStorage>(
                 FileFactory().CreateStorage(&err));
           }}};
}

// GoogleTest finds this by argument lookup and prints the name in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const Backend& backend, std::ostream* os) {
  *os << backend.name;
}

class SortIteratorTest : public ::testing::TestWithParam<Backend> {};

// Reads one whole pass into a flat list. The result of Rewind is not checked: an empty or failed
// pass is not valid and gives an empty list. Values are copied out before the next call of Next,
// so nothing depends on how long a record stays usable.
std::vector<double> ReadPass(SortIterator& iter, int width) {
  std::vector<double> out;
  iter.Rewind();
  while (iter.IsValid()) {
    QZCommon_931::Record* record = iter.Next();
    out.insert(out.end(), record->GetAll(), record->GetAll() + width);
  }
  return out;
}

TEST_P(SortIteratorTest, RecordsComeBackInOrderBitForBitInEveryPass) {
  SortIterator iter(GetParam().make(), 2);
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           -0.0,
                           QZCommon_931::QZMV::Missing(),
                           std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::denorm_min(),
                           42.0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(iter.AddRecord(values + 2 * i, 2));
  EXPECT_FALSE(iter.IsValid());  // nothing is read before the first Rewind
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(iter.Rewind(), 0);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(iter.IsValid());
      QZCommon_931::Record* record = iter.Next();
      ASSERT_NE(record, nullptr);
      // Compared as bytes, since NaN is unequal to itself and -0.0 equals 0.0. Sixteen bytes are
      // the two values of one record.
      EXPECT_EQ(std::memcmp(record->GetAll(), values + 2 * i, 16), 0);
    }
    EXPECT_FALSE(iter.IsValid());
    // Status 1 is the normal end of a pass, and Next then gives null. The second round shows that
    // Rewind recovers from it.
    EXPECT_EQ(iter.GetStatus(), 1);
    EXPECT_EQ(iter.Next(), nullptr);
  }
}

TEST_P(SortIteratorTest, AddRecordAfterRewindWritesNothing) {
  SortIterator iter(GetParam().make(), 2);
  const double a[] = {1.0, 2.0};
  ASSERT_TRUE(iter.AddRecord(a, 2));
  ASSERT_EQ(iter.Rewind(), 0);
  // Once reading has begun, a record of the right width is accepted but dropped. The call returns
  // true, yet the next pass still gives only the two values of the first record.
  EXPECT_TRUE(iter.AddRecord(a, 2));
  EXPECT_EQ(ReadPass(iter, 2).size(), 2u);
  // Another width fails and stops the pass until the next Rewind.
  ASSERT_EQ(iter.Rewind(), 0);
  EXPECT_FALSE(iter.AddRecord(a, 1));
  EXPECT_EQ(iter.GetStatus(), 3);
  EXPECT_FALSE(iter.IsValid());
  EXPECT_EQ(iter.Rewind(), 0);
}

TEST_P(SortIteratorTest, WrongWidthInWriteModeWritesNothing) {
  SortIterator iter(GetParam().make(), 3);
  const double a[] = {1.0, 2.0, 3.0};
  EXPECT_FALSE(iter.AddRecord(a, 2));
  EXPECT_EQ(iter.GetStatus(), 3);
  EXPECT_EQ(iter.RecordCount(), 0u);
  // The refused record leaves no lasting failure: Rewind gives 1 for an empty output, not 2.
  EXPECT_EQ(iter.Rewind(), 1);
}

TEST_P(SortIteratorTest, NoRecordGivesAnEmptyPass) {
  SortIterator iter(GetParam().make(), 4);
  EXPECT_EQ(iter.Rewind(), 1);
  EXPECT_FALSE(iter.IsValid());
  EXPECT_EQ(iter.Next(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Storages, SortIteratorTest, ::testing::ValuesIn(Backends()),
                         [](const auto& info) { return std::string(info.param.name); });

// Three records of two doubles take 3 * 2 * 8 = 48 bytes, so there is no room for a header or
// padding. The raw pointer is kept because the iterator takes ownership, and it stays valid while
// iter lives.
TEST(SortIterator, StorageHoldsRawLittleEndianRecords) {
  auto storage = std::make_unique<QZCommon_931::QZMemoryStorage>();
  QZCommon_931::QZMemoryStorage* raw = storage.get();
  SortIterator iter(std::move(storage), 2);
  const double values[] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(iter.AddRecord(values + 2 * i, 2));
  ASSERT_TRUE(iter.FinishWriting());
  ASSERT_EQ(raw->Contents().size(), 48u);
  EXPECT_EQ(std::memcmp(raw->Contents().data(), values, 48), 0);
}

//! A memory storage with switchable faults.
class FaultyStorage : public QZCommon_931::QZMemoryStorage {
 public:
  int Open(const char* mode, int* err) override {
    if ((mode[0] == 'w' && refuseWrite) || (mode[0] == 'r' && refuseRead)) return 0;
    return QZMemoryStorage::Open(mode, err);
  }
  // The storage really is closed; only the report is turned into a failure.
  int Close(int* err) override {
    const int result = QZMemoryStorage::Close(err);
    return failClose ? 0 : result;
  }
  std::uint64_t Read(void* buffer, std::uint64_t bytes, int* err) override {
    if (truncateReads) return 0;
    return QZMemoryStorage::Read(buffer, bytes, err);
  }
  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override {
    // Claims half of the bytes but stores none of them.
    if (shortWrite) return bytes / 2;
    return QZMemoryStorage::Write(buffer, bytes, err);
  }
  bool refuseWrite = false, refuseRead = false, failClose = false, truncateReads = false,
       shortWrite = false;
};

// The iterator owns the storage. The pointer, assigned while iter is being built, lets a test
// switch faults on later and is valid as long as iter is.
struct Faulty {
  Faulty()
      : iter(std::unique_ptr<QZCommon_931::IQZTempFileStorage>(storage = new FaultyStorage), 2) {}
  FaultyStorage* storage;
  SortIterator iter;
};

TEST(SortIterator, StorageThatRefusesWritingFails) {
  Faulty f;
  // Set after the iterator was built and still effective, because the storage is opened for
  // writing only when the first record is added.
  f.storage->refuseWrite = true;
  const double a[] = {1.0, 2.0};
  EXPECT_FALSE(f.iter.AddRecord(a, 2));
  EXPECT_EQ(f.iter.GetStatus(), 2);
}

TEST(SortIterator, ShortWriteIsStickyAndTheReadPassFails) {
  Faulty f;
  const double a[] = {1.0, 2.0};
  ASSERT_TRUE(f.iter.AddRecord(a, 2));
  f.storage->shortWrite = true;
  EXPECT_FALSE(f.iter.AddRecord(a, 2));
  // With the fault gone the next record would fit, but it would follow a hole. The iterator
  // therefore keeps refusing, and the pass fails with 2.
  f.storage->shortWrite = false;
  EXPECT_FALSE(f.iter.AddRecord(a, 2));
  EXPECT_EQ(f.iter.Rewind(), 2);
  EXPECT_FALSE(f.iter.IsValid());
}

// Opening for writing again would discard the first record. The add has to fail instead, and the
// 16 bytes of that record must still be there.
TEST(SortIterator, StorageClosedBehindItsBackIsNotReopenedEmpty) {
  Faulty f;
  const double a[] = {1.0, 2.0};
  ASSERT_TRUE(f.iter.AddRecord(a, 2));
  int err = -1;
  f.storage->Close(&err);
  EXPECT_FALSE(f.iter.AddRecord(a, 2));
  EXPECT_EQ(f.storage->Contents().size(), 16u);
}

TEST(SortIterator, FailedCloseOfTheWrittenOutputFailsThePass) {
  Faulty f;
  const double a[] = {1.0, 2.0};
  ASSERT_TRUE(f.iter.AddRecord(a, 2));
  f.storage->failClose = true;
  EXPECT_FALSE(f.iter.FinishWriting());
  EXPECT_EQ(f.iter.Rewind(), 2);
}

// Here FinishWriting was not called, so Rewind itself closes the written output and has to report
// the failure.
TEST(SortIterator, FailedCloseAtRewindFailsThePass) {
  Faulty f;
  const double a[] = {1.0, 2.0};
  ASSERT_TRUE(f.iter.AddRecord(a, 2));
  f.storage->failClose = true;
  EXPECT_EQ(f.iter.Rewind(), 2);
  EXPECT_FALSE(f.iter.IsValid());
}

TEST(SortIterator, ShortReadBeforeTheLastRecordIsAFailureNotTheEnd) {
  Faulty f;
  const double a[] = {1.0, 2.0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.iter.AddRecord(a, 2));
  // Rewind already reads the first record, and each Next returns the record held and reads the
  // following one. After the Next below, the second is in memory, so the fault first hits the read
  // of the third.
  ASSERT_EQ(f.iter.Rewind(), 0);
  ASSERT_NE(f.iter.Next(), nullptr);
  f.storage->truncateReads = true;
  ASSERT_NE(f.iter.Next(), nullptr);  // the record read ahead before the fault
  EXPECT_EQ(f.iter.GetStatus(), 2);
  EXPECT_FALSE(f.iter.IsValid());
}

// Nothing was written, yet the result is 2 and not the 1 of an empty pass, so even an empty output
// is opened for reading.
TEST(SortIterator, StorageThatRefusesReadingFailsTheRewind) {
  Faulty f;
  f.storage->refuseRead = true;
  EXPECT_EQ(f.iter.Rewind(), 2);
  EXPECT_FALSE(f.iter.IsValid());
}

// The factory counts its living storages. It is declared outside the inner block so that it can
// still be asked after the iterator is gone.
TEST(SortIterator, DestructionDestroysTheStorage) {
  QZCommon_931::QZMemoryStorageFactory factory;
  {
    int err = -1;
    SortIterator iter(
        std::unique_ptr<QZCommon_931::IQZTempFileStorage>(factory.CreateStorage(&err)), 1);
    const double a = 1.0;
    ASSERT_TRUE(iter.AddRecord(&a, 1));
    EXPECT_EQ(factory.Counts().live, 1u);
  }
  EXPECT_EQ(factory.Counts().live, 0u);
}

}  // namespace
}  // namespace QZMath_931
