// The solve driver over a scripted problem whose parts log their stages.
#include "framework/SolveProblem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/Status.h"
#include "qzfilesort931r/QZStdThread.h"

namespace QZMath_931 {
namespace {

//! A lock that records whether it is held, so that parts can check it.
class RecordingLock : public QZThread_931::IQZLock {
 public:
  void Lock() override {
    mutex.lock();
    held = true;
  }
  void Unlock() override {
    held = false;
    mutex.unlock();
  }
  std::mutex mutex;
  std::atomic<bool> held{false};
};

//! Hands out real pools and RecordingLocks; the first lock made is the input lock.
class RecordingThreadFactory : public QZThread_931::IQZThreadFactory {
 public:
  QZThread_931::IQZThreadPool* CreateThreadPool(int threads) override {
    return inner.CreateThreadPool(threads);
  }
  QZThread_931::IQZLock* CreateLock() override {
    auto* lock = new RecordingLock;
    locks.push_back(lock);
    return lock;
  }
  QZThread_931::QZStdThreadFactory inner;
  std::vector<RecordingLock*> locks;  // valid only while the driver runs
};

//! Where and how a scripted part fails.
struct Script {
  int pieces = 2;              //!< pieces of shared input
  std::string failStage;       //!< "LoadInput", "Solve" or "StoreResult"; empty for none
  int failAtPiece = -1;        //!< the piece whose stage fails
  bool throwInstead = false;   //!< throw std::bad_alloc instead of returning status 7
  int nullPartAt = -1;         //!< CreatePart gives null on this call
  int loadMicros = 0;          //!< how long each LoadInput holds the input lock
  int prepareSteps = 0;        //!< PrepareLoad calls of one wait that return true
  bool prepareThrows = false;  //!< PrepareLoad throws at its first call
};

class ScriptedProblem;

class ScriptedPart : public ProblemPartBase {
 public:
  ScriptedPart(ScriptedProblem& problem, int id) : problem(problem), id(id) {}
  ~ScriptedPart() override;
  QZStatus LoadInput(bool& moreInput) override;
  QZStatus PrepareLoad(bool& more) override;
  QZStatus Solve() override;
  QZStatus StoreResult() override;

 private:
  QZStatus Stage(const char* name);
  ScriptedProblem& problem;
  int id;
  int piece = -1;
  int prepared = 0;  //!< PrepareLoad calls since the last LoadInput
};

class ScriptedProblem : public ProblemBase {
 public:
  explicit ScriptedProblem(Script script) : script(std::move(script)) {}
  ProblemPartBase* CreatePart() override {
    const int call = partsMade++;
    if (call == script.nullPartAt) return nullptr;
    return new ScriptedPart(*this, call);
  }
  void Log(const std::string& entry) {
    std::lock_guard<std::mutex> guard(logMutex);
    log.push_back(entry);
  }

  Script script;
  std::mutex logMutex;
  std::vector<std::string> log;
  int nextPiece = 0;  //!< guarded by the input lock
  int partsMade = 0;
  std::atomic<int> loadsAfterEnd{0};
  std::atomic<int> partsDestroyedWithoutInputLock{0};
  std::atomic<int> prepareCalls{0};
  std::atomic<int> preparesAfterTheLastStep{0};  //!< calls after a false or a throw
  std::vector<int> destructionOrder;             //!< guarded by the input lock
  RecordingThreadFactory* threads = nullptr;
};

ScriptedPart::~ScriptedPart() {
  problem.Log("destroy" + std::to_string(id));
  problem.destructionOrder.push_back(id);
  if (problem.threads != nullptr && !problem.threads->locks.empty() &&
      !problem.threads->locks[0]->held.load()) {
    ++problem.partsDestroyedWithoutInputLock;
  }
}

QZStatus ScriptedPart::Stage(const char* name) {
  problem.Log(name);
  if (problem.script.failStage == name && piece == problem.script.failAtPiece) {
    if (problem.script.throwInstead) throw std::bad_alloc();
    return ErrorStatus(7);
  }
  return QZStatus();
}

QZStatus ScriptedPart::LoadInput(bool& moreInput) {
  prepared = 0;
  if (problem.script.loadMicros > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(problem.script.loadMicros));
  }
  if (problem.nextPiece >= problem.script.pieces) ++problem.loadsAfterEnd;
  piece = problem.nextPiece++;
  if (problem.nextPiece >= problem.script.pieces) moreInput = false;
  return Stage("LoadInput");
}
QZStatus ScriptedPart::PrepareLoad(bool& more) {
  ++problem.prepareCalls;
  if (prepared >= problem.script.prepareSteps) ++problem.preparesAfterTheLastStep;
  ++prepared;
  if (problem.script.prepareThrows) throw std::runtime_error("prepare");
  more = prepared < problem.script.prepareSteps;
  return QZStatus();
}
QZStatus ScriptedPart::Solve() {
  return Stage("Solve");
}
QZStatus ScriptedPart::StoreResult() {
  return Stage("StoreResult");
}

TEST(SolveProblem, OneThreadRunsTheCyclesInOrder) {
  ScriptedProblem problem(Script{});
  QZThread_931::QZStdThreadFactory threads;
  const QZStatus status = SolveProblem(problem, threads, 1);
  EXPECT_TRUE(status.IsOK());
  const std::vector<std::string> expected = {"LoadInput", "Solve",       "StoreResult", "LoadInput",
                                             "Solve",     "StoreResult", "destroy0"};
  EXPECT_EQ(problem.log, expected);
}

TEST(SolveProblem, OneThreadNoPartIsStatus3) {
  Script script;
  script.nullPartAt = 0;
  ScriptedProblem problem(script);
  QZThread_931::QZStdThreadFactory threads;
  EXPECT_EQ(SolveProblem(problem, threads, 1).GetCode(), 3);
  EXPECT_TRUE(problem.log.empty());
}

TEST(SolveProblem, OneThreadReturnsTheFailingStagesOwnStatus) {
  for (const char* stage : {"LoadInput", "Solve", "StoreResult"}) {
    SCOPED_TRACE(stage);
    Script script;
    script.failStage = stage;
    script.failAtPiece = 0;
    ScriptedProblem problem(script);
    QZThread_931::QZStdThreadFactory threads;
    EXPECT_EQ(SolveProblem(problem, threads, 1).GetCode(), 7);
    // Nothing runs after the failing stage but the part's destruction.
    EXPECT_EQ(problem.log[problem.log.size() - 2], stage);
    EXPECT_EQ(problem.log.back(), "destroy0");
  }
}

TEST(SolveProblem, OneThreadExceptionLeavesAfterThePartIsDestroyed) {
  Script script;
  script.failStage = "Solve";
  script.failAtPiece = 1;
  script.throwInstead = true;
  ScriptedProblem problem(script);
  QZThread_931::QZStdThreadFactory threads;
  EXPECT_THROW(SolveProblem(problem, threads, 1), std::bad_alloc);
  EXPECT_EQ(problem.log.back(), "destroy0");
}

TEST(SolveProblem, SeveralThreadsReadEveryPieceOnceAndDestroyPartsUnderTheInputLock) {
  for (int threadNumber : {2, 3, 8, 15}) {
    SCOPED_TRACE(threadNumber);
    Script script;
    script.pieces = 200;
    ScriptedProblem problem(script);
    RecordingThreadFactory threads;
    problem.threads = &threads;
    EXPECT_TRUE(SolveProblem(problem, threads, threadNumber).IsOK());
    EXPECT_EQ(problem.loadsAfterEnd.load(), 0);
    EXPECT_EQ(problem.partsDestroyedWithoutInputLock.load(), 0);
    ASSERT_EQ(static_cast<int>(problem.destructionOrder.size()), threadNumber);
    for (int i = 0; i < threadNumber; ++i) EXPECT_EQ(problem.destructionOrder[i], i);
    int loads = 0;
    for (const std::string& entry : problem.log) loads += entry == "LoadInput";
    EXPECT_GE(loads, 200);
  }
}

TEST(SolveProblem, TasksPrepareTheirNextLoadOnlyWhileAnotherHoldsOrAwaitsTheLock) {
  // Loads that hold the lock for a while make the other tasks wait: they prepare until their
  // part says it is done, and never again in the same wait. One thread never waits, so it
  // never prepares. Every piece is read once; a preparation that throws fails the problem as
  // a stage does, with no load after the failure.
  for (int threadNumber : {1, 4}) {
    for (bool throws : {false, true}) {
      SCOPED_TRACE(testing::Message() << threadNumber << " threads" << (throws ? ", throws" : ""));
      Script script;
      script.pieces = 60;
      script.loadMicros = 300;
      script.prepareSteps = 3;
      script.prepareThrows = throws;
      ScriptedProblem problem(script);
      RecordingThreadFactory threads;
      problem.threads = &threads;
      const QZStatus status = SolveProblem(problem, threads, threadNumber);
      EXPECT_EQ(problem.loadsAfterEnd.load(), 0);
      int loads = 0;
      for (const std::string& entry : problem.log) loads += entry == "LoadInput";
      if (threadNumber == 1) {
        EXPECT_TRUE(status.IsOK());
        EXPECT_EQ(problem.prepareCalls.load(), 0);
        EXPECT_EQ(loads, 60);
      } else if (throws) {
        EXPECT_EQ(status.GetCode(), kStatusWorkerFailed);
        EXPECT_LT(loads, 60);
      } else {
        EXPECT_TRUE(status.IsOK());
        EXPECT_GT(problem.prepareCalls.load(), 0);
        EXPECT_EQ(problem.preparesAfterTheLastStep.load(), 0);
        EXPECT_EQ(loads, 60);
      }
    }
  }
}

TEST(SolveProblem, SeveralThreadsAnyFailureIs303AfterEveryCycleEnded) {
  for (const char* stage : {"LoadInput", "Solve", "StoreResult"}) {
    for (bool throwInstead : {false, true}) {
      SCOPED_TRACE(std::string(stage) + (throwInstead ? " throws" : " fails"));
      Script script;
      script.pieces = 100;
      script.failStage = stage;
      script.failAtPiece = 17;
      script.throwInstead = throwInstead;
      // Loads that take a little time, so that the other tasks cannot load every piece before
      // the failing stage of piece 17 has returned.
      script.loadMicros = 100;
      ScriptedProblem problem(script);
      RecordingThreadFactory threads;
      problem.threads = &threads;
      const QZStatus status = SolveProblem(problem, threads, 4);
      EXPECT_EQ(status.GetCode(), 303);
      EXPECT_TRUE(status.IsError());
      // Every cycle that got past its LoadInput finished: each Solve that succeeded was
      // followed by its StoreResult, and the loading stopped well before the end.
      int loads = 0, solves = 0, stores = 0;
      for (const std::string& entry : problem.log) {
        loads += entry == "LoadInput";
        solves += entry == "Solve";
        stores += entry == "StoreResult";
      }
      EXPECT_LT(loads, 100);
      EXPECT_LE(stores, solves);
      EXPECT_GE(stores, solves - 1);
      EXPECT_EQ(problem.destructionOrder.size(), 4u);
    }
  }
}

TEST(SolveProblem, SeveralThreadsNoPartIsStatus3AndNoStageRuns) {
  Script script;
  script.nullPartAt = 2;
  ScriptedProblem problem(script);
  RecordingThreadFactory threads;
  problem.threads = &threads;
  EXPECT_EQ(SolveProblem(problem, threads, 4).GetCode(), 3);
  const std::vector<std::string> expected = {"destroy0", "destroy1"};
  EXPECT_EQ(problem.log, expected);
  EXPECT_EQ(problem.partsDestroyedWithoutInputLock.load(), 0);
}

TEST(SolveProblem, ZeroThreadsRunNoTask) {
  ScriptedProblem problem(Script{});
  QZThread_931::QZStdThreadFactory threads;
  EXPECT_TRUE(SolveProblem(problem, threads, 0).IsOK());
  EXPECT_TRUE(problem.log.empty());
}

}  // namespace
}  // namespace QZMath_931
