// The sort's write-only output storage over the tool's output file, and the factory that hands
// it out first.
#include "output/DirectOutput.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ToolTestUtil.h"
#include "qzfilesort931r/QZMemoryStorage.h"

namespace QZSortToolTest {
namespace {

// Takes two storages from one factory and leads the first through its whole life: a refused read
// open, a write open, two records, position calls, a close, then refusals. The second must come
// from the wrapped memory factory and leave the output's byte count alone. The file's bytes are
// compared after Commit, once they stand under the final name.
TEST(DirectOutput, FirstStorageAppendsToTheOutputOnceAndIsNeverRead) {
  TempDir dir;
  QZSortTool::OutputFile output;
  ASSERT_TRUE(output.Open(dir.File("out")).IsOK());
  QZCommon_931::QZMemoryStorageFactory temporaries;
  QZSortTool::DirectOutputFactory factory(&output, &temporaries);

  int err = -1;
  std::unique_ptr<QZCommon_931::IQZTempFileStorage> first(factory.CreateStorage(&err));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(factory.OutputMade());
  EXPECT_EQ(first->Open("rb", &err), 0);
  ASSERT_NE(first->Open("wb", &err), 0);
  EXPECT_TRUE(first->IsOpenForWrite());
  EXPECT_FALSE(first->IsOpenForRead());
  const double record[2] = {-0.0, 2.5};
  EXPECT_EQ(first->Write(record, sizeof record, &err), sizeof record);
  EXPECT_EQ(first->Write(record, sizeof record, &err), sizeof record);
  // Two records of two doubles make 2 * 16 = 32 bytes. Seeking to 32 stays in place and returns 0;
  // seeking to 0 would go back over written bytes and must fail.
  EXPECT_EQ(first->Tell(&err), 32);
  EXPECT_EQ(first->Seek(32, 0, &err), 0);
  EXPECT_NE(first->Seek(0, 0, &err), 0);
  char byte;
  EXPECT_EQ(first->Read(&byte, 1, &err), 0u);
  EXPECT_NE(first->Close(&err), 0);
  // Written bytes cannot be taken back: no second start, no reading.
  EXPECT_EQ(first->Open("wb", &err), 0);
  EXPECT_EQ(first->Open("rb", &err), 0);
  EXPECT_EQ(first->Write(record, sizeof record, &err), 0u);
  EXPECT_EQ(factory.OutputBytes(), 32u);

  // Every later storage is a temporary one.
  std::unique_ptr<QZCommon_931::IQZTempFileStorage> second(factory.CreateStorage(&err));
  ASSERT_NE(second, nullptr);
  // The count of 1 also shows that the first storage was not drawn from the temporaries.
  EXPECT_EQ(temporaries.Counts().created, 1u);
  ASSERT_NE(second->Open("wb", &err), 0);
  EXPECT_EQ(second->Write(record, sizeof record, &err), sizeof record);
  EXPECT_EQ(factory.OutputBytes(), 32u);

  ASSERT_TRUE(output.Commit().IsOK());
  std::string bytes = ReadFile(dir.File("out"));
  ASSERT_EQ(bytes.size(), 32u);
  // Comparing bytes catches a lost sign of -0.0, which == on doubles would miss.
  EXPECT_EQ(std::memcmp(bytes.data(), record, 16), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 16, record, 16), 0);
}

}  // namespace
}  // namespace QZSortToolTest
