// The tool's default thread rule on the sizes it was tuned on and at its edges.
#include "command/ThreadChoice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace QZSortTool {
namespace {

TEST(ThreadChoice, DefaultRule) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kM = 1000000;
  struct Case {
    std::optional<std::uint64_t> records;
    unsigned width;
    std::uint64_t memory;
    unsigned cores;
    int threads;
  } cases[] = {
      {std::nullopt, 10, 512 * kMiB, 15, 1},  // a pipe: size unknown
      {kM, 10, 512 * kMiB, 15, 1},            // fits the first chunk of one thread
      {2100 * 1000, 10, 512 * kMiB, 15, 15},  // just past the first chunk: every core
      {4 * kM, 10, 512 * kMiB, 15, 15},
      {40 * kM, 10, 512 * kMiB, 4, 4},  // no more than the cores
      {40 * kM, 10, 512 * kMiB, 1, 1},
      {40 * kM, 10, 512 * kMiB, 64, 16},  // the cap
      {20 * kM, 10, 8192 * kMiB, 15, 1},  // fits again under a large budget
      {400 * kM, 10, 8192 * kMiB, 15, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.records ? *c.records : 0) << " records, " << c.cores << " cores");
    EXPECT_EQ(ChooseThreadCount(c.records, c.width, c.memory, c.cores), c.threads);
  }
}

}  // namespace
}  // namespace QZSortTool
