// Whole sorts merged at fan-ins above 2: the output must be the fan-in-2 output and the
// std::stable_sort output bit for bit, with the groups, runs per group and run sizes that the
// queue rule gives (up to F runs from the front, the result at the back).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "SortHarness.h"

namespace qztest {
namespace {

using QZMath_931::kStatusEndOfRun;

std::vector<SortCase> FanInCases() {
  std::vector<SortCase> cases;
  // A chunk holds exactly memoryTarget / threads / 16 rows of width 1 without payload.
  for (std::uint64_t runs : {1, 2, 3, 4, 5, 17, 450}) {
    for (int threads : {1, 4}) {
      cases.push_back({"runs" + std::to_string(runs) + "threads" + std::to_string(threads),
                       1,
                       {{0, 1}},
                       100 * runs,
                       Values::kSmallInts,
                       1600 * static_cast<std::uint64_t>(threads),
                       threads,
                       true});
    }
  }
  cases.push_back({"NastyValues", 7, {{0, 1}, {5, -1}}, 1500, Values::kNasty, 8192, 2, false});
  cases.push_back({"FullDoubles", 10, {{2, 1}, {7, -1}}, 2000, Values::kFull, 16384, 15, false});
  cases.push_back({"Width20", 20, {{19, -1}, {0, 1}}, 1500, Values::kMixed, 16384, 1, false});
  cases.push_back(
      {"MixedDirections", 8, {{3, 1}, {6, -1}, {0, 1}}, 1200, Values::kSmallInts, 8192, 8, false});
  cases.push_back({"NoKeys", 6, {}, 700, Values::kSmallInts, 4096, 3, false});
  cases.push_back({"WideRecord", 3000, {{2999, 1}, {5, -1}}, 60, Values::kMixed, 200000, 3, false});
  return cases;
}

//! One merge group as the queue rule makes it: the runs it takes and the bytes it writes
//! (0 for the final group).
struct ExpectedGroup {
  std::uint32_t runs;
  std::uint64_t outputBytes;
};

//! The groups of a merge at fan-in `fanIn` of runs whose sizes are `runBytes`, front to back.
//! An intermediate run holds its input runs' rows with their bytes unchanged, so its size is
//! the sum of theirs.
std::vector<ExpectedGroup> ExpectedGroups(std::deque<std::uint64_t> runBytes, std::uint32_t fanIn) {
  std::vector<ExpectedGroup> groups;
  while (!runBytes.empty()) {
    ExpectedGroup g{0, 0};
    while (!runBytes.empty() && g.runs < fanIn) {
      g.outputBytes += runBytes.front();
      runBytes.pop_front();
      ++g.runs;
    }
    if (runBytes.empty()) {
      g.outputBytes = 0;
    } else {
      runBytes.push_back(g.outputBytes);
    }
    groups.push_back(g);
  }
  return groups;
}

//! The run sizes of an exact-runs case, front to back: the queue holds the runs in descending
//! chunk order. A row is one block of the key code and the stored tie word: 3 bytes when the
//! chunk number is 99 to 352 (the stored tie word takes a code byte), else 10.
std::deque<std::uint64_t> ExactRunBytes(std::uint64_t runs) {
  std::deque<std::uint64_t> bytes;
  for (std::uint64_t c = runs; c-- > 0;) bytes.push_back(100 * (c >= 99 && c <= 352 ? 3 : 10));
  return bytes;
}

class MergeFanInTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(MergeFanInTest, EveryFanInGivesTheFanIn2OutputAndItsGroups) {
  const SortCase& c = GetParam();
  const std::vector<double> values = MakeValues(c.records, c.width, c.kind, c.records + 3);
  const std::vector<double> expected = ReferenceSort(values, c.width, c.keys);
  QZCommon_931::QZMemoryStorageFactory baseFactory;
  const SortResult base =
      SortWithProblem(values, c.width, c.keys, c.memoryTarget, c.threads, baseFactory);
  ASSERT_EQ(base.status.GetCode(), kStatusEndOfRun);
  ASSERT_TRUE(BitEqual(base.output, expected));
  const std::uint64_t runs = base.stats.chunks.size();
  if (c.exactRuns) {
    ASSERT_EQ(runs, c.records / 100);
  }

  for (std::uint32_t fanIn : {2u, 3u, 4u, 16u, static_cast<std::uint32_t>(UINT_MAX)}) {
    SCOPED_TRACE("fan-in " + std::to_string(fanIn));
    QZCommon_931::QZMemoryStorageFactory factory;
    const SortResult result =
        SortWithProblem(values, c.width, c.keys, c.memoryTarget, c.threads, factory, fanIn);
    ASSERT_EQ(result.status.GetCode(), kStatusEndOfRun);
    EXPECT_TRUE(result.status.IsWarning());
    EXPECT_EQ(result.finalState, 1);
    EXPECT_TRUE(BitEqual(result.output, base.output));
    EXPECT_TRUE(BitEqual(result.output, expected));
    EXPECT_EQ(result.stats.chunks.size(), runs);
    EXPECT_EQ(result.stats.runBytes, base.stats.runBytes);
    EXPECT_EQ(factory.Counts().live, 0u);

    const std::vector<QZFileSort::MergeStats>& merges = result.stats.merges;
    ASSERT_EQ(merges.size(), MergeGroupCount(runs, fanIn));
    // The sizes of the initial runs are known only in the exact-runs cases; elsewhere the
    // groups' run counts still follow from the queue rule alone.
    const std::vector<ExpectedGroup> groups = ExpectedGroups(
        c.exactRuns ? ExactRunBytes(runs) : std::deque<std::uint64_t>(runs, 0), fanIn);
    ASSERT_EQ(groups.size(), merges.size());
    for (std::size_t i = 0; i < merges.size(); ++i) {
      EXPECT_EQ(merges[i].runsMerged, groups[i].runs) << i;
      EXPECT_GE(merges[i].runsMerged, 1u);
      EXPECT_LE(merges[i].runsMerged, fanIn);
      if (c.exactRuns || i + 1 == merges.size()) {
        EXPECT_EQ(merges[i].outputBytes, groups[i].outputBytes) << i;
      } else {
        EXPECT_GT(merges[i].outputBytes, 0u) << i;
        EXPECT_LE(merges[i].outputBytes, result.stats.runBytes) << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeFanInTest, ::testing::ValuesIn(FanInCases()),
                         [](const auto& info) { return info.param.name; });

// With NaN keys the merge order of the rows that compare neither way depends on the groups;
// the output is still every input record, and the same one for the same settings.
TEST(MergeFanIn, NaNKeysGiveTheSamePermutationEveryTime) {
  std::vector<double> values = MakeValues(3000, 4, Values::kSmallInts, 5);
  std::mt19937_64 rng(3);
  for (std::size_t i = 0; i < values.size(); i += 3) {
    if (rng() % 3 == 0) values[i] = std::numeric_limits<double>::quiet_NaN();
  }
  for (int threads : {1, 4}) {
    for (std::uint32_t fanIn : {3u, 16u, static_cast<std::uint32_t>(UINT_MAX)}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << ", fan-in " << fanIn);
      QZCommon_931::QZMemoryStorageFactory factory;
      const SortResult first =
          SortWithProblem(values, 4, {{0, 1}, {1, -1}}, 2048, threads, factory, fanIn);
      const SortResult second =
          SortWithProblem(values, 4, {{0, 1}, {1, -1}}, 2048, threads, factory, fanIn);
      ASSERT_EQ(first.status.GetCode(), kStatusEndOfRun);
      ASSERT_GT(first.stats.chunks.size(), 3u);
      EXPECT_EQ(RecordMultiset(first.output, 4), RecordMultiset(values, 4));
      EXPECT_TRUE(BitEqual(first.output, second.output));
    }
  }
}

}  // namespace
}  // namespace qztest
