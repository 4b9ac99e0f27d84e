// Allocation failures. The allocations that the sort makes without exceptions (a chunk's
// key-row array, its in-memory file object and the file's memory chunks, a part, the readers'
// buffers) are made to fail one at a time, or from one on, through the test hook of
// framework/NoThrowAlloc.h: each such sort must report an error (3; 7 when a memory chunk of
// the in-memory file is refused, since the codec sees a refused write; 303 from a worker of
// several), leave no storage alive and leak nothing (the sanitizer build checks leaks). A key
// row array too large for the address space is refused by the real allocator and gives 3 too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FaultInjectingStorage.h"
#include "ReliabilityHarness.h"
#include "framework/NoThrowAlloc.h"

namespace qztest {
namespace {

using QZMath_931::kStatusEndOfRun;
using QZMath_931::kStatusNoResource;
using QZMath_931::kStatusWorkerFailed;
using QZMath_931::kStatusWriteFailed;
using QZMath_931::NoThrowAllocationCount;
using QZMath_931::SetNoThrowAllocationFault;

//! Turns the allocation fault off when a test ends, however it ends.
struct AllocationFaultOff {
  ~AllocationFaultOff() { SetNoThrowAllocationFault(0); }
};

const std::vector<SortShape>& AllocationShapes() {
  static const std::vector<SortShape> shapes = {
      {"Merge1Thread", 5, {{3, 1}, {0, -1}}, 320, Values::kMixed, 2000, 1},
      {"Merge3Threads", 5, {{3, 1}, {0, -1}}, 320, Values::kMixed, 6000, 3},
      {"KeysOnly1Thread", 2, {{1, 1}, {0, -1}}, 300, Values::kSmallInts, 1500, 1},
      {"Direct1Thread", 5, {{3, 1}, {0, -1}}, 300, Values::kMixed, 1 << 20, 1},
      {"Direct4Threads", 4, {{1, -1}}, 300, Values::kNasty, 1 << 22, 4},
      // Records of 20000 values need more than one memory chunk of the in-memory file.
      {"WideRecords2Threads", 20000, {{7, 1}}, 12, Values::kFull, 800000, 2},
  };
  return shapes;
}

class AllocationFaultSweep : public ::testing::TestWithParam<std::tuple<SortShape, bool>> {};

TEST_P(AllocationFaultSweep, EveryRefusedAllocationIsAnError) {
  const auto& [shape, sticky] = GetParam();
  AllocationFaultOff off;
  const std::vector<double> values =
      MakeValues(shape.records, shape.width, shape.kind, 5 + shape.records);
  const std::vector<double> expected = ReferenceSort(values, shape.width, shape.keys);

  QZCommon_931::QZMemoryStorageFactory countingFactory;
  const long before = NoThrowAllocationCount();
  const SortOutcome clean = RunSort(shape, values, expected, countingFactory);
  const long allocations = NoThrowAllocationCount() - before;
  ASSERT_FALSE(clean.status.IsError()) << clean.status.GetCode();
  ASSERT_TRUE(clean.passExact[0]);
  ASSERT_GT(allocations, 2);

  Tally tally;
  for (long n = 1; n <= allocations + 1; ++n) {
    QZCommon_931::QZMemoryStorageFactory factory;
    const long start = NoThrowAllocationCount();
    SetNoThrowAllocationFault(n, sticky);
    const SortOutcome outcome = RunSort(shape, values, expected, factory);
    SetNoThrowAllocationFault(0);
    const bool hit = NoThrowAllocationCount() - start >= n;
    const std::string context = "allocation " + std::to_string(n) + (sticky ? " on" : "");
    Judge(outcome, clean.status, context, tally);
    if (hit) {
      ASSERT_TRUE(outcome.status.IsError()) << context << ": a refused allocation went unnoticed";
      const long code = outcome.status.GetCode();
      if (shape.threads == 1) {
        EXPECT_TRUE(code == kStatusNoResource || code == kStatusWriteFailed) << context << code;
      } else {
        // Only a part refused before the workers start is 3; a worker's failure is 303. The
        // merge runs on the caller's thread and reports its own status.
        EXPECT_TRUE(code == kStatusNoResource || code == kStatusWorkerFailed ||
                    code == kStatusWriteFailed)
            << context << " " << code;
      }
    }
  }
  EXPECT_EQ(tally.wrong, 0);
  std::cout << "[allocation sweep] " << shape.name << (sticky ? " sticky" : " once")
            << ": allocations " << allocations << ", tried " << tally.tried << ", sort errors "
            << tally.sortErrors << ", exact " << tally.exact << ", wrong " << tally.wrong << "\n";
}

std::string AllocationName(const ::testing::TestParamInfo<AllocationFaultSweep::ParamType>& info) {
  return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_Sticky" : "_Once");
}

INSTANTIATE_TEST_SUITE_P(Sweep, AllocationFaultSweep,
                         ::testing::Combine(::testing::ValuesIn(AllocationShapes()),
                                            ::testing::Bool()),
                         AllocationName);

// The key rows of a chunk are sized from the memory target: with the largest target and wide
// all-key rows they would take more than the address space, so the real allocator refuses
// them (the sanitizer builds are told to return null rather than abort, see
// SanitizerOptions.cc). Nothing is merged and no storage stays.
TEST(AllocationFault, KeyRowsBeyondTheAddressSpaceAreStatus3) {
  constexpr std::uint32_t kWidth = 70000;
  std::vector<SortKey> keys;
  for (std::uint32_t c = 0; c < kWidth; ++c) keys.push_back({c, 1});
  const std::vector<double> values = MakeValues(3, kWidth, Values::kSmallInts, 3);
  for (int threads : {1, 2}) {
    QZCommon_931::QZMemoryStorageFactory factory;
    const SortResult result =
        SortWithPublicApi(values, kWidth, keys, threads, factory, ~std::uint64_t{0});
    ASSERT_TRUE(result.status.IsError());
    EXPECT_EQ(result.status.GetCode(), threads == 1 ? kStatusNoResource : kStatusWorkerFailed);
    EXPECT_TRUE(result.stats.merges.empty());
    EXPECT_EQ(factory.Counts().live, 0u);
  }
}

}  // namespace
}  // namespace qztest
