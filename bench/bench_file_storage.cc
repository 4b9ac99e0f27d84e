// Throughput of the real temporary-file storage (QZFileStorage) in bytes per second: about
// 64 MiB written, or read back, in calls of one size, from the codec's small calls (1 to 136
// bytes) up to a single call of the whole amount, with direct and with buffered I/O. The file
// lies under $TMPDIR (or the system's temporary directory). Buffered, it is mostly in the page
// cache, so the figures are those of the storage's buffering, the system calls and the
// kernel's page-cache work; direct, they include the device.
// Arguments: bytes per call (0 stands for one call of the whole amount), and direct (1) or
// buffered (0). Each case moves the largest whole number of calls that fits in 64 MiB; the read
// cases check the bytes read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchFileStore.h"
#include "qzfilesort931r/QZFileStorage.h"

namespace {

constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;

std::uint64_t CallBytes(const benchmark::State& state) {
  const std::uint64_t call = static_cast<std::uint64_t>(state.range(0));
  return call == 0 ? kMaxBytes : call;
}

//! Bytes one iteration moves: whole calls only.
std::uint64_t TotalBytes(std::uint64_t call) {
  return kMaxBytes / call * call;
}

//! A byte pattern that does not repeat at any of the call sizes, so that a misplaced read shows.
std::vector<unsigned char> MakeData(std::uint64_t bytes) {
  std::vector<unsigned char> data(bytes);
  std::uint64_t x = 0x243F6A8885A308D3ull;
  for (unsigned char& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x >> 56);
  }
  return data;
}

void SetFigures(benchmark::State& state, std::uint64_t call, std::uint64_t total) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["calls"] = static_cast<double>(total / call);
}

void BM_Write(benchmark::State& state) {
  const std::uint64_t call = CallBytes(state);
  const std::uint64_t total = TotalBytes(call);
  const std::vector<unsigned char> data = MakeData(total);
  qzbench::BenchFileStore store(state.range(1) != 0);
  if (!store.Ready()) {
    state.SkipWithError("no storage");
    return;
  }
  for (auto _ : state) {
    if (!store.Reopen("wb")) {
      state.SkipWithError("open failed");
      break;
    }
    bool ok = true;
    for (std::uint64_t done = 0; done < total && ok; done += call) {
      int err = -1;
      ok = store.storage->Write(data.data() + done, call, &err) == call;
    }
    // The flush of the last buffer belongs to the write.
    if (!store.Close() || !ok) {
      state.SkipWithError("write failed");
      break;
    }
  }
  SetFigures(state, call, total);
}

void BM_Read(benchmark::State& state) {
  const std::uint64_t call = CallBytes(state);
  const std::uint64_t total = TotalBytes(call);
  const std::vector<unsigned char> data = MakeData(total);
  std::vector<unsigned char> into(total);
  qzbench::BenchFileStore store(state.range(1) != 0);
  int err = -1;
  if (!store.Ready() || !store.Reopen("wb") ||
      store.storage->Write(data.data(), total, &err) != total || !store.Close()) {
    state.SkipWithError("could not write the file to read");
    return;
  }
  for (auto _ : state) {
    if (!store.Reopen("rb")) {
      state.SkipWithError("open failed");
      break;
    }
    bool ok = true;
    for (std::uint64_t done = 0; done < total && ok; done += call) {
      err = -1;
      ok = store.storage->Read(into.data() + done, call, &err) == call;
    }
    if (!ok) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(into.data());
  }
  if (into != data) state.SkipWithError("bytes read differ from those written");
  SetFigures(state, call, total);
}

void CallSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"callBytes", "direct"});
  for (const int direct : {0, 1}) {
    for (const int bytes : {1, 2, 8, 10, 18, 37, 80, 136, 4096, 1 << 20, 0}) {
      b->Args({bytes, direct});
    }
  }
  b->Unit(benchmark::kMillisecond);
  // Wall time: with direct I/O much of the work is the device's and the helper thread's.
  b->UseRealTime();
}

BENCHMARK(BM_Write)->Apply(CallSizes);
BENCHMARK(BM_Read)->Apply(CallSizes);

}  // namespace

BENCHMARK_MAIN();
