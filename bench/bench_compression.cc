// Throughput of the tool's compressed input and output on 300 MB of CSV: the lines of the
// benchmark records (bench/BenchRecords.h, as bench/compare writes them; full-precision
// values) and, as a more compressible peer, the same records with values cut to two decimals.
// Decompression reads from memory through the Decompressor's source callback, as the tool
// reads a file in the page cache; the plain pass-through (no compression) is the peer of each
// run. Bytes per second count the uncompressed CSV; "ratio" is uncompressed / compressed.
//
//   build/bench/qz_bench_compression --benchmark_filter=Decompress
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "BenchRecords.h"
#include "input/Decompressor.h"
#include "output/Compressor.h"

namespace {

using QZSortTool::Compression;
using QZSortTool::Compressor;
using QZSortTool::Decompressor;

constexpr std::size_t kCsvBytes = std::size_t{300} * 1000 * 1000;

//! 300 MB of CSV lines; `decimals` < 0 writes the shortest round-trip form, else that many
//! decimals.
std::string MakeCsv(int decimals) {
  std::string csv;
  csv.reserve(kCsvBytes + 1024);
  double record[qzbench::kWidth];
  char line[qzbench::kWidth * 33 + 1];
  const std::uint64_t total = kCsvBytes / 64;
  for (std::uint64_t i = 0; csv.size() < kCsvBytes; ++i) {
    qzbench::FillRecords(record, i, 1, total, 42, qzbench::KeyOrder::kRandom);
    char* p = line;
    for (int c = 0; c < qzbench::kWidth; ++c) {
      if (c != 0) *p++ = ',';
      p = decimals < 0
              ? std::to_chars(p, p + 32, record[c]).ptr
              : std::to_chars(p, p + 32, record[c], std::chars_format::fixed, decimals).ptr;
    }
    *p++ = '\n';
    csv.append(line, static_cast<std::size_t>(p - line));
  }
  csv.resize(kCsvBytes);
  return csv;
}

//! The CSV of data set 0 (full precision) or 1 (two decimals), made once.
const std::string& Csv(int dataSet) {
  static std::map<int, std::string> made;
  auto found = made.find(dataSet);
  if (found == made.end()) found = made.emplace(dataSet, MakeCsv(dataSet == 0 ? -1 : 2)).first;
  return found->second;
}

std::string Compress(Compression compression, const std::string& data, int level, int threads) {
  std::string out;
  out.reserve(data.size() / 2);
  Compressor compressor(compression,
                        [&out](const char* bytes, std::size_t n) {
                          out.append(bytes, n);
                          return true;
                        },
                        {level, threads});
  constexpr std::size_t kPiece = std::size_t{1} << 20;  // the tool's output buffer
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    compressor.Write(data.data() + at, std::min(kPiece, data.size() - at));
  }
  compressor.Finish();
  return out;
}

//! The compressed data set, made once per format and level.
const std::string& Compressed(Compression compression, int dataSet, int level) {
  static std::map<std::tuple<Compression, int, int>, std::string> made;
  const auto key = std::make_tuple(compression, dataSet, level);
  auto found = made.find(key);
  if (found == made.end()) {
    found = made.emplace(key, Compress(compression, Csv(dataSet), level, 0)).first;
  }
  return found->second;
}

//! Args: compression (0 none, 1 gzip, 2 zstd), data set, level.
void BM_Decompress(benchmark::State& state) {
  const auto compression = static_cast<Compression>(state.range(0));
  const int dataSet = static_cast<int>(state.range(1));
  const std::string& plain = Csv(dataSet);
  const std::string& stream =
      compression == Compression::kNone ? plain : Compressed(compression, dataSet, state.range(2));
  std::vector<char> buffer(std::size_t{1} << 20);  // the tool's input buffer
  for (auto _ : state) {
    std::size_t position = 0;
    Decompressor decompressor(compression, [&](char* into, std::size_t n) {
      const std::size_t k = std::min(n, stream.size() - position);
      std::memcpy(into, stream.data() + position, k);
      position += k;
      return k;
    });
    std::size_t total = 0;
    while (const std::size_t got = decompressor.Read(buffer.data(), buffer.size())) total += got;
    if (!decompressor.IsOK() || total != plain.size()) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
  state.counters["ratio"] = static_cast<double>(plain.size()) / stream.size();
}

//! Args: compression, data set, level, zstd worker threads.
void BM_Compress(benchmark::State& state) {
  const auto compression = static_cast<Compression>(state.range(0));
  const int dataSet = static_cast<int>(state.range(1));
  const std::string& plain = Csv(dataSet);
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = Compress(compression, plain, static_cast<int>(state.range(2)),
                          static_cast<int>(state.range(3)))
                     .size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
  state.counters["ratio"] = static_cast<double>(plain.size()) / compressed;
}

void DecompressArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"format", "data", "level"});
  for (int dataSet : {0, 1}) {
    b->Args({0, dataSet, 0});
    for (int level : {1, 6}) b->Args({1, dataSet, level});
    for (int level : {1, 3}) b->Args({2, dataSet, level});
  }
}

void CompressArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"format", "data", "level", "threads"});
  for (int dataSet : {0, 1}) {
    for (int level : {1, 2, 3, 4, 6}) b->Args({1, dataSet, level, 0});
    for (int level : {1, 2, 3}) b->Args({2, dataSet, level, 0});
    for (int threads : {2, 4}) b->Args({2, dataSet, 1, threads});
    b->Args({2, dataSet, 3, 4});
  }
}

BENCHMARK(BM_Decompress)->Apply(DecompressArgs)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Compress)
    ->Apply(CompressArgs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
