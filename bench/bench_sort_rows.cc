// Throughput of SortRows, the chunk sort of key rows, in rows per second.
//
// Each case sorts 1 M rows of random keys, with many ties (each key takes one of 100 values) or
// full-precision values; the tie words grow with the input order, as they do in a chunk.
// Arguments: the key count; whether the directions are all ascending (1) or alternate ascending
// and descending (0); whether the keys are full-precision values (1), codes (0), or a code of 21
// values followed by full-precision keys (2, the records of bench/compare); and whether
// SortRows (1) or the quicksort alone, SortRowsByComparison (0), sorts.
// After the timed loop the last result is checked: every row still there, in strict RowCompare
// order.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "rungen/RowCompare.h"
#include "rungen/SortRows.h"

namespace QZMath_931 {
namespace {

constexpr std::int32_t kRows = 1 << 20;

void BM_SortRows(benchmark::State& state) {
  const std::size_t keyCount = static_cast<std::size_t>(state.range(0));
  const bool ascending = state.range(1) != 0;
  const std::int64_t values = state.range(2);
  const auto sort = state.range(3) != 0 ? SortRows : SortRowsByComparison;
  std::vector<SortKey> keys;
  for (std::size_t k = 0; k < keyCount; ++k) {
    keys.push_back(SortKey{static_cast<std::uint32_t>(k), ascending || k % 2 == 0 ? 1 : -1});
  }
  const std::size_t width = keyCount + 1;
  std::vector<double> input(kRows * width);
  std::mt19937_64 rng(7);
  for (std::int32_t i = 0; i < kRows; ++i) {
    for (std::size_t k = 0; k < keyCount; ++k) {
      const bool code = values == 0 || (values == 2 && k == 0);
      input[i * width + k] = !code ? std::ldexp(static_cast<double>(rng() >> 11), -53) - 0.5
                                   : static_cast<double>(rng() % (values == 2 ? 21 : 100));
    }
    // With no keys the tie words alone order the rows: shuffle them, or there is nothing to do.
    const std::uint64_t tie = keyCount == 0 ? rng() : static_cast<std::uint64_t>(i);
    std::memcpy(&input[i * width + keyCount], &tie, sizeof tie);
  }
  std::vector<double> rows(input.size());
  for (auto _ : state) {
    state.PauseTiming();
    rows = input;
    state.ResumeTiming();
    sort(rows.data(), kRows, width, keys);
    benchmark::DoNotOptimize(rows.data());
    benchmark::ClobberMemory();
  }
  // The last sort must be a permutation of the input (same tie words) in strict RowCompare
  // order: the tie words are distinct, so no two rows compare equal.
  std::uint64_t inputTies = 0, outputTies = 0;
  for (std::int32_t i = 0; i < kRows; ++i) {
    inputTies += RowTieWord(&input[i * width], keyCount);
    outputTies += RowTieWord(&rows[i * width], keyCount);
    if (i > 0 && RowCompare(keys, &rows[(i - 1) * width], &rows[i * width]) >= 0) {
      state.SkipWithError("rows out of order");
      break;
    }
  }
  if (inputTies != outputTies) state.SkipWithError("rows lost or duplicated");
  state.SetItemsProcessed(state.iterations() * kRows);
}

void SortRowsCases(benchmark::internal::Benchmark* b) {
  for (std::int64_t method : {0, 1}) {
    for (std::int64_t keys : {0, 1, 2, 3, 4, 6}) b->Args({keys, 1, 0, method});
    b->Args({2, 0, 0, method});
    b->Args({4, 0, 0, method});
    b->Args({1, 1, 1, method});
    b->Args({2, 0, 1, method});
    b->Args({2, 0, 2, method});
  }
}

BENCHMARK(BM_SortRows)
    ->ArgNames({"keys", "ascending", "full", "radix"})
    ->Apply(SortRowsCases)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace QZMath_931

BENCHMARK_MAIN();
