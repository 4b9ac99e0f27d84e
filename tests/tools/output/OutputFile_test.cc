// The tool's output file: bytes written in small pieces, through Claim, and in pieces larger than
// the buffer come out in order while full buffers are written behind, plain or through the
// encoder that a .gz or .zst name asks for; a failed write, on the helper thread or not or when
// the compressed stream ends, fails the output and leaves no file.
#include "output/OutputFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "PageCache.h"
#include "ToolTestUtil.h"

namespace QZSortToolTest {
namespace {

using Direct = QZSortTool::OutputFile::DirectWrites;

TEST(OutputFile, PiecesOfEverySizeComeOutInOrder) {
  // Plain output is written directly (where the file system takes it), buffered, and directly
  // until the first write is refused; compressed output is always buffered.
  const struct {
    const char* name;
    QZSortTool::Compression compression;
    Direct direct;
  } cases[] = {
      {"out", QZSortTool::Compression::kNone, Direct::kAuto},
      {"out", QZSortTool::Compression::kNone, Direct::kOff},
      {"out", QZSortTool::Compression::kNone, Direct::kRefusedAtWrite},
      {"out.gz", QZSortTool::Compression::kGzip, Direct::kAuto},
      {"out.zst", QZSortTool::Compression::kZstd, Direct::kAuto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", direct " << static_cast<int>(c.direct));
    TempDir dir;
    const std::string path = dir.File(c.name);
    QZSortTool::OutputFile output;
    ASSERT_TRUE(output.Open(path, {0, 2}, c.direct).IsOK());
    EXPECT_EQ(output.GetCompression(), c.compression);
    if (c.direct == Direct::kOff || c.compression != QZSortTool::Compression::kNone) {
      EXPECT_FALSE(output.WritesDirectly());
    }
    std::mt19937 rng(5);
    std::string expected;
    // Small writes fill several buffers, claims interleave with them, and writes of more than
    // a buffer go straight out between buffers still in flight. Runs of one byte make the
    // data compressible.
    for (int piece = 0; piece < 3000; ++piece) {
      const std::size_t bytes = piece % 500 == 7 ? (std::size_t{3} << 20) + piece : rng() % 3000;
      std::string data(bytes, '\0');
      for (std::size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>(i % 64 < 32 ? rng() : 'a');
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
    if (c.direct == Direct::kRefusedAtWrite) {
      EXPECT_FALSE(output.WritesDirectly());
    }
    const std::string written = ReadFile(path);
    if (c.compression == QZSortTool::Compression::kNone) {
      EXPECT_TRUE(written == expected);
    } else {
      EXPECT_LT(written.size(), expected.size());
      std::string error;
      EXPECT_TRUE(DecompressWhole(c.compression, written, &error) == expected);
      EXPECT_EQ(error, "");
    }
    EXPECT_EQ(dir.List(), std::vector<std::string>{c.name});
  }
}

TEST(OutputFile, FailedWriteFailsTheOutput) {
  // /dev/full takes no byte: the failure of a buffer written behind shows at a later write or
  // at the commit, and every write after it is refused. Through links named .gz and .zst the
  // encoder's writes fail too, a small output's only when the commit ends the stream.
  TempDir dir;
  ASSERT_EQ(symlink("/dev/full", dir.File("full.gz").c_str()), 0);
  ASSERT_EQ(symlink("/dev/full", dir.File("full.zst").c_str()), 0);
  const struct {
    std::size_t piece;  // bytes per write
    int writes;         // the most writes tried
  } sizes[] = {{100, 50000}, {std::size_t{5} << 20, 50000}, {100, 1}};
  std::mt19937 rng(9);
  for (const std::string& path :
       {std::string("/dev/full"), dir.File("full.gz"), dir.File("full.zst")}) {
    for (const auto& size : sizes) {
      SCOPED_TRACE(path + ", " + std::to_string(size.writes) + " writes of " +
                   std::to_string(size.piece));
      QZSortTool::OutputFile output;
      ASSERT_TRUE(output.Open(path).IsOK());
      std::string data(size.piece, '\0');
      for (char& c : data) c = static_cast<char>(rng());  // the encoder's buffer fills too
      bool refused = false;
      for (int i = 0; i < size.writes && !refused; ++i) {
        refused = !output.Write(data.data(), size.piece);
      }
      const QZSortTool::ToolStatus status = output.Commit();
      EXPECT_FALSE(status.IsOK());
      EXPECT_EQ(status.Message(), path + ": write error: No space left on device");
      EXPECT_FALSE(output.Write("y", 1));
      EXPECT_EQ(output.Claim(1), nullptr);
    }
  }
}

// Direct writes leave the page cache alone, but for the last partial block, which Commit writes
// buffered; buffered writes of the same bytes fill it. 8 MiB + 3 bytes in pieces of 100 bytes
// and of 3 MiB + 1.
TEST(OutputFile, DirectWritesBypassThePageCache) {
  TempDir dir;
  if (!QZTestPageCache::TakesDirectIO(dir.Path())) GTEST_SKIP() << "no direct I/O here";
  std::string bytes((std::size_t{8} << 20) + 3, '\0');
  std::mt19937 rng(3);
  for (char& c : bytes) c = static_cast<char>(rng());
  for (const Direct direct : {Direct::kAuto, Direct::kOff}) {
    for (const std::size_t piece : {std::size_t{100}, (std::size_t{3} << 20) + 1}) {
      SCOPED_TRACE(testing::Message()
                   << "direct " << static_cast<int>(direct) << ", pieces of " << piece);
      const std::string path = dir.File("out");
      QZSortTool::OutputFile output;
      ASSERT_TRUE(output.Open(path, {}, direct).IsOK());
      EXPECT_EQ(output.WritesDirectly(), direct == Direct::kAuto);
      for (std::size_t done = 0; done < bytes.size(); done += piece) {
        ASSERT_TRUE(output.Write(bytes.data() + done, std::min(piece, bytes.size() - done)));
      }
      ASSERT_TRUE(output.Commit().IsOK());
      const long resident = QZTestPageCache::ResidentPages(path);
      ASSERT_GE(resident, 0);
      if (direct == Direct::kAuto) {
        EXPECT_LE(resident, 1);
      } else {
        EXPECT_GT(resident, 1000);  // pages just written stay cached until written back
      }
      EXPECT_TRUE(ReadFile(path) == bytes);
    }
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
