// Run generation alone, on 1 to N threads: the wall time of the solve driver over a binary
// record file (the bench records of BenchRecords.h, as qz_gen_records writes them), and how long
// the driver's input lock was held in all. The lock's time is what no number of threads can
// share out, so it bounds how far run generation scales.
//
// Usage: qz_bench_run_generation --input FILE [--threads 1,2,4] [--memory BYTES]
//                                [--tmpdir DIR] [--repeat N]
// Prints one line per run: threads, wall seconds, seconds the input lock was held (one thread
// takes no lock), lock takes, chunks, and the bytes of the initial runs (the same for every
// version of the code that keeps the run format). The runs are written to files of a
// QZFileStorageFactory and then dropped; no merge runs. The input is read through the host's
// QZBinaryFileRecordIter, not the tool's reader.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchRecords.h"
#include "facade/MainProcess.h"
#include "framework/SolveProblem.h"
#include "merge/SortIterator.h"
#include "qzfilesort931r/QZFileSort.h"
#include "qzfilesort931r/QZFileStorage.h"
#include "qzfilesort931r/QZRecordSources.h"
#include "qzfilesort931r/QZStdThread.h"

namespace {

using Clock = std::chrono::steady_clock;

//! A lock that adds up how long it was held. Only the holder touches the sums.
class TimedLock : public QZThread_931::IQZLock {
 public:
  void Lock() override {
    mutex.lock();
    since = Clock::now();
    ++takes;
  }
  void Unlock() override {
    held += Clock::now() - since;
    mutex.unlock();
  }
  double HeldSeconds() const { return std::chrono::duration<double>(held).count(); }
  std::uint64_t Takes() const { return takes; }

 private:
  std::mutex mutex;         //!< the lock itself
  Clock::time_point since;  //!< when the holder took it; guarded by mutex
  Clock::duration held{};   //!< total time held; guarded by mutex
  std::uint64_t takes = 0;  //!< times taken; guarded by mutex
};

//! The figures of the driver's input lock, left by the lock when the driver destroys it.
struct LockFigures {
  double heldSeconds = 0;
  std::uint64_t takes = 0;
};

//! The stand-in thread factory, with locks that time themselves; the first lock made (the
//! driver's input lock) reports its figures to `figures` when destroyed.
class ReportingThreadFactory : public QZThread_931::IQZThreadFactory {
 public:
  explicit ReportingThreadFactory(LockFigures* figures) : figures(figures) {}
  QZThread_931::IQZThreadPool* CreateThreadPool(int threads) override {
    return pools.CreateThreadPool(threads);
  }
  QZThread_931::IQZLock* CreateLock() override {
    LockFigures* target = made++ == 0 ? figures : nullptr;
    return new ReportingLock(target);
  }

 private:
  class ReportingLock : public TimedLock {
   public:
    explicit ReportingLock(LockFigures* figures) : figures(figures) {}
    ~ReportingLock() override {
      if (figures != nullptr) {
        figures->heldSeconds = HeldSeconds();
        figures->takes = Takes();
      }
    }

   private:
    LockFigures* figures;  //!< where to leave the figures; null for the output lock
  };

  LockFigures* figures;                    //!< the input lock's figures
  int made = 0;                            //!< locks made so far
  QZThread_931::QZStdThreadFactory pools;  //!< makes the pools
};

struct Options {
  std::string input;
  std::vector<int> threads = {1, 2, 4, 8, 15};
  std::uint64_t memory = 0x20000000;
  std::string tmpdir;
  int repeat = 1;
};

std::vector<int> ParseList(const char* text) {
  std::vector<int> values;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    values.push_back(static_cast<int>(std::strtol(p, &end, 10)));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p != '\0') break;
  }
  return values;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--input" && hasValue) {
      options->input = argv[++i];
    } else if (arg == "--threads" && hasValue) {
      options->threads = ParseList(argv[++i]);
    } else if (arg == "--memory" && hasValue) {
      options->memory = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--tmpdir" && hasValue) {
      options->tmpdir = argv[++i];
    } else if (arg == "--repeat" && hasValue) {
      options->repeat = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return !options->input.empty();
}

//! One run generation on `threads` threads; false when it failed.
bool RunOnce(const Options& options, int threads) {
  QZCommon_931::QZBinaryFileRecordIter source(options.input, qzbench::kWidth);
  QZCommon_931::QZFileStorageFactory storages(options.tmpdir);
  if (!storages.IsReady() || source.GetStatus() >= 2) return false;
  LockFigures figures;
  ReportingThreadFactory threadFactory(&figures);
  QZMath_931::QZFileSort::Statistics stats;
  const std::vector<QZMath_931::SortKey> keys = {
      {static_cast<std::uint32_t>(qzbench::kKeyColumnA), 1},
      {static_cast<std::uint32_t>(qzbench::kKeyColumnB), -1}};
  QZMath_931::MainProcess problem(source, keys, qzbench::kWidth, storages, threadFactory, &stats);
  problem.memoryTarget = options.memory;
  problem.threadNumber = threads;
  int err = -1;
  std::unique_ptr<QZCommon_931::IQZTempFileStorage> storage(storages.CreateStorage(&err));
  if (!storage) return false;
  problem.output = std::make_unique<QZMath_931::SortIterator>(std::move(storage), qzbench::kWidth);
  const Clock::time_point start = Clock::now();
  const QZCommon_931::QZStatus status = QZMath_931::SolveProblem(problem, threadFactory, threads);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (status.IsError()) return false;
  std::printf("threads %2d  wall %7.3f s  input lock %7.3f s (%" PRIu64
              " takes)  chunks %zu  "
              "runBytes %" PRIu64 "\n",
              threads, wall, figures.heldSeconds, figures.takes, stats.chunks.size(),
              stats.runBytes);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: qz_bench_run_generation --input FILE [--threads 1,2,4] "
                 "[--memory BYTES] [--tmpdir DIR] [--repeat N]\n");
    return 2;
  }
  for (int r = 0; r < options.repeat; ++r) {
    for (int threads : options.threads) {
      if (!RunOnce(options, threads)) {
        std::fprintf(stderr, "run generation on %d threads failed\n", threads);
        return 1;
      }
    }
  }
  return 0;
}
