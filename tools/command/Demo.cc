// The generated data set, the verifier and the report of qzsort --demo.
#include "command/Demo.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/MemorySize.h"
#include "command/FanInChoice.h"
#include "command/LibrarySort.h"
#include "command/ProgressMeter.h"
#include "command/StatsReport.h"
#include "command/ToolStorageFactory.h"
#include "input/InputRecordIter.h"
#include "output/RecordWriter.h"
#include "qzfilesort931r/QZCommon.h"

namespace QZSortTool {

namespace {

//! The demo's columns, 0-based.
enum DemoColumn : unsigned {
  kId = 0,
  kRegion = 1,
  kProduct = 2,
  kQuantity = 3,
  kPrice = 4,
  kTemperature = 5,
  kWeight = 6,
  kFlag = 7,
};

//! splitmix64: a well-mixed 64-bit value for each input.
std::uint64_t Mix(std::uint64_t x) {
  // Unsigned arithmetic wraps modulo 2^64, so the result depends on x alone. The verifier relies
  // on this to rebuild a record from its id.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

//! A uniform value in [0, 1) from 53 bits of `bits`.
double Unit(std::uint64_t bits) {
  // Dropping 11 bits leaves an integer below 2^53, which a double holds exactly, so the largest
  // result is 1 - 2^-53 and never 1.
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

//! The demo records, generated as the sort reads them.
class DemoRecordIter : public InputRecordIter {
 public:
  explicit DemoRecordIter(std::uint64_t records) : records_(records) { SetWidth(kDemoWidth); }

  // Records are computed from their index, so going back to zero replays exactly the same data.
  int Rewind() override {
    next_ = 0;
    RestartPass();
    return GetStatus();
  }

 protected:
  int ReadNext(double* values) override {
    // next_ stays at records_ once it gets there, so further calls report the end again.
    if (next_ == records_) return kEnd;
    MakeDemoRecord(next_++, values);
    return kValid;
  }
  std::string Position() const override { return "demo record " + std::to_string(next_); }

 private:
  std::uint64_t records_;   //!< records in the data set
  std::uint64_t next_ = 0;  //!< index of the next record
};

//! -1, 0 or 1 as the library orders two key values (NaN is never generated in a key).
int CompareKey(double a, double b, int direction) {
  // Comparing 3 with 5 gives -1 ascending and 1 descending, so a positive result means that the
  // pair stands in the wrong order.
  int r = a < b ? -1 : a > b ? 1 : 0;
  return r * direction;
}

//! Checks the sorted records as they come: key order, tie order by id, and that each is the
//! generated record of its id, seen once.
class DemoVerifier : public RecordWriter {
 public:
  explicit DemoVerifier(std::uint64_t records) : seen_(records, false), expected_(kDemoWidth) {}

  bool Write(const double* values) override {
    // After a failure every further record is refused, which keeps the first failure as the one
    // Finish reports.
    if (!failure_.empty()) return false;
    double idValue = values[kId];
    std::uint64_t id = static_cast<std::uint64_t>(idValue);
    // Converting back must give the same value, so an id of 2.5, truncated to 2, is rejected. The
    // size check keeps the index into seen_ in range.
    if (!(idValue >= 0) || static_cast<double>(id) != idValue || id >= seen_.size()) {
      return Fail("a record with an id that was never generated");
    }
    if (seen_[id]) return Fail("record " + std::to_string(id) + " came out twice");
    seen_[id] = true;
    // The record is rebuilt from its id alone, so the original input need not be kept for the
    // comparison.
    MakeDemoRecord(id, expected_.data());
    // Comparing bytes is stricter than ==: it tells 0.0 from -0.0, and a NaN with the same bits
    // counts as equal.
    if (std::memcmp(values, expected_.data(), kDemoWidth * sizeof(double)) != 0) {
      return Fail("record " + std::to_string(id) + " came out changed");
    }
    // The first record has no predecessor, and previous_ still holds only zeros.
    if (count_ > 0) {
      int order = CompareKey(previous_[kRegion], values[kRegion], 1);
      // Price decides only within one region. The directions 1 and -1 here must match
      // settings.keys in RunDemo, or a correct sort would be reported as failed.
      if (order == 0) order = CompareKey(previous_[kPrice], values[kPrice], -1);
      if (order > 0) {
        return Fail("records " + std::to_string(previousId_) + " and " + std::to_string(id) +
                    " are out of key order");
      }
      // The id is the input index, so records with equal keys must come with rising ids: id 7
      // followed by id 3 means that the sort was not stable.
      if (order == 0 && previousId_ > id) {
        return Fail("records " + std::to_string(previousId_) + " and " + std::to_string(id) +
                    " have equal keys but lost their input order");
      }
      // Here order is 0 or -1, and the comparison adds 1 just for a tie.
      ties_ += order == 0;
    }
    // The values are copied rather than the pointer kept, so the next comparison does not depend
    // on the caller's buffer staying unchanged.
    std::memcpy(previous_, values, sizeof(previous_));
    previousId_ = id;
    ++count_;
    return true;
  }

  ToolStatus Finish() override {
    // Unknown and repeated ids fail before they are counted, so count_ is the number of distinct
    // ids and cannot exceed seen_.size(). Equality therefore means that every generated record
    // arrived.
    if (failure_.empty() && count_ != seen_.size()) {
      failure_ = std::to_string(seen_.size() - count_) + " records are missing";
    }
    if (!failure_.empty()) return ToolStatus::Failure("demo verification failed: " + failure_);
    return ToolStatus::OK();
  }

  //! Neighbours with equal keys, whose order the stability check covered.
  std::uint64_t Ties() const { return ties_; }

 private:
  bool Fail(std::string what) {
    failure_ = std::move(what);
    return false;
  }

  std::vector<bool> seen_;            //!< ids already seen
  std::vector<double> expected_;      //!< scratch: the generated record of an id
  double previous_[kDemoWidth] = {};  //!< the record before the current one
  std::uint64_t previousId_ = 0;      //!< its id
  std::uint64_t count_ = 0;           //!< records checked
  std::uint64_t ties_ = 0;            //!< neighbours with equal keys
  std::string failure_;               //!< the first failure
};

}  // namespace

void MakeDemoRecord(std::uint64_t index, double* values) {
  // Each value is mixed from the one before, so the whole record follows from index. Changing any
  // step changes the data set, but the verifier follows along because it calls this same function.
  std::uint64_t a = Mix(index);
  std::uint64_t b = Mix(a);
  std::uint64_t c = Mix(b);
  double missing = QZCommon_931::QZMV::Missing();
  values[kId] = static_cast<double>(index);
  values[kRegion] = static_cast<double>(a % 12);
  // The shifts make region, product and quantity start from different bits of a, so they do not
  // simply repeat one another.
  values[kProduct] = static_cast<double>((a >> 8) % 500);
  values[kQuantity] = static_cast<double>(1 + (a >> 20) % 100);
  // Prices in cents up to 200.00, so that equal keys are common; 1 in 100 is missing.
  values[kPrice] = (b % 100 == 0) ? missing : std::round(Unit(b) * 20000.0) / 100.0;
  // Tenths of a degree from -20.0 to 45.0, with about 1 in 50 missing: a Unit of 0.5 gives 325 -
  // 200 = 125, hence 12.5.
  values[kTemperature] =
      ((b >> 8) % 50 == 0) ? missing : std::round(Unit(c) * 650.0 - 200.0) / 10.0;
  // From 0.5 to just under 50, left unrounded unlike price and temperature.
  values[kWeight] = 0.5 + Unit(Mix(c)) * 49.5;
  values[kFlag] = static_cast<double>((c >> 7) & 1);
}

ToolStatus RunDemo(const ToolOptions& options) {
  std::uint64_t records = options.demoRecords;
  SortSettings settings;
  settings.width = kDemoWidth;
  // Pairs of a 0-based column and a direction, most significant key first.
  settings.keys = {{kRegion, 1}, {kPrice, -1}};
  settings.memoryBytes = options.memoryBytes;
  // Zero means that the option leaves the choice to the tool; the fan-in is then derived from the
  // memory budget.
  settings.threads = options.threads != 0 ? options.threads : kDemoThreads;
  settings.fanIn = options.fanIn != 0 ? options.fanIn : ChooseMergeFanIn(options.memoryBytes);

  // Declared ahead of the sort's outcome and the progress meter, which both use it, so it is
  // destroyed after them.
  std::unique_ptr<ToolStorageFactory> storages;
  ToolStatus status = ToolStorageFactory::Create(options.tempDir, &storages);
  if (!status.IsOK()) return status;

  // A record takes 8 * 8 = 64 bytes, so 1000000 records are announced as 61.0 MiB.
  std::printf(
      "qzsort demo: %llu sales records of %u values (id, region, product, quantity, "
      "price, temperature, weight, flag), %s\n",
      static_cast<unsigned long long>(records), kDemoWidth,
      FormatByteCount(records * kDemoWidth * 8).c_str());
  std::printf(
      "sorting by region ascending, then price descending (missing prices last), "
      "with %d threads and %s of memory;\ntemporary runs in %s\n",
      settings.threads, FormatMemorySize(settings.memoryBytes).c_str(),
      storages->Directory().c_str());
  // Flushed so that the announcement shows before the long sort even when stdout is a pipe or a
  // file.
  std::fflush(stdout);

  DemoRecordIter input(records);
  DemoVerifier verifier(records);
  {
    std::unique_ptr<ProgressMeter> progress;
    // In automatic mode the meter runs only if stderr is a terminal, which keeps it out of
    // redirected logs.
    bool wanted = options.progress == ProgressMode::kOn ||
                  (options.progress == ProgressMode::kAuto && isatty(STDERR_FILENO) == 1);
    if (wanted) {
      // The callback holds a reference to input, which is declared outside this block and so
      // outlives the meter.
      progress = std::make_unique<ProgressMeter>(
          stderr, &input,
          [&input, records]() -> std::optional<double> {
            return static_cast<double>(input.RecordsRead()) / static_cast<double>(records);
          },
          &storages->Factory());
      progress->Start();
    }
    SortOutcome outcome;
    status = RunLibrarySort(input, settings, *storages, &outcome);
    if (!status.IsOK()) return status;
    std::atomic<std::uint64_t> checked{0};
    if (progress) progress->StartWriting(outcome.Stats().totalRecords, &checked);
    // The verifier takes the place of an output writer, so the sorted records are checked as they
    // stream by and stored nowhere.
    status = WriteSortedRecords(*outcome.Sorted(), verifier, records, &checked);
    // Stopped before the status is examined, so that on failure too the meter is done with checked
    // before that counter goes out of scope.
    if (progress) progress->Stop();
    if (!status.IsOK()) return status;

    const auto& stats = outcome.Stats();
    // Without a merge no chunk was written as a run, so the count is printed as 0 whatever
    // stats.chunks holds.
    std::printf("sorted in %.2f s: %zu chunks written as runs, merged in %zu merge %s\n",
                outcome.Seconds(), stats.merges.empty() ? std::size_t{0} : stats.chunks.size(),
                stats.merges.size(), stats.merges.size() == 1 ? "group" : "groups");
    std::printf(
        "verified: %llu records in key order; %llu neighbours with equal keys kept "
        "their input order; every record came out once, bit for bit\n",
        static_cast<unsigned long long>(records), static_cast<unsigned long long>(verifier.Ties()));
    if (stats.merges.empty()) {
      std::printf(
          "note: the input fitted one chunk, so no runs were merged; try more "
          "--threads or a larger --demo=N\n");
    }
    std::fflush(stdout);
    // JSON goes to stderr, apart from the prose on stdout, so it can be captured on its own.
    if (options.stats == StatsMode::kJson) {
      std::fputs(FormatStatsJson(stats, outcome.FanIn()).c_str(), stderr);
    } else {
      std::fputs(FormatStatsText(stats, outcome.Seconds(), outcome.FanIn()).c_str(), stdout);
    }
  }
  // The command line counts columns from 1, so -k 2 and -k 5:desc are kRegion and kPrice, the
  // demo's own keys.
  std::printf("next: qzsort -k 2 -k 5:desc --stats data.csv -o sorted.csv\n");
  return ToolStatus::OK();
}

}  // namespace QZSortTool
