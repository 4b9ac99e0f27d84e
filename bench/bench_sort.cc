// End-to-end throughput of QZFileSort against std::stable_sort of the same records, printed as
// a table: records per second, the ratio to std::stable_sort, the sort's Statistics, peak
// temporary bytes and peak resident memory of each case.
//
// The records are those of BenchRecords.h (10 doubles, keys column 2 ascending, column 7
// descending), held in memory and read through a QZMemoryRecordIter. A QZFileSort case times
// construction, Sort, and reading the whole output back through the detached iterator (Rewind,
// Next) into an output buffer: what a caller pays. The std::stable_sort case reads the same
// records through the same iterator into an array of records, sorts it, and writes the sorted
// records into an output buffer. Every QZFileSort output is checked bit for bit against the
// std::stable_sort output (an order-sensitive hash of both), or, with --no-reference, for key
// order alone.
//
// Flags (environment variables in brackets give the defaults):
//   --sizes=4M,40M      record counts [QZ_BENCH_SIZES, else 4M]
//   --threads=1,15      thread numbers [QZ_BENCH_THREADS, else 1 and all cores]
//   --memory=512Mi      memory target of the sort
//   --fan-in=N          merge fan-in of the sort (QZFileSort::SetMergeFanIn; 0 leaves the
//                       default, "all" merges every run in one group)
//   --tmpdir=DIR        parent of the run files [TMPDIR, else the system's]
//   --storage=file      file (QZFileStorageFactory) or memory (QZMemoryStorageFactory)
//   --repeat=N          runs of each case; the table shows each run
//   --no-reference      skip std::stable_sort
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchRecords.h"
#include "qzfilesort931r/QZFileSort.h"
#include "qzfilesort931r/QZFileStorage.h"
#include "qzfilesort931r/QZMemoryStorage.h"
#include "qzfilesort931r/QZRecordSources.h"
#include "qzfilesort931r/QZStdThread.h"

namespace {

using Clock = std::chrono::steady_clock;
using qzbench::kWidth;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

//! A value of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
std::uint64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return 0;
}

//! Resets the peak resident size to the current one, so that each case reports its own.
void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Options {
  std::vector<std::uint64_t> sizes;
  std::vector<int> threads;
  std::uint64_t memory = 0x20000000;
  std::string tmpdir;
  bool memoryStorage = false;
  int repeat = 1;
  bool reference = true;
  unsigned int fanIn = 0;  //!< 0: the library's default
};

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  const char* sizes = std::getenv("QZ_BENCH_SIZES");
  const char* threads = std::getenv("QZ_BENCH_THREADS");
  std::string sizeList = sizes != nullptr ? sizes : "4M";
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::string threadList = threads != nullptr ? threads : "1," + std::to_string(cores);
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    const auto value = [&](const char* name) -> const char* {
      const std::size_t n = std::strlen(name);
      return arg.compare(0, n, name) == 0 ? arg.c_str() + n : nullptr;
    };
    if (const char* v = value("--sizes=")) {
      sizeList = v;
    } else if (const char* v = value("--threads=")) {
      threadList = v;
    } else if (const char* v = value("--memory=")) {
      options->memory = qzbench::ParseCount(v);
    } else if (const char* v = value("--fan-in=")) {
      options->fanIn = std::string(v) == "all"
                           ? UINT_MAX
                           : static_cast<unsigned int>(std::strtoul(v, nullptr, 10));
    } else if (const char* v = value("--tmpdir=")) {
      options->tmpdir = v;
    } else if (const char* v = value("--storage=")) {
      options->memoryStorage = std::string(v) == "memory";
      if (!options->memoryStorage && std::string(v) != "file") return false;
    } else if (const char* v = value("--repeat=")) {
      options->repeat = std::max(1, std::atoi(v));
    } else if (arg == "--no-reference") {
      options->reference = false;
    } else {
      return false;
    }
  }
  for (const std::string& s : SplitList(sizeList)) {
    const std::uint64_t n = qzbench::ParseCount(s);
    if (n == 0) return false;
    options->sizes.push_back(n);
  }
  for (const std::string& t : SplitList(threadList)) {
    const int n = std::atoi(t.c_str());
    if (n < 1) return false;
    options->threads.push_back(n);
  }
  return !options->sizes.empty() && !options->threads.empty() && options->memory != 0;
}

//! The figures of one case, one line of the table.
struct CaseResult {
  std::string sorter;
  std::uint64_t records = 0;
  int threads = 1;
  double totalSeconds = 0;
  double sortSeconds = 0;  //!< construction and Sort, or read and sort
  double readSeconds = 0;  //!< reading the output back, or writing the output buffer
  std::uint64_t chunks = 0;
  std::uint64_t merges = 0;
  std::uint64_t runBytes = 0;
  double runGenCpu = 0;  //!< clock() seconds of run generation (all threads)
  double mergeCpu = 0;   //!< clock() seconds of the merge groups
  std::uint64_t peakTempBytes = 0;
  std::uint64_t peakRssKiB = 0;
  std::uint64_t rssGrowthKiB = 0;  //!< peak less the resident size before the case
  std::string check;
};

//! The std::stable_sort case; `hash` receives the hash of its output.
CaseResult RunReference(const double* input, std::uint64_t n, std::uint64_t* hash) {
  CaseResult result;
  result.sorter = "std::stable_sort";
  result.records = n;
  const std::uint64_t rssBefore = StatusKiB("VmRSS");
  ResetPeakRss();
  const Clock::time_point start = Clock::now();
  std::unique_ptr<double[]> output;
  {
    QZCommon_931::QZMemoryRecordIter source(input, n, kWidth);
    std::unique_ptr<qzbench::Record[]> rows(new qzbench::Record[n]);
    source.Rewind();
    for (std::uint64_t i = 0; i < n && source.IsValid(); ++i) {
      std::memcpy(rows[i].data(), source.Next()->GetAll(), sizeof(qzbench::Record));
    }
    std::stable_sort(rows.get(), rows.get() + n, qzbench::KeyLess);
    const Clock::time_point sorted = Clock::now();
    result.sortSeconds = Seconds(start, sorted);
    output.reset(new double[n * kWidth]);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::memcpy(output.get() + i * kWidth, rows[i].data(), sizeof(qzbench::Record));
    }
    result.readSeconds = Seconds(sorted, Clock::now());
  }
  result.totalSeconds = Seconds(start, Clock::now());
  result.peakRssKiB = StatusKiB("VmHWM");
  result.rssGrowthKiB = result.peakRssKiB - std::min(result.peakRssKiB, rssBefore);
  *hash = qzbench::HashWords(output.get(), n * kWidth);
  result.check = "reference";
  return result;
}

//! True when the output is in key order.
bool InKeyOrder(const double* output, std::uint64_t n) {
  for (std::uint64_t i = 1; i < n; ++i) {
    qzbench::Record a, b;
    std::memcpy(a.data(), output + (i - 1) * kWidth, sizeof a);
    std::memcpy(b.data(), output + i * kWidth, sizeof b);
    if (qzbench::KeyLess(b, a)) return false;
  }
  return true;
}

//! One QZFileSort case; `referenceHash` is null when there is no reference.
CaseResult RunLibrary(const double* input, std::uint64_t n, int threads, const Options& options,
                      const std::uint64_t* referenceHash) {
  CaseResult result;
  result.sorter = options.memoryStorage ? "QZFileSort/mem" : "QZFileSort/file";
  result.records = n;
  result.threads = threads;
  const std::vector<QZMath_931::QZFileSort::SortKey> keys = {
      {static_cast<std::uint32_t>(qzbench::kKeyColumnA), 1},
      {static_cast<std::uint32_t>(qzbench::kKeyColumnB), -1}};
  std::unique_ptr<QZCommon_931::QZFileStorageFactory> fileFactory;
  std::unique_ptr<QZCommon_931::QZMemoryStorageFactory> memoryFactory;
  QZCommon_931::IQZTempFileStorageFactory* factory = nullptr;
  if (options.memoryStorage) {
    memoryFactory = std::make_unique<QZCommon_931::QZMemoryStorageFactory>();
    factory = memoryFactory.get();
  } else {
    fileFactory = std::make_unique<QZCommon_931::QZFileStorageFactory>(options.tmpdir);
    if (!fileFactory->IsReady()) {
      result.check = "NO TEMP DIR";
      return result;
    }
    factory = fileFactory.get();
  }
  QZThread_931::QZStdThreadFactory threadFactory;
  QZMath_931::QZFileSort::Statistics stats;

  const std::uint64_t rssBefore = StatusKiB("VmRSS");
  ResetPeakRss();
  const Clock::time_point start = Clock::now();
  std::unique_ptr<double[]> output;
  std::uint64_t got = 0;
  long code = 0;
  bool readFailed = false;
  {
    QZCommon_931::QZMemoryRecordIter source(input, n, kWidth);
    std::unique_ptr<QZCommon_931::MultiPassRecordIter> sorted;
    {
      QZMath_931::QZFileSort sort(source, keys, kWidth, *factory, threadFactory, &stats);
      sort.SetMemoryTarget(options.memory);
      sort.SetThreadNumber(threads);
      if (options.fanIn != 0) sort.SetMergeFanIn(options.fanIn);
      const QZCommon_931::QZStatus status = sort.Sort();
      code = status.IsError() ? status.GetCode() : 0;
      sorted.reset(sort.DetachSortedIter());
    }
    const Clock::time_point sortEnd = Clock::now();
    result.sortSeconds = Seconds(start, sortEnd);
    if (code == 0 && sorted) {
      output.reset(new double[n * kWidth]);
      sorted->Rewind();
      while (sorted->IsValid() && got < n) {
        std::memcpy(output.get() + got * kWidth, sorted->Next()->GetAll(), sizeof(double) * kWidth);
        ++got;
      }
      readFailed = sorted->IsValid() || sorted->GetStatus() != 1;
    }
    result.readSeconds = Seconds(sortEnd, Clock::now());
  }
  result.totalSeconds = Seconds(start, Clock::now());
  result.peakRssKiB = StatusKiB("VmHWM");
  result.rssGrowthKiB = result.peakRssKiB - std::min(result.peakRssKiB, rssBefore);
  result.chunks = stats.chunks.size();
  result.merges = stats.merges.size();
  result.runBytes = stats.runBytes;
  result.runGenCpu = static_cast<double>(stats.runGenerationTicks) / CLOCKS_PER_SEC;
  for (const auto& m : stats.merges) {
    result.mergeCpu += static_cast<double>(m.mergeTicks) / CLOCKS_PER_SEC;
  }
  result.peakTempBytes =
      fileFactory ? fileFactory->Counts().peakLiveBytes : memoryFactory->Counts().peakLiveBytes;
  if (code != 0) {
    result.check = "SORT FAILED " + std::to_string(code);
  } else if (got != n || readFailed) {
    result.check = "READ FAILED at " + std::to_string(got);
  } else if (referenceHash != nullptr) {
    result.check =
        qzbench::HashWords(output.get(), n * kWidth) == *referenceHash ? "identical" : "DIFFERENT";
  } else {
    result.check = InKeyOrder(output.get(), n) ? "key order" : "NOT SORTED";
  }
  return result;
}

void PrintHeader() {
  std::printf("%10s %3s %-16s %8s %8s %8s %8s %7s %6s %6s %9s %8s %8s %9s %9s %9s  %s\n", "records",
              "thr", "sorter", "total s", "sort s", "out s", "Mrec/s", "vs std", "chunks", "merges",
              "runMiB", "rgCPU s", "mgCPU s", "tmpPkMiB", "rssPkMiB", "rss+MiB", "check");
}

void PrintResult(const CaseResult& r, double referenceRate) {
  const double rate = r.totalSeconds > 0 ? static_cast<double>(r.records) / r.totalSeconds : 0;
  char ratio[32] = "-";
  if (referenceRate > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", rate / referenceRate);
  std::printf("%10" PRIu64 " %3d %-16s %8.2f %8.2f %8.2f %8.2f %7s %6" PRIu64 " %6" PRIu64
              " %9.1f %8.2f %8.2f %9.1f %9.1f %9.1f  %s\n",
              r.records, r.threads, r.sorter.c_str(), r.totalSeconds, r.sortSeconds, r.readSeconds,
              rate / 1e6, ratio, r.chunks, r.merges, static_cast<double>(r.runBytes) / 1048576.0,
              r.runGenCpu, r.mergeCpu, static_cast<double>(r.peakTempBytes) / 1048576.0,
              static_cast<double>(r.peakRssKiB) / 1024.0,
              static_cast<double>(r.rssGrowthKiB) / 1024.0, r.check.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--sizes=4M,40M] [--threads=1,15] [--memory=512Mi] [--fan-in=N|all]\n"
                 "          [--tmpdir=DIR] [--storage=file|memory] [--repeat=N] [--no-reference]\n",
                 argv[0]);
    return 2;
  }
  std::printf("memory target %.0f MiB, storage %s, %u hardware threads\n",
              static_cast<double>(options.memory) / 1048576.0,
              options.memoryStorage ? "memory" : "file", std::thread::hardware_concurrency());
  std::printf(
      "sort s: construction + Sort (QZFileSort) or read + sort (std); out s: output "
      "read back (QZFileSort) or written (std); vs std: records/s over std's\n");
  PrintHeader();
  bool allGood = true;
  for (const std::uint64_t n : options.sizes) {
    std::unique_ptr<double[]> input(new double[n * kWidth]);
    qzbench::FillRecords(input.get(), 0, n, n, 20240611, qzbench::KeyOrder::kRandom);
    std::uint64_t referenceHash = 0;
    double referenceRate = 0;
    if (options.reference) {
      const CaseResult reference = RunReference(input.get(), n, &referenceHash);
      referenceRate = static_cast<double>(n) / reference.totalSeconds;
      PrintResult(reference, 0);
    }
    for (const int threads : options.threads) {
      for (int rep = 0; rep < options.repeat; ++rep) {
        const CaseResult r = RunLibrary(input.get(), n, threads, options,
                                        options.reference ? &referenceHash : nullptr);
        PrintResult(r, referenceRate);
        allGood = allGood && (r.check == "identical" || r.check == "key order");
      }
    }
  }
  return allGood ? 0 : 1;
}
