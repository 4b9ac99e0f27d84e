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
      {4 * kM, 10, 512 * kMiB, 15, 2},        // 305 MiB: the least of two
      {10 * kM, 10, 512 * kMiB, 15, 3},       // 763 MiB: three half budgets
      {40 * kM, 10, 512 * kMiB, 15, 8},       // 3 GiB: the cap
      {40 * kM, 10, 512 * kMiB, 4, 4},        // no more than the cores
      {40 * kM, 10, 512 * kMiB, 1, 1},
      {20 * kM, 10, 8192 * kMiB, 15, 1},  // fits again under a large budget
      {400 * kM, 10, 8192 * kMiB, 15, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.records ? *c.records : 0) << " records, " << c.cores << " cores");
    EXPECT_EQ(ChooseThreadCount(c.records, c.width, c.memory, c.cores), c.threads);
  }
}

}  // namespace
}  // namespace QZSortTool
