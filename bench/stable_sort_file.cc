// The in-memory competitors of bench/compare: reads a whole binary file of records of 10
// little-endian doubles, sorts them stably by column 2 ascending then column 7 descending
// (0-based), and writes the sorted records to a binary file. Built twice: as
// qz_stable_sort_file with std::stable_sort on one thread, and with QZ_PARALLEL_SORT (and
// OpenMP) as qz_parallel_stable_sort_file with __gnu_parallel::stable_sort on N threads.
//
// Usage: qz_stable_sort_file INPUT OUTPUT
//        qz_parallel_stable_sort_file --threads N INPUT OUTPUT
// Prints the seconds of reading, sorting and writing to standard error. Exit status 0 on
// success, 1 on an input or output failure, 2 on a usage error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchRecords.h"

#ifdef QZ_PARALLEL_SORT
#include <omp.h>

#include <parallel/algorithm>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

//! Reads the whole of `path` as records into `records`; false on a failure or a size that is
//! not a whole number of records.
bool ReadRecords(const char* path, std::vector<qzbench::Record>* records) {
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return false;
  bool ok = std::fseek(in, 0, SEEK_END) == 0;
  const long bytes = ok ? std::ftell(in) : -1;
  ok = ok && bytes >= 0 && bytes % sizeof(qzbench::Record) == 0 && std::fseek(in, 0, SEEK_SET) == 0;
  if (ok) {
    records->resize(static_cast<std::size_t>(bytes) / sizeof(qzbench::Record));
    ok = std::fread(records->data(), sizeof(qzbench::Record), records->size(), in) ==
         records->size();
  }
  return std::fclose(in) == 0 && ok;
}

bool WriteRecords(const char* path, const std::vector<qzbench::Record>& records) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  const bool ok =
      std::fwrite(records.data(), sizeof(qzbench::Record), records.size(), out) == records.size();
  return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QZ_PARALLEL_SORT
  int threads = 0;
  if (argc == 5 && std::string(argv[1]) == "--threads") threads = std::atoi(argv[2]);
  if (threads < 1) {
    std::fprintf(stderr, "usage: %s --threads N INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  omp_set_num_threads(threads);
  const char* input = argv[3];
  const char* output = argv[4];
#else
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  const char* input = argv[1];
  const char* output = argv[2];
#endif
  const Clock::time_point start = Clock::now();
  std::vector<qzbench::Record> records;
  if (!ReadRecords(input, &records)) {
    std::fprintf(stderr, "%s: cannot read records from %s\n", argv[0], input);
    return 1;
  }
  const Clock::time_point read = Clock::now();
#ifdef QZ_PARALLEL_SORT
  __gnu_parallel::stable_sort(records.begin(), records.end(), qzbench::KeyLess);
#else
  std::stable_sort(records.begin(), records.end(), qzbench::KeyLess);
#endif
  const Clock::time_point sorted = Clock::now();
  if (!WriteRecords(output, records)) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], output);
    return 1;
  }
  const Clock::time_point written = Clock::now();
  std::fprintf(stderr, "records %zu read %.3f s sort %.3f s write %.3f s\n", records.size(),
               Seconds(start, read), Seconds(read, sorted), Seconds(sorted, written));
  return 0;
}
