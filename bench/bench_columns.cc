// Throughput of GatherColumns and ScatterColumns, the block copies that split a record into its
// key row and packed payload and put it back together, in records per second.
//
// Each iteration handles kRecords records of width 10. Argument: the layout
//   0  keys column 2 ascending, column 7 descending (the benchmark records' keys: two key
//      segments and three payload segments);
//   1  keys columns 0 and 1 (two key segments, one payload segment of 8 columns);
//   2  keys columns 0, 2, 4, 6, 8 (five key segments, five payload segments of one column).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "BenchRecords.h"
#include "facade/ColumnLayout.h"

namespace QZMath_931 {
namespace {

constexpr std::uint64_t kRecords = 1 << 16;

ColumnLayout LayoutOf(const benchmark::State& state) {
  std::vector<SortKey> keys;
  switch (state.range(0)) {
    case 0:
      keys = {{qzbench::kKeyColumnA, 1}, {qzbench::kKeyColumnB, -1}};
      break;
    case 1:
      keys = {{0, 1}, {1, 1}};
      break;
    default:
      for (std::uint32_t c = 0; c < qzbench::kWidth; c += 2) keys.push_back({c, 1});
  }
  return ColumnLayout(keys, qzbench::kWidth);
}

void SetFigures(benchmark::State& state, const ColumnLayout& layout) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kRecords * sizeof(qzbench::Record)));
  state.counters["segments"] =
      static_cast<double>(layout.keySegments.size() + layout.payloadSegments.size());
}

//! A record taken apart: its key row (with room for the tie word) and its packed payload.
void BM_Gather(benchmark::State& state) {
  const ColumnLayout layout = LayoutOf(state);
  std::vector<double> records(kRecords * qzbench::kWidth);
  qzbench::FillRecords(records.data(), 0, kRecords, kRecords, 3, qzbench::KeyOrder::kRandom);
  const std::uint32_t rowWidth = layout.keyCount + 1;
  std::vector<double> rows(kRecords * rowWidth);
  std::vector<double> payloads(kRecords * layout.payloadCount);
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      const double* record = records.data() + i * qzbench::kWidth;
      GatherColumns(record, rows.data() + i * rowWidth, layout.keySegments);
      GatherColumns(record, payloads.data() + i * layout.payloadCount, layout.payloadSegments);
    }
    benchmark::DoNotOptimize(rows.data());
    benchmark::DoNotOptimize(payloads.data());
    benchmark::ClobberMemory();
  }
  SetFigures(state, layout);
}

//! A record put back together from its key row and its packed payload.
void BM_Scatter(benchmark::State& state) {
  const ColumnLayout layout = LayoutOf(state);
  std::vector<double> records(kRecords * qzbench::kWidth);
  qzbench::FillRecords(records.data(), 0, kRecords, kRecords, 3, qzbench::KeyOrder::kRandom);
  const std::uint32_t rowWidth = layout.keyCount + 1;
  std::vector<double> rows(kRecords * rowWidth);
  std::vector<double> payloads(kRecords * layout.payloadCount);
  for (std::uint64_t i = 0; i < kRecords; ++i) {
    const double* record = records.data() + i * qzbench::kWidth;
    GatherColumns(record, rows.data() + i * rowWidth, layout.keySegments);
    GatherColumns(record, payloads.data() + i * layout.payloadCount, layout.payloadSegments);
  }
  std::vector<double> out(records.size());
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      double* record = out.data() + i * qzbench::kWidth;
      ScatterColumns(rows.data() + i * rowWidth, record, layout.keySegments);
      ScatterColumns(payloads.data() + i * layout.payloadCount, record, layout.payloadSegments);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != records) state.SkipWithError("round trip differs");
  SetFigures(state, layout);
}

BENCHMARK(BM_Gather)->ArgName("layout")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scatter)->ArgName("layout")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace QZMath_931

BENCHMARK_MAIN();
