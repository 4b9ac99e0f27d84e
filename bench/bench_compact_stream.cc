// Throughput of the compact value stream: EncodeCompactValues, DecodeCompactValues and
// CopyCompactBlocks, over a QZInMemoryFile and over a real temporary file (QZFileStorage), in
// values per second (and bytes of stream per second).
//
// Each iteration handles kCalls calls of one value mix:
//   small    `count` category codes 0..20 per call (one code byte each);
//   full     `count` full-precision doubles per call (raw, 8 bytes each);
//   payload  the payload of a benchmark record: 4 codes then 4 full values (count is 8);
//   keyrow   the key part of a run row: a code, a full value and a stored tie word (count 3).
// Arguments: the mix (0 small, 1 full, 2 payload, 3 keyrow) and the values per call.
//
// After the timed loop every case checks its stream: what was encoded decodes to the values bit
// for bit, what was decoded equals the values, and copied blocks equal their source bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchFileStore.h"
#include "BenchRecords.h"
#include "qzfilesort931r/QZFileStorage.h"
#include "storage/CompactValueStream.h"
#include "storage/QZInMemoryFile.h"

namespace QZMath_931 {
namespace {

constexpr std::int32_t kCalls = 1 << 17;

//! The values of kCalls calls of `count` values each, of the mix `mix`.
std::vector<double> MakeValues(int mix, std::int32_t count) {
  std::vector<double> values(static_cast<std::size_t>(kCalls) * count);
  for (std::int32_t call = 0; call < kCalls; ++call) {
    double* v = values.data() + static_cast<std::size_t>(call) * count;
    for (std::int32_t j = 0; j < count; ++j) {
      const std::uint64_t word = qzbench::Mix(static_cast<std::uint64_t>(call) * 977 + j);
      const double code = static_cast<double>(word % qzbench::kCategories);
      const double full = qzbench::FullValue(word);
      switch (mix) {
        case 0:
          v[j] = code;
          break;
        case 1:
          v[j] = full;
          break;
        case 2:
          v[j] = j < 4 ? code : full;
          break;
        default:
          v[j] = j == 0 ? code : j == 1 ? full : -99.0 + static_cast<double>(call % 3);
      }
    }
  }
  return values;
}

std::int32_t CountOf(const benchmark::State& state) {
  return static_cast<std::int32_t>(state.range(1));
}

const double* CallValues(const std::vector<double>& values, std::int32_t call, std::int32_t count) {
  return values.data() + static_cast<std::size_t>(call) * count;
}

void SetFigures(benchmark::State& state, std::uint64_t valuesPerIteration,
                std::uint64_t bytesPerIteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * valuesPerIteration));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerIteration));
  state.counters["streamB/value"] =
      static_cast<double>(bytesPerIteration) / static_cast<double>(valuesPerIteration);
}

//! Encodes every call of `values` at the store's position; false on an error.
template <class Store>
bool EncodeAll(Store& store, const std::vector<double>& values, std::int32_t count) {
  for (std::int32_t call = 0; call < kCalls; ++call) {
    if (EncodeCompactValues(store, CallValues(values, call, count), count).IsError()) {
      return false;
    }
  }
  return true;
}

//! Decodes kCalls calls from the store's position and compares them with `values` bit for bit.
template <class Store>
bool DecodesTo(Store& store, const std::vector<double>& values, std::int32_t count) {
  std::vector<double> decoded(values.size());
  for (std::int32_t call = 0; call < kCalls; ++call) {
    double* out = decoded.data() + static_cast<std::size_t>(call) * count;
    if (DecodeCompactValues(store, out, count).IsError()) return false;
  }
  return std::memcmp(decoded.data(), values.data(), values.size() * sizeof(double)) == 0;
}

//! The first `bytes` bytes of a store, read from offset 0.
std::vector<unsigned char> BytesOf(QZInMemoryFile& file, std::uint64_t bytes) {
  std::vector<unsigned char> out(bytes);
  file.Seek(0, 0);
  out.resize(file.Read(out.data(), bytes));
  return out;
}

std::vector<unsigned char> BytesOf(qzbench::BenchFileStore& store, std::uint64_t bytes) {
  std::vector<unsigned char> out(bytes);
  if (!store.Reopen("rb")) return {};
  int err = -1;
  out.resize(store.storage->Read(out.data(), bytes, &err));
  return out;
}

void BM_EncodeMemory(benchmark::State& state) {
  const std::int32_t count = CountOf(state);
  const std::vector<double> values = MakeValues(static_cast<int>(state.range(0)), count);
  QZInMemoryFile file;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    file.Seek(0, 0);
    if (!EncodeAll(file, values, count)) {
      state.SkipWithError("encode failed");
      break;
    }
    bytes = file.Tell();
  }
  file.Seek(0, 0);
  if (!DecodesTo(file, values, count)) state.SkipWithError("stream does not decode to the values");
  SetFigures(state, std::uint64_t(kCalls) * count, bytes);
}

void BM_EncodeFile(benchmark::State& state) {
  const std::int32_t count = CountOf(state);
  const std::vector<double> values = MakeValues(static_cast<int>(state.range(0)), count);
  qzbench::BenchFileStore store;
  if (!store.Ready()) {
    state.SkipWithError("no storage");
    return;
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // Truncating, encoding and the final flush are all part of writing a run.
    if (!store.Reopen("wb") || !EncodeAll(*store.storage, values, count)) {
      state.SkipWithError("encode failed");
      break;
    }
    bytes = store.Tell();
    if (!store.Close()) {
      state.SkipWithError("close failed");
      break;
    }
  }
  if (!store.Reopen("rb") || !DecodesTo(*store.storage, values, count)) {
    state.SkipWithError("stream does not decode to the values");
  }
  SetFigures(state, std::uint64_t(kCalls) * count, bytes);
}

void BM_DecodeMemory(benchmark::State& state) {
  const std::int32_t count = CountOf(state);
  const std::vector<double> values = MakeValues(static_cast<int>(state.range(0)), count);
  QZInMemoryFile file;
  if (!EncodeAll(file, values, count)) {
    state.SkipWithError("encode failed");
    return;
  }
  const std::uint64_t bytes = file.Tell();
  std::vector<double> out(static_cast<std::size_t>(count));
  for (auto _ : state) {
    file.Seek(0, 0);
    bool ok = true;
    for (std::int32_t call = 0; call < kCalls && ok; ++call) {
      ok = !DecodeCompactValues(file, out.data(), count).IsError();
      benchmark::DoNotOptimize(out.data());
    }
    if (!ok) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  file.Seek(0, 0);
  if (!DecodesTo(file, values, count)) state.SkipWithError("decoded values differ");
  SetFigures(state, std::uint64_t(kCalls) * count, bytes);
}

void BM_DecodeFile(benchmark::State& state) {
  const std::int32_t count = CountOf(state);
  const std::vector<double> values = MakeValues(static_cast<int>(state.range(0)), count);
  qzbench::BenchFileStore store;
  if (!store.Ready() || !store.Reopen("wb") || !EncodeAll(*store.storage, values, count)) {
    state.SkipWithError("encode failed");
    return;
  }
  const std::uint64_t bytes = store.Tell();
  store.Close();
  std::vector<double> out(static_cast<std::size_t>(count));
  for (auto _ : state) {
    bool ok = store.Reopen("rb");
    for (std::int32_t call = 0; call < kCalls && ok; ++call) {
      ok = !DecodeCompactValues(*store.storage, out.data(), count).IsError();
      benchmark::DoNotOptimize(out.data());
    }
    if (!ok) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  if (!store.Reopen("rb") || !DecodesTo(*store.storage, values, count)) {
    state.SkipWithError("decoded values differ");
  }
  SetFigures(state, std::uint64_t(kCalls) * count, bytes);
}

//! CopyCompactBlocks from a QZInMemoryFile, as a chunk's payloads go to its run; the target is
//! another QZInMemoryFile (argument 2 is 0) or a real temporary file (1).
void BM_CopyBlocks(benchmark::State& state) {
  const std::int32_t count = CountOf(state);
  const std::vector<double> values = MakeValues(static_cast<int>(state.range(0)), count);
  QZInMemoryFile source;
  if (!EncodeAll(source, values, count)) {
    state.SkipWithError("encode failed");
    return;
  }
  const std::uint64_t bytes = source.Tell();
  const bool toFile = state.range(2) != 0;
  QZInMemoryFile memoryTarget;
  qzbench::BenchFileStore fileTarget;
  if (toFile && !fileTarget.Ready()) {
    state.SkipWithError("no storage");
    return;
  }
  for (auto _ : state) {
    source.Seek(0, 0);
    QZStatus s;
    if (toFile) {
      if (!fileTarget.Reopen("wb")) s = ErrorStatus(kStatusStorageFailed);
      for (std::int32_t call = 0; call < kCalls && !s.IsError(); ++call) {
        s = CopyCompactBlocks(source, *fileTarget.storage, count);
      }
      if (!s.IsError() && !fileTarget.Close()) s = ErrorStatus(kStatusStorageFailed);
    } else {
      memoryTarget.Seek(0, 0);
      for (std::int32_t call = 0; call < kCalls && !s.IsError(); ++call) {
        s = CopyCompactBlocks(source, memoryTarget, count);
      }
    }
    if (s.IsError()) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  const std::vector<unsigned char> expected = BytesOf(source, bytes);
  const std::vector<unsigned char> copied =
      toFile ? BytesOf(fileTarget, bytes + 1) : BytesOf(memoryTarget, bytes + 1);
  if (copied != expected) state.SkipWithError("copied bytes differ from the source");
  SetFigures(state, std::uint64_t(kCalls) * count, bytes);
}

void MixArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mix", "count"});
  for (const int count : {1, 8, 64}) {
    b->Args({0, count});
    b->Args({1, count});
  }
  b->Args({2, 8});
  b->Args({3, 3});
  b->Unit(benchmark::kMillisecond);
}

void CopyArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mix", "count", "toFile"});
  for (const int toFile : {0, 1}) {
    b->Args({0, 8, toFile});
    b->Args({1, 8, toFile});
    b->Args({2, 8, toFile});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_EncodeMemory)->Apply(MixArgs);
BENCHMARK(BM_EncodeFile)->Apply(MixArgs);
BENCHMARK(BM_DecodeMemory)->Apply(MixArgs);
BENCHMARK(BM_DecodeFile)->Apply(MixArgs);
BENCHMARK(BM_CopyBlocks)->Apply(CopyArgs);

}  // namespace
}  // namespace QZMath_931

BENCHMARK_MAIN();
