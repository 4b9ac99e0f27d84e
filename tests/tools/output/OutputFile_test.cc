// The tool's output file: bytes written in small pieces, through Claim, and in pieces larger than
// the buffer come out in order while full buffers are written behind; a failed write, on the
// helper thread or not, fails the output and leaves no file.
#include "output/OutputFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "ToolTestUtil.h"

namespace QZSortToolTest {
namespace {

TEST(OutputFile, PiecesOfEverySizeComeOutInOrder) {
  TempDir dir;
  const std::string path = dir.File("out");
  QZSortTool::OutputFile output;
  ASSERT_TRUE(output.Open(path).IsOK());
  std::mt19937 rng(5);
  std::string expected;
  // Small writes fill several buffers, claims interleave with them, and writes of more than a
  // buffer go straight out between buffers still in flight.
  for (int piece = 0; piece < 3000; ++piece) {
    const std::size_t bytes = piece % 500 == 7 ? (std::size_t{3} << 20) + piece : rng() % 3000;
    std::string data(bytes, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    if (piece % 3 == 0) {
      char* room = output.Claim(bytes);
      ASSERT_NE(room, nullptr);
      std::memcpy(room, data.data(), bytes);
      output.Advance(bytes);
    } else {
      ASSERT_TRUE(output.Write(data.data(), bytes));
    }
    expected += data;
  }
  EXPECT_FALSE(FileExists(path));  // nothing replaces the target before the commit
  ASSERT_TRUE(output.Commit().IsOK());
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"out"});
}

TEST(OutputFile, FailedWriteFailsTheOutput) {
  // /dev/full takes no byte: the failure of a buffer written behind shows at a later write or
  // at the commit, and every write after it is refused.
  for (std::size_t piece : {std::size_t{100}, std::size_t{5} << 20}) {
    QZSortTool::OutputFile output;
    ASSERT_TRUE(output.Open("/dev/full").IsOK());
    const std::string data(piece, 'x');
    bool refused = false;
    for (int i = 0; i < 50000 && !refused; ++i) refused = !output.Write(data.data(), piece);
    const QZSortTool::ToolStatus status = output.Commit();
    EXPECT_FALSE(status.IsOK()) << piece;
    EXPECT_NE(status.Message().find("write error"), std::string::npos) << status.Message();
    EXPECT_FALSE(output.Write("y", 1));
    EXPECT_EQ(output.Claim(1), nullptr);
  }
}

TEST(OutputFile, DiscardedOutputLeavesNoFile) {
  TempDir dir;
  {
    QZSortTool::OutputFile output;
    ASSERT_TRUE(output.Open(dir.File("out")).IsOK());
    const std::string data(1 << 16, 'z');
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(output.Write(data.data(), data.size()));
    output.Discard();
  }
  EXPECT_TRUE(dir.List().empty());
}

}  // namespace
}  // namespace QZSortToolTest
