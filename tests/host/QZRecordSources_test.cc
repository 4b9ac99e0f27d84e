// QZMemoryRecordIter and QZBinaryFileRecordIter: records come back bit for bit, in as many
// passes as asked, and a bad file is a failure (status 2 or 3), never an early end.
#include "qzfilesort931r/QZRecordSources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host/HostTestUtil.h"

namespace QZCommon_931 {
namespace {

//! `count` records of `width` values: the nasty values first, then random bit patterns.
std::vector<double> MakeValues(std::uint64_t count, int width) {
  std::vector<double> values = test::NastyValues();
  std::mt19937_64 random(7);
  values.resize(count * width);
  for (std::size_t i = test::NastyValues().size(); i < values.size(); ++i) {
    values[i] = test::FromBits(random());
  }
  values.resize(count * width);
  return values;
}

//! Writes `bytes` raw bytes (little-endian doubles on this machine) to `path`.
void WriteFile(const std::string& path, const void* bytes, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes, 1, size, file), size);
  ASSERT_EQ(std::fclose(file), 0);
}

//! Reads one pass and checks it against `values`, bit for bit, and the end.
void ExpectPass(MultiPassRecordIter& source, const std::vector<double>& values, int width) {
  std::uint64_t count = values.size() / width;
  for (std::uint64_t r = 0; r < count; ++r) {
    ASSERT_TRUE(source.IsValid()) << r;
    ASSERT_EQ(source.GetStatus(), 0);
    Record* record = source.Next();
    ASSERT_NE(record, nullptr) << r;
    ASSERT_EQ(record->GetWidth(), width);
    for (int c = 0; c < width; ++c) {
      ASSERT_EQ(test::ToBits(record->GetAll()[c]), test::ToBits(values[r * width + c]))
          << "record " << r << " column " << c;
    }
  }
  EXPECT_FALSE(source.IsValid());
  EXPECT_EQ(source.GetStatus(), 1);
  EXPECT_EQ(source.Next(), nullptr);
  EXPECT_EQ(source.GetStatus(), 1);
}

TEST(QZRecordSourcesTest, MemoryRoundTripAndRewind) {
  for (std::uint64_t count : {0, 1, 500}) {
    SCOPED_TRACE(count);
    std::vector<double> values = MakeValues(count, 3);
    QZMemoryRecordIter source(values.data(), count, 3);
    EXPECT_EQ(source.GetStatus(), count == 0 ? 1 : 0);
    ExpectPass(source, values, 3);
    EXPECT_EQ(source.Rewind(), count == 0 ? 1 : 0);
    ExpectPass(source, values, 3);
  }
}

TEST(QZRecordSourcesTest, MemoryBadWidthFails) {
  double value = 1.0;
  for (int width : {0, -2}) {
    QZMemoryRecordIter source(&value, 1, width);
    EXPECT_FALSE(source.IsValid());
    EXPECT_EQ(source.GetStatus(), kSourceBadSize);
    EXPECT_EQ(source.Next(), nullptr);
    EXPECT_EQ(source.Rewind(), kSourceBadSize);
  }
}

TEST(QZRecordSourcesTest, BinaryFileRoundTripAndRewind) {
  test::ScratchDir dir;
  const std::string path = dir.Path() + "/records.bin";
  struct Case {
    std::uint64_t count;
    int width;
    std::size_t bufferBytes;
  };
  // Buffers smaller than a record, of a few records and not a multiple, and larger than all.
  const Case cases[] = {{1000, 3, 1},       {1000, 3, 100}, {1000, 3, 24 * 1000},
                        {1000, 3, 1 << 20}, {1, 1, 8},      {777, 5, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << "x" << c.width << " buffer " << c.bufferBytes);
    std::vector<double> values = MakeValues(c.count, c.width);
    WriteFile(path, values.data(), values.size() * sizeof(double));
    QZBinaryFileRecordIter source(path, c.width, c.bufferBytes);
    EXPECT_EQ(source.RecordCount(), c.count);
    EXPECT_EQ(source.RecordsRead(), 0u);
    ExpectPass(source, values, c.width);
    EXPECT_EQ(source.RecordsRead(), c.count);
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(source.Rewind(), 0);
      ExpectPass(source, values, c.width);
    }
  }
}

TEST(QZRecordSourcesTest, BinaryFileEmpty) {
  test::ScratchDir dir;
  const std::string path = dir.Path() + "/empty.bin";
  WriteFile(path, "", 0);
  QZBinaryFileRecordIter source(path, 4);
  EXPECT_FALSE(source.IsValid());
  EXPECT_EQ(source.GetStatus(), 1);
  EXPECT_EQ(source.RecordCount(), 0u);
  EXPECT_EQ(source.Next(), nullptr);
  EXPECT_EQ(source.Rewind(), 1);
}

TEST(QZRecordSourcesTest, BinaryFileFailures) {
  test::ScratchDir dir;
  const std::string path = dir.Path() + "/odd.bin";
  std::vector<double> values = MakeValues(10, 2);
  WriteFile(path, values.data(), values.size() * sizeof(double) - 1);
  const std::string sixteen = dir.Path() + "/sixteen.bin";
  WriteFile(sixteen, values.data(), 16);
  struct Case {
    std::string path;
    int width;
    int status;
  };
  const Case cases[] = {
      {path, 2, kSourceBadSize},     // one byte short of 10 records
      {sixteen, 3, kSourceBadSize},  // two doubles, records of three
      {dir.Path() + "/absent.bin", 2, kSourceReadFailed},
      {dir.Path(), 1, kSourceReadFailed},  // a directory, not a file
      {sixteen, 0, kSourceBadSize},
      {sixteen, -1, kSourceBadSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " width " << c.width);
    QZBinaryFileRecordIter source(c.path, c.width);
    EXPECT_FALSE(source.IsValid());
    EXPECT_EQ(source.GetStatus(), c.status);
    EXPECT_EQ(source.Next(), nullptr);
    EXPECT_EQ(source.RecordCount(), 0u);
    EXPECT_EQ(source.Rewind(), c.status);
    EXPECT_FALSE(source.IsValid());
  }
}

// A file cut short while it is read fails the source instead of ending it early, and the
// failure stays across Rewind.
TEST(QZRecordSourcesTest, BinaryFileShrinkingIsAFailure) {
  test::ScratchDir dir;
  const std::string path = dir.Path() + "/shrinks.bin";
  std::vector<double> values = MakeValues(100, 1);
  WriteFile(path, values.data(), values.size() * sizeof(double));
  QZBinaryFileRecordIter source(path, 1, 8 * 4);
  for (int i = 0; i < 10; ++i) ASSERT_NE(source.Next(), nullptr);
  ASSERT_EQ(::truncate(path.c_str(), 50 * 8), 0);
  int handedOut = 10;
  while (source.IsValid()) {
    ASSERT_NE(source.Next(), nullptr);
    ++handedOut;
  }
  // The refill that comes up short fails the source; records it did read are not handed out.
  EXPECT_GE(handedOut, 10);
  EXPECT_LE(handedOut, 50);
  EXPECT_EQ(source.GetStatus(), kSourceReadFailed);
  EXPECT_EQ(source.Rewind(), kSourceReadFailed);
  EXPECT_FALSE(source.IsValid());
}

}  // namespace
}  // namespace QZCommon_931
