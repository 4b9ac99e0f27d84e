// Binary records read block by block: every record in order over many blocks and again after a
// rewind in the middle of a block, and a trailing partial record reported with the size of the
// whole input.
#include "input/BinaryRecordIter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ToolTestUtil.h"

namespace QZSortToolTest {
namespace {

//! The values of every record the iterator hands out, and its status at the end.
std::vector<double> ReadAll(QZSortTool::BinaryRecordIter& records, unsigned width, int* status) {
  std::vector<double> values;
  while (records.IsValid()) {
    const double* record = records.Next()->GetAll();
    values.insert(values.end(), record, record + width);
  }
  *status = records.GetStatus();
  return values;
}

TEST(BinaryRecordIter, RecordsOverManyBlocksComeInOrderInEveryPass) {
  TempDir dir;
  const unsigned width = 3;
  // Over four blocks of 1 MiB, the last one partly filled; every bit pattern, NaNs included.
  std::vector<double> values(width * 180001);
  std::mt19937_64 rng(3);
  for (double& v : values) {
    const std::uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof v);
  }
  std::string bytes(values.size() * sizeof(double), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  WriteFile(dir.File("in.bin"), bytes);

  QZSortTool::InputFile file;
  ASSERT_TRUE(file.Open(dir.File("in.bin")).IsOK());
  QZSortTool::BinaryRecordIter records(&file, width);
  ASSERT_TRUE(records.CheckSize().IsOK());
  // A first pass stopped in the middle of a block.
  for (int i = 0; i < 50000; ++i) ASSERT_TRUE(records.IsValid() && records.Next() != nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(records.Rewind(), QZSortTool::InputRecordIter::kValid);
    int status = -1;
    const std::vector<double> read = ReadAll(records, width, &status);
    EXPECT_EQ(status, QZSortTool::InputRecordIter::kEnd);
    ASSERT_EQ(read.size(), values.size());
    EXPECT_EQ(std::memcmp(read.data(), values.data(), bytes.size()), 0) << "pass " << pass;
  }
}

TEST(BinaryRecordIter, PartialLastRecordNamesTheWholeSize) {
  TempDir dir;
  const std::size_t size = (std::size_t{5} << 20) + 16 * 1000 + 8;
  WriteFile(dir.File("in.bin"), std::string(size, '\x01'));
  QZSortTool::InputFile file;
  ASSERT_TRUE(file.Open(dir.File("in.bin")).IsOK());
  QZSortTool::BinaryRecordIter records(&file, 2);
  int status = -1;
  const std::vector<double> read = ReadAll(records, 2, &status);
  EXPECT_EQ(status, QZSortTool::InputRecordIter::kFailed);
  EXPECT_EQ(records.Error().Message(), dir.File("in.bin") + ": size of " + std::to_string(size) +
                                           " bytes is not a multiple of 16 (8 bytes x width 2)");
  // The records of the five whole blocks of 1 MiB come out; none of the partial block.
  EXPECT_EQ(read.size(), 2 * 5 * (std::size_t{1} << 20) / 16);
}

}  // namespace
}  // namespace QZSortToolTest
