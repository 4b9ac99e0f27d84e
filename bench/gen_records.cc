// The data generator of bench/compare: writes the benchmark records of BenchRecords.h as a
// binary file (raw little-endian doubles) and/or as CSV, or turns a binary record file into CSV.
//
// Usage:
//   qz_gen_records --records N [--order random|presorted|reversed|equal] [--seed S]
//                  [--binary FILE] [--csv FILE] [--threads T]
//   qz_gen_records --to-csv INPUT OUTPUT [--threads T]
//
// CSV lines hold the values in the shortest form that reads back to the same double
// (std::to_chars), as qzsort writes them, with no header; so a CSV sorted by qzsort or by any
// tool that keeps lines intact is byte-comparable with the reference turned into CSV here.
// Generating prints, on standard error, how many values of the descending key column have an
// exponent in their shortest form: a numeric sort that does not read exponents (sort -n)
// misplaces exactly those records.
//
// Records are made in blocks on T threads (default: all cores) and written in order. Exit
// status 0 on success, 1 on an input or output failure, 2 on a usage error.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchRecords.h"

namespace {

static_assert(std::endian::native == std::endian::little,
              "the binary format is the in-memory image of little-endian doubles");

using qzbench::kWidth;

constexpr std::uint64_t kBlockRecords = 1 << 16;

struct Options {
  std::uint64_t records = 0;
  qzbench::KeyOrder order = qzbench::KeyOrder::kRandom;
  std::uint64_t seed = 20240611;
  std::string binaryPath;
  std::string csvPath;
  std::string toCsvInput;
  std::string toCsvOutput;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
};

//! Appends the CSV lines of `count` records to `out`; returns the number of values of the
//! descending key column written with an exponent.
std::uint64_t FormatCsv(const double* records, std::uint64_t count, std::string* out) {
  constexpr std::size_t kMaxLine = kWidth * 33 + 1;
  std::uint64_t exponents = 0;
  out->resize(count * kMaxLine);
  char* p = out->data();
  for (std::uint64_t i = 0; i < count; ++i) {
    const double* r = records + i * kWidth;
    for (int c = 0; c < kWidth; ++c) {
      if (c != 0) *p++ = ',';
      char* start = p;
      p = std::to_chars(p, p + 32, r[c]).ptr;
      if (c == qzbench::kKeyColumnB && std::find(start, p, 'e') != p) ++exponents;
    }
    *p++ = '\n';
  }
  out->resize(static_cast<std::size_t>(p - out->data()));
  return exponents;
}

//! One block of the current round: its records and their CSV text.
struct Block {
  std::vector<double> values;
  std::string csv;
  std::uint64_t count = 0;
  std::uint64_t exponents = 0;
};

bool WriteAll(std::FILE* file, const void* data, std::size_t bytes) {
  return bytes == 0 || std::fwrite(data, 1, bytes, file) == bytes;
}

//! Runs `work(block, index)` for up to `threads` blocks at once, then `emit(block)` for each in
//! order, until `next(&first, &count)` has no more; false when `emit` failed.
template <class Next, class Work, class Emit>
bool RunBlocks(unsigned threads, Next&& next, Work&& work, Emit&& emit) {
  std::vector<Block> blocks(threads);
  for (;;) {
    std::vector<std::uint64_t> firsts;
    for (unsigned t = 0; t < threads; ++t) {
      std::uint64_t first = 0, count = 0;
      if (!next(&first, &count, &blocks[t])) break;
      blocks[t].count = count;
      firsts.push_back(first);
    }
    if (firsts.empty()) return true;
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < firsts.size(); ++t) {
      workers.emplace_back([&, t] { work(blocks[t], firsts[t]); });
    }
    work(blocks[0], firsts[0]);
    for (std::thread& w : workers) w.join();
    for (std::size_t t = 0; t < firsts.size(); ++t) {
      if (!emit(blocks[t])) return false;
    }
  }
}

int Generate(const Options& o) {
  std::FILE* binary = o.binaryPath.empty() ? nullptr : std::fopen(o.binaryPath.c_str(), "wb");
  std::FILE* csv = o.csvPath.empty() ? nullptr : std::fopen(o.csvPath.c_str(), "wb");
  if ((!o.binaryPath.empty() && binary == nullptr) || (!o.csvPath.empty() && csv == nullptr)) {
    std::fprintf(stderr, "qz_gen_records: cannot create the output\n");
    return 1;
  }
  std::uint64_t done = 0, exponents = 0;
  const bool ok = RunBlocks(
      o.threads,
      [&](std::uint64_t* first, std::uint64_t* count, Block*) {
        if (done >= o.records) return false;
        *first = done;
        *count = std::min(kBlockRecords, o.records - done);
        done += *count;
        return true;
      },
      [&](Block& b, std::uint64_t first) {
        b.values.resize(b.count * kWidth);
        qzbench::FillRecords(b.values.data(), first, b.count, o.records, o.seed, o.order);
        if (csv != nullptr) b.exponents = FormatCsv(b.values.data(), b.count, &b.csv);
      },
      [&](Block& b) {
        exponents += b.exponents;
        return (binary == nullptr ||
                WriteAll(binary, b.values.data(), b.values.size() * sizeof(double))) &&
               (csv == nullptr || WriteAll(csv, b.csv.data(), b.csv.size()));
      });
  const bool closed =
      (binary == nullptr || std::fclose(binary) == 0) && (csv == nullptr || std::fclose(csv) == 0);
  if (!ok || !closed) {
    std::fprintf(stderr, "qz_gen_records: write failed\n");
    return 1;
  }
  if (csv != nullptr) {
    std::fprintf(stderr, "qz_gen_records: %llu values of column %d written with an exponent\n",
                 static_cast<unsigned long long>(exponents), qzbench::kKeyColumnB + 1);
  }
  return 0;
}

int ToCsv(const Options& o) {
  std::FILE* in = std::fopen(o.toCsvInput.c_str(), "rb");
  std::FILE* out = in == nullptr ? nullptr : std::fopen(o.toCsvOutput.c_str(), "wb");
  if (in == nullptr || out == nullptr) {
    std::fprintf(stderr, "qz_gen_records: cannot open %s or %s\n", o.toCsvInput.c_str(),
                 o.toCsvOutput.c_str());
    if (in != nullptr) std::fclose(in);
    return 1;
  }
  bool readFailed = false;
  const bool ok = RunBlocks(
      o.threads,
      [&](std::uint64_t* first, std::uint64_t* count, Block* b) {
        b->values.resize(kBlockRecords * kWidth);
        const std::size_t got =
            std::fread(b->values.data(), sizeof(qzbench::Record), kBlockRecords, in);
        if (got < kBlockRecords && std::ferror(in)) readFailed = true;
        *first = 0;
        *count = got;
        return got != 0;
      },
      [&](Block& b, std::uint64_t) { FormatCsv(b.values.data(), b.count, &b.csv); },
      [&](Block& b) { return WriteAll(out, b.csv.data(), b.csv.size()); });
  long rest = 0;
  const bool whole = !readFailed && std::feof(in) && std::ftell(in) % sizeof(qzbench::Record) == 0;
  rest = std::ftell(in);
  std::fclose(in);
  if (std::fclose(out) != 0 || !ok || !whole) {
    std::fprintf(stderr, "qz_gen_records: conversion failed (input %ld bytes)\n", rest);
    return 1;
  }
  return 0;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    const bool hasValue = a + 1 < argc;
    if (arg == "--records" && hasValue) {
      o->records = qzbench::ParseCount(argv[++a]);
      if (o->records == 0) return false;
    } else if (arg == "--order" && hasValue) {
      if (!qzbench::ParseKeyOrder(argv[++a], &o->order)) return false;
    } else if (arg == "--seed" && hasValue) {
      o->seed = std::strtoull(argv[++a], nullptr, 10);
    } else if (arg == "--binary" && hasValue) {
      o->binaryPath = argv[++a];
    } else if (arg == "--csv" && hasValue) {
      o->csvPath = argv[++a];
    } else if (arg == "--threads" && hasValue) {
      o->threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++a])));
    } else if (arg == "--to-csv" && a + 2 < argc) {
      o->toCsvInput = argv[++a];
      o->toCsvOutput = argv[++a];
    } else {
      return false;
    }
  }
  if (!o->toCsvInput.empty()) return o->records == 0 && o->binaryPath.empty() && o->csvPath.empty();
  return o->records != 0 && (!o->binaryPath.empty() || !o->csvPath.empty());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: qz_gen_records --records N [--order random|presorted|reversed|equal]\n"
                 "                      [--seed S] [--binary FILE] [--csv FILE] [--threads T]\n"
                 "       qz_gen_records --to-csv INPUT OUTPUT [--threads T]\n");
    return 2;
  }
  return options.toCsvInput.empty() ? Generate(options) : ToCsv(options);
}
