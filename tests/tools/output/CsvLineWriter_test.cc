// The line writer against the obvious copy: lines of a source file written in a given order
// are the source's bytes of each line in that order, through batches of every kind: many
// batches and reader threads, dense and sparse windows, a line longer than a read span, and
// the last line without a line break, which gets the source's.
#include "output/CsvLineWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "ToolTestUtil.h"

namespace QZSortToolTest {
namespace {

struct SourceLine {
  std::uint64_t offset;
  std::uint64_t length;
};

TEST(CsvLineWriter, LinesComeOutInTheOrderGivenByteForByte) {
  std::mt19937_64 rng(17);
  std::string source;
  std::vector<SourceLine> lines;
  for (int i = 0; i < 1000000; ++i) {
    const std::size_t start = source.size();
    if (i == 4321) {
      source += std::string(5 << 20, 'L');  // longer than one read span
    } else {
      source += std::to_string(rng() % 100000) + ",\"t\"" + std::string(rng() % 20, 'x');
    }
    source += i % 3 == 0 ? "\r\n" : "\n";
    lines.push_back({start, source.size() - start});
  }
  source += "last,without,break";
  lines.push_back({source.size() - 18, 18});

  TempDir dir;
  WriteFile(dir.File("source"), source);
  const int fd = open(dir.File("source").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::size_t every;          // every n-th line is written (sparse windows for large n)
    std::uint64_t memoryBytes;  // batches of half of it
  } cases[] = {
      {"AllLinesManyBatchesAndThreads", 1, 64 << 20},
      {"AllLinesOneBatch", 1, std::uint64_t{4} << 30},
      {"SparseLines", 1999, 8 << 20},
      {"SomeLinesDenseWindowsSmallBatches", 97, 8 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < lines.size(); i += c.every) order.push_back(i);
    order.push_back(lines.size() - 1);
    order.push_back(4321);
    std::shuffle(order.begin(), order.end(), rng);
    order.erase(std::unique(order.begin(), order.end()), order.end());

    QZSortTool::OutputFile output;
    ASSERT_TRUE(output.Open(dir.File("out")).IsOK());
    QZSortTool::CsvLineWriter writer(&output, fd, "source", "head\r\n", "\r\n", lines.back().offset,
                                     3, c.memoryBytes, 4);
    ASSERT_TRUE(writer.Begin().IsOK());
    std::string expected = "head\r\n";
    for (std::size_t i : order) {
      const double record[3] = {0.5, static_cast<double>(lines[i].offset),
                                static_cast<double>(lines[i].length)};
      ASSERT_TRUE(writer.Write(record));
      expected.append(source, lines[i].offset, lines[i].length);
      if (i + 1 == lines.size()) expected += "\r\n";
    }
    ASSERT_TRUE(writer.Finish().IsOK());
    ASSERT_TRUE(output.Commit().IsOK());
    EXPECT_TRUE(ReadFile(dir.File("out")) == expected);
  }
  close(fd);
}

TEST(CsvLineWriter, ShortSourceIsAReadErrorNamingIt) {
  TempDir dir;
  WriteFile(dir.File("source"), "1\n2\n");
  const int fd = open(dir.File("source").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  QZSortTool::OutputFile output;
  ASSERT_TRUE(output.Open(dir.File("out")).IsOK());
  QZSortTool::CsvLineWriter writer(&output, fd, "the source", "", "\n", std::nullopt, 3, 64 << 20,
                                   2);
  const double record[3] = {0, 2, 10};  // runs past the end of the source
  writer.Write(record);
  QZSortTool::ToolStatus status = writer.Finish();
  EXPECT_EQ(status.Message(), "the source: read error: Input/output error");
  output.Discard();
  close(fd);
}

}  // namespace
}  // namespace QZSortToolTest
