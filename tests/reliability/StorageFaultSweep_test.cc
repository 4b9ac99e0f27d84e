// Storage faults swept over whole sorts. A sort that needs several runs and merges is run once
// to count its storage calls of every kind, then once for every fault point: the N-th call of
// one kind fails (or every call from the N-th on), counted over run generation, merge, output
// and two read passes of the output. Each such sort must report an error, or succeed with the
// exact output, or fail the read pass; it must never succeed with a wrong output, and it must
// leave no storage alive. The same is done with faults on the output storage alone, and for
// inputs that fit one chunk and go straight to the output.
//
// One sweep is one shape with faults that fail once, or with faults that stay, over every kind
// of call; it prints one line of figures: the fault points tried per kind, the sorts that
// reported an error, those that succeeded but failed a read pass, the exact successes and the
// wrong successes (always 0, or the sweep fails).
//
// Fault points: every N up to kDensePoints, then about kStridedPoints evenly spaced, the last
// few, the first, middle and last call of each phase (chunk writing, merge reading, merge
// writing, output writing, output reading), and one past the last call (no fault at all).
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FaultInjectingStorage.h"
#include "ReliabilityHarness.h"

namespace qztest {
namespace {

using QZMath_931::kStatusEndOfRun;

struct SweepCase {
  SortShape shape;
  bool outputOnly;  //!< faults only on the output storage
  bool direct;      //!< the input fits one chunk: no run is merged
};

std::ostream& operator<<(std::ostream& os, const SweepCase& c) {
  return os << c.shape.name;
}

// Memory targets go to the problem directly: width 5 with two keys and small values makes
// about 40 records a chunk at 2000 bytes a worker, so 320 records make eight runs or more.
const std::vector<SweepCase>& SweepCases() {
  static const std::vector<SweepCase> cases = {
      {{"Merge1Thread", 5, {{3, 1}, {0, -1}}, 320, Values::kMixed, 2000, 1}, false, false},
      {{"Merge3Threads", 5, {{3, 1}, {0, -1}}, 320, Values::kMixed, 6000, 3}, false, false},
      {{"KeysOnly1Thread", 2, {{1, 1}, {0, -1}}, 300, Values::kSmallInts, 1500, 1}, false, false},
      {{"Nasty2Threads", 3, {{0, -1}}, 300, Values::kNasty, 3000, 2}, false, false},
      {{"OutputOnly1Thread", 5, {{3, 1}, {0, -1}}, 320, Values::kMixed, 2000, 1}, true, false},
      {{"OutputOnly4Threads", 5, {{3, 1}, {0, -1}}, 320, Values::kMixed, 8000, 4}, true, false},
      {{"Direct1Thread", 5, {{3, 1}, {0, -1}}, 300, Values::kMixed, 1 << 20, 1}, false, true},
      {{"Direct4Threads", 4, {{1, -1}}, 300, Values::kNasty, 1 << 22, 4}, false, true},
      {{"DirectOutputOnly3Threads", 5, {{2, 1}}, 300, Values::kMixed, 1 << 22, 3}, true, true},
      {{"FanIn3Merge1Thread", 5, {{3, 1}, {0, -1}}, 320, Values::kMixed, 2000, 1, 3}, false, false},
      {{"FanIn4Merge3Threads", 5, {{3, 1}, {0, -1}}, 640, Values::kMixed, 6000, 3, 4},
       false,
       false},
      {{"AllRunsNasty2Threads", 3, {{0, -1}}, 300, Values::kNasty, 3000, 2, UINT32_MAX},
       false,
       false},
      // Groups merged in key ranges on several threads (the nasty values hold no NaN).
      {{"RangesFanIn2Merge3Threads", 5, {{3, 1}, {0, -1}}, 320, Values::kMixed, 6000, 3, 2, 0, 3},
       false,
       false},
      {{"RangesFanIn3Merge4Threads", 4, {{1, 1}}, 480, Values::kMixed, 8000, 4, 3, 0, 2},
       false,
       false},
      {{"RangesAllRunsNasty3Threads", 3, {{0, -1}}, 300, Values::kNasty, 4500, 3, UINT32_MAX, 0, 4},
       false,
       false},
  };
  return cases;
}

constexpr long kDensePoints = 120;
constexpr long kStridedPoints = 120;
constexpr long kLastPoints = 8;

//! The fault points of one kind, from the counting run.
std::set<long> FaultPoints(const FaultPlan& counted, FaultKind kind, long dense, long strided) {
  const long total = counted.Calls(kind);
  std::set<long> points;
  for (long n = 1; n <= total && n <= dense; ++n) points.insert(n);
  if (total > dense) {
    const long stride = std::max(1L, (total - dense) / strided);
    for (long n = dense + stride; n <= total; n += stride) points.insert(n);
  }
  for (long n = std::max(1L, total - kLastPoints); n <= total; ++n) points.insert(n);
  for (int p = 0; p < kFaultPhaseCount; ++p) {
    const long first = counted.FirstCall(kind, static_cast<FaultPhase>(p));
    const long last = counted.LastCall(kind, static_cast<FaultPhase>(p));
    if (first == 0) continue;
    points.insert({first, (first + last) / 2, last});
  }
  points.insert(total + 1);
  return points;
}

constexpr FaultKind kSweptKinds[] = {FaultKind::kCreate, FaultKind::kOpen,  FaultKind::kRead,
                                     FaultKind::kWrite,  FaultKind::kSeek,  FaultKind::kClose,
                                     FaultKind::kTell,   FaultKind::kIsOpen};

//! What one kind of fault gave over its fault points.
struct KindTally {
  long points = 0;  //!< fault points tried
  Tally tally;
};

//! Sweeps the fault points of one kind: counts the calls of a clean run, then runs the sort
//! once per point and judges it. Returns at the first breach of the rule.
KindTally SweepKind(const SweepCase& c, FaultKind kind, bool sticky,
                    const std::vector<double>& values, const std::vector<double>& expected) {
  KindTally result;
  // The counting run: no fault.
  FaultInjectingFactory countingFactory(FaultSpec{kind, 0, false, c.outputOnly});
  const SortOutcome clean = RunSort(c.shape, values, expected, countingFactory);
  EXPECT_FALSE(clean.status.IsError()) << clean.status.GetCode();
  EXPECT_TRUE(clean.passExact[0] && clean.passExact[1]);
  EXPECT_EQ(clean.passState[0], 1);
  EXPECT_EQ(clean.liveStorages, 0u);
  if (c.direct) {
    EXPECT_TRUE(clean.status.IsOK());
    EXPECT_TRUE(clean.stats.merges.empty());
  } else {
    EXPECT_EQ(clean.status.GetCode(), kStatusEndOfRun);
    EXPECT_TRUE(clean.status.IsWarning());
    EXPECT_GE(clean.stats.chunks.size(), 4u) << "the sweep needs at least four runs";
    EXPECT_EQ(clean.stats.merges.size(), MergeGroupCount(clean.stats.chunks.size(), c.shape.fanIn));
    if (c.shape.threads > 1 && c.shape.minimumSplitRows == 0) {
      EXPECT_GT(clean.groupsMergedInRanges, 0u) << "no group was merged in key ranges";
    }
  }
  if (::testing::Test::HasFailure()) return result;
  const FaultPlan& counted = countingFactory.Plan();

  const long dense = sticky ? kDensePoints / 3 : kDensePoints;
  const long strided = sticky ? kStridedPoints / 3 : kStridedPoints;
  bool phaseHit[kFaultPhaseCount] = {};
  for (long n : FaultPoints(counted, kind, dense, strided)) {
    FaultInjectingFactory factory(FaultSpec{kind, n, sticky, c.outputOnly});
    const SortOutcome outcome = RunSort(c.shape, values, expected, factory);
    const std::string context =
        std::string(FaultKindName(kind)) + (sticky ? " from call " : " call ") + std::to_string(n);
    ++result.points;
    Judge(outcome, clean.status, context, result.tally);
    if (factory.Plan().Injected() > 0) {
      phaseHit[static_cast<int>(factory.Plan().InjectedPhase())] = true;
    } else {
      // No call failed, so nothing may differ from the run without a fault.
      EXPECT_FALSE(outcome.status.IsError()) << context;
      EXPECT_TRUE(outcome.passExact[0] && outcome.passExact[1]) << context;
    }
    if (::testing::Test::HasFailure()) return result;
  }

  // On one thread the calls come in the same order every time, so the first call of each
  // phase was hit exactly.
  if (c.shape.threads == 1) {
    for (int p = 0; p < kFaultPhaseCount; ++p) {
      if (counted.FirstCall(kind, static_cast<FaultPhase>(p)) == 0) continue;
      EXPECT_TRUE(phaseHit[p]) << FaultKindName(kind) << ": no fault in "
                               << FaultPhaseName(static_cast<FaultPhase>(p));
    }
  }
  return result;
}

class StorageFaultSweep : public ::testing::TestWithParam<std::tuple<SweepCase, bool>> {};

// One sweep: every kind of call of one shape, failing once or from a call on. Its figures are
// printed as one line.
TEST_P(StorageFaultSweep, ErrorOrExactOutputAtEveryFaultPoint) {
  const auto& [c, sticky] = GetParam();
  const std::vector<double> values =
      MakeValues(c.shape.records, c.shape.width, c.shape.kind, 17 + c.shape.records);
  const std::vector<double> expected = ReferenceSort(values, c.shape.width, c.shape.keys);

  Tally total;
  std::ostringstream points;
  for (FaultKind kind : kSweptKinds) {
    const KindTally kindTally = SweepKind(c, kind, sticky, values, expected);
    total.Add(kindTally.tally);
    points << (points.tellp() > 0 ? ", " : "") << FaultKindName(kind) << " " << kindTally.points;
    if (HasFailure()) break;
  }
  EXPECT_EQ(total.wrong, 0);
  std::cout << "sweep " << c.shape.name << (sticky ? " sticky" : " once")
            << ": fault points tried per kind: " << points.str() << "; errors " << total.sortErrors
            << "; read failures " << total.readFailures << "; exact successes " << total.exact
            << "; wrong successes " << total.wrong << "\n";
}

std::string SweepName(const ::testing::TestParamInfo<StorageFaultSweep::ParamType>& info) {
  const auto& [c, sticky] = info.param;
  return c.shape.name + (sticky ? "_Sticky" : "_Once");
}

INSTANTIATE_TEST_SUITE_P(Sweep, StorageFaultSweep,
                         ::testing::Combine(::testing::ValuesIn(SweepCases()), ::testing::Bool()),
                         SweepName);

}  // namespace
}  // namespace qztest
