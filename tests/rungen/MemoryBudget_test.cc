// The memory budget of run generation, measured with a counting allocator: the key rows and
// payload files of all workers together stay within the memory target, give or take one memory
// chunk of the in-memory file and one record per worker.
//
// The large buffers are the allocations the sort makes without exceptions, all of them array
// allocations, so this binary replaces the array forms of operator new and delete with ones
// that count the bytes of the nothrow form while a measurement runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "SortHarness.h"

namespace {

std::atomic<bool> counting{false};
std::mutex registryMutex;
std::unordered_map<void*, std::size_t>* registry = nullptr;  // live counted blocks
std::size_t liveBytes = 0;
std::size_t peakBytes = 0;

void* Allocate(std::size_t n) {
  return std::malloc(n == 0 ? 1 : n);
}

void Release(void* p) {
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(registryMutex);
    if (registry != nullptr) {
      auto it = registry->find(p);
      if (it != registry->end()) {
        liveBytes -= it->second;
        registry->erase(it);
      }
    }
  }
  std::free(p);
}

void StartCounting() {
  std::lock_guard<std::mutex> guard(registryMutex);
  if (registry == nullptr) registry = new std::unordered_map<void*, std::size_t>;
  registry->clear();
  liveBytes = 0;
  peakBytes = 0;
  counting = true;
}

std::size_t StopCounting() {
  counting = false;
  std::lock_guard<std::mutex> guard(registryMutex);
  return peakBytes;
}

}  // namespace

void* operator new[](std::size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  void* p = Allocate(n);
  if (p != nullptr && counting) {
    std::lock_guard<std::mutex> guard(registryMutex);
    (*registry)[p] = n;
    liveBytes += n;
    if (liveBytes > peakBytes) peakBytes = liveBytes;
  }
  return p;
}

void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p);
}

namespace qztest {
namespace {

TEST(MemoryBudget, WorkersStayWithinTheTarget) {
  constexpr std::uint32_t kWidth = 10;
  const std::vector<double> values = MakeValues(300000, kWidth, Values::kMixed, 1);
  const std::vector<SortKey> keys = {{2, 1}, {7, -1}};
  constexpr std::uint64_t kTarget = 8u << 20;
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    QZCommon_931::QZMemoryStorageFactory factory;
    StartCounting();
    const SortResult result = SortWithProblem(values, kWidth, keys, kTarget, threads, factory);
    const std::size_t peak = StopCounting();
    ASSERT_FALSE(result.status.IsError());
    ASSERT_GE(result.stats.chunks.size(), 3u);  // the budget was really the limit
    EXPECT_TRUE(BitEqual(result.output, ReferenceSort(values, kWidth, keys)));
    const std::size_t slack = static_cast<std::size_t>(threads) * (0xFFFC0 + 8 * kWidth);
    EXPECT_LE(peak, kTarget + slack);
    EXPECT_GE(peak, kTarget / 2);
  }
}

//! Records whose compact size changes from stretch to stretch: small integers (about 11 bytes
//! a record), nasty values, full doubles (about 81 bytes), mixed ones, and small integers again.
std::vector<double> ChangingValues(std::uint32_t width, std::uint64_t stretch) {
  std::vector<double> values;
  std::uint64_t seed = 40;
  for (Values kind :
       {Values::kSmallInts, Values::kNasty, Values::kFull, Values::kMixed, Values::kSmallInts}) {
    const std::vector<double> part = MakeValues(stretch, width, kind, ++seed);
    values.insert(values.end(), part.begin(), part.end());
  }
  return values;
}

// A worker reuses its key rows and payload memory from chunk to chunk; as the records compress
// better and worse, the chunks change size, and the memory kept must never add up beyond the
// target (within the slack above and a sixteenth of the key rows).
TEST(MemoryBudget, ReusedChunkMemoryStaysWithinTheTargetAsCompressionChanges) {
  constexpr std::uint32_t kWidth = 10;
  const std::vector<double> values = ChangingValues(kWidth, 60000);
  const std::vector<SortKey> keys = {{2, 1}, {7, -1}};
  constexpr std::uint64_t kTarget = 3u << 20;
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    QZCommon_931::QZMemoryStorageFactory factory;
    StartCounting();
    const SortResult result = SortWithProblem(values, kWidth, keys, kTarget, threads, factory);
    const std::size_t peak = StopCounting();
    ASSERT_FALSE(result.status.IsError());
    ASSERT_GE(result.stats.chunks.size(), 6u);
    EXPECT_TRUE(BitEqual(result.output, ReferenceSort(values, kWidth, keys)));
    const std::size_t slack =
        static_cast<std::size_t>(threads) * (0xFFFC0 + 8 * kWidth) + kTarget / 16;
    EXPECT_LE(peak, kTarget + slack);
  }
}

// A group merged in key ranges buffers each range's output; rows that compare equal within a
// run cannot be cut apart, so with equal keys a range holds whole runs, far more than the
// ranges' share of the target. Such ranges are merged in pieces of the share instead, and the
// whole sort stays within the target as with distinct keys.
TEST(MemoryBudget, RangesOfEqualKeysStayWithinTheTarget) {
  constexpr std::uint32_t kWidth = 10;
  std::vector<double> values = MakeValues(300000, kWidth, Values::kMixed, 3);
  for (std::size_t r = 0; r < values.size() / kWidth; ++r) {
    values[r * kWidth + 2] = 7;
    values[r * kWidth + 7] = -1.5;
  }
  const std::vector<SortKey> keys = {{2, 1}, {7, -1}};
  constexpr std::uint64_t kTarget = 8u << 20;
  for (std::uint32_t fanIn : {2u, 64u}) {
    SCOPED_TRACE(fanIn);
    QZCommon_931::QZMemoryStorageFactory factory;
    StartCounting();
    const SortResult result =
        SortWithProblem(values, kWidth, keys, kTarget, 3, factory, fanIn,
                        [](QZMath_931::MainProcess& problem) { problem.minimumSplitRows = 0; });
    const std::size_t peak = StopCounting();
    ASSERT_FALSE(result.status.IsError());
    EXPECT_GT(result.groupsMergedInRanges, 0u);
    EXPECT_TRUE(BitEqual(result.output, ReferenceSort(values, kWidth, keys)));
    const std::size_t slack = 3 * (0xFFFC0 + 8 * kWidth);
    EXPECT_LE(peak, kTarget + slack);
  }
}

}  // namespace
}  // namespace qztest
