// Support for the reliability tests: a sort shape, a runner that sorts through the problem
// with any storage factory and reads the output back twice, and the judgement of what a sort
// gave against the reference.
//
// The rule every test here checks: a sort either reports an error, or it reports success
// (plain success when the input fitted one chunk, the end warning 320005 when runs were
// merged) and every read pass of its output ends in state 1 with exactly the reference
// records, bit for bit, or ends in a failure state (2 or more). Nothing in between.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "SortHarness.h"
#include "facade/MainProcess.h"
#include "qzfilesort931r/QZCommon.h"
#include "qzfilesort931r/QZMemoryStorage.h"
#include "qzfilesort931r/QZRecordSources.h"
#include "qzfilesort931r/QZStdThread.h"

namespace qztest {

//! What to sort and how.
struct SortShape {
  std::string name;
  std::uint32_t width;
  std::vector<SortKey> keys;
  std::uint64_t records;
  Values kind;
  std::uint64_t memoryTarget;  //!< given to the problem directly, so it may be tiny
  int threads;
  std::uint32_t fanIn = QZMath_931::kDefaultMergeFanIn;  //!< most runs of a merge group
  //! Rows a group needs to be merged in key ranges on several threads, and the rows between
  //! index entries of the runs.
  std::uint64_t minimumSplitRows = QZMath_931::kDefaultMinimumSplitRows;
  std::uint32_t indexStride = QZMath_931::RunIndex::kDefaultStride;
};

//! Read passes made over every output.
inline constexpr int kReadPasses = 2;

//! What one sort gave.
struct SortOutcome {
  QZStatus status;
  bool hadOutput = false;                  //!< Sort made an output iterator
  int passState[kReadPasses] = {};         //!< GetStatus after each pass
  bool passExact[kReadPasses] = {};        //!< the pass gave exactly the expected records
  std::uint64_t liveStorages = 0;          //!< storages of the factory alive after everything
  QZFileSort::Statistics stats;            //!< the figures of the sort
  std::uint64_t groupsMergedInRanges = 0;  //!< merge groups split into key ranges
};

//! Sorts `values` as `shape` says with storages from `factory`, destroys the sort, reads the
//! output in kReadPasses passes, destroys the output, and counts the storages still alive.
inline SortOutcome RunSort(const SortShape& shape, const std::vector<double>& values,
                           const std::vector<double>& expected,
                           QZCommon_931::QZMemoryStorageFactory& factory) {
  SortOutcome outcome;
  QZCommon_931::QZMemoryRecordIter input(values.data(), values.size() / shape.width,
                                         static_cast<int>(shape.width));
  QZThread_931::QZStdThreadFactory threadFactory;
  std::unique_ptr<QZCommon_931::MultiPassRecordIter> output;
  {
    QZMath_931::MainProcess problem(input, shape.keys, shape.width, factory, threadFactory,
                                    &outcome.stats);
    problem.memoryTarget = shape.memoryTarget;
    problem.threadNumber = shape.threads;
    problem.mergeFanIn = shape.fanIn;
    problem.minimumSplitRows = shape.minimumSplitRows;
    problem.runIndexStride = shape.indexStride;
    outcome.status = problem.Sort();
    outcome.groupsMergedInRanges = problem.groupsMergedInRanges;
    output = std::move(problem.output);
  }
  outcome.hadOutput = output != nullptr;
  if (output) {
    for (int pass = 0; pass < kReadPasses; ++pass) {
      const std::vector<double> got = ReadAll(*output, shape.width, &outcome.passState[pass]);
      outcome.passExact[pass] = BitEqual(got, expected);
    }
  }
  output.reset();
  outcome.liveStorages = factory.Counts().live;
  return outcome;
}

//! The statuses a failed sort may report.
inline bool IsSortErrorCode(long code) {
  return code == QZMath_931::kStatusStorageFailed || code == QZMath_931::kStatusNoResource ||
         code == QZMath_931::kStatusWriteFailed || code == QZMath_931::kStatusWorkerFailed;
}

//! How a sort under a fault ended.
struct Tally {
  long tried = 0;         //!< sorts run
  long sortErrors = 0;    //!< Sort reported an error
  long readFailures = 0;  //!< Sort succeeded, a read pass ended in a failure state
  long exact = 0;         //!< Sort succeeded and every pass gave the exact output
  long wrong = 0;         //!< Sort succeeded and a pass ended as if complete with wrong records

  void Add(const Tally& other) {
    tried += other.tried;
    sortErrors += other.sortErrors;
    readFailures += other.readFailures;
    exact += other.exact;
    wrong += other.wrong;
  }
};

//! Judges one outcome: adds it to `tally` and reports every breach of the rule (with
//! `context` naming the fault) as a test failure. `success` is the status of the sort without
//! a fault, the only success it may report.
inline void Judge(const SortOutcome& outcome, const QZStatus& success, const std::string& context,
                  Tally& tally) {
  ++tally.tried;
  EXPECT_EQ(outcome.liveStorages, 0u) << context << ": storages left behind";
  if (outcome.status.IsError()) {
    ++tally.sortErrors;
    EXPECT_TRUE(IsSortErrorCode(outcome.status.GetCode()))
        << context << ": unexpected status " << outcome.status.GetCode();
    return;
  }
  EXPECT_EQ(outcome.status.GetCode(), success.GetCode()) << context;
  EXPECT_EQ(outcome.status.IsWarning(), success.IsWarning()) << context;
  EXPECT_TRUE(outcome.hadOutput) << context << ": success without an output";
  bool failed = false;
  bool wrong = false;
  for (int pass = 0; pass < kReadPasses; ++pass) {
    const int state = outcome.passState[pass];
    EXPECT_NE(state, 0) << context << ": pass " << pass << " stopped while valid";
    if (state >= 2) {
      failed = true;
    } else if (state == 1 && !outcome.passExact[pass]) {
      wrong = true;
    }
  }
  EXPECT_FALSE(wrong) << context << ": a success with a wrong output";
  if (wrong) {
    ++tally.wrong;
  } else if (failed) {
    ++tally.readFailures;
  } else {
    ++tally.exact;
  }
}

//! A count from the environment variable `name` (a positive integer), else `fallback`. The
//! sanitizer runs use it to do fewer rounds.
inline long EnvCount(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? value : fallback;
}

}  // namespace qztest
