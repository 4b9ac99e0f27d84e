// A failing stage in one worker of a real several-thread sort. One worker is held inside a run
// write (the middle of its cycle) while a storage call of another worker fails in LoadInput
// (no storage, or it will not open), in Solve (a short write, or a write that throws) or in
// StoreResult (a failed close). The held worker is let go only once the failing worker's task
// has ended. The sort must then report 303, and only after every task has ended and the held
// worker has finished its cycle (closed its run); no worker may begin a new cycle once the
// failure is known (one already inside LoadInput when a later stage failed finishes its cycle),
// no worker may touch a storage after the sort returned, nothing is merged, and no storage is
// left once the sort is destroyed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "SortHarness.h"
#include "facade/MainProcess.h"
#include "qzfilesort931r/QZMemoryStorage.h"
#include "qzfilesort931r/QZRecordSources.h"
#include "qzfilesort931r/QZStdThread.h"

namespace qztest {
namespace {

using QZMath_931::kStatusWorkerFailed;

//! The task index of the pool task running on this thread; -1 on the caller's thread.
thread_local int currentTask = -1;

//! The storage calls the observer watches.
enum class Call { kCreate, kOpen, kWrite, kClose, kOther };

//! Which call of the failing worker fails, and how.
struct FailureCase {
  const char* name;
  Call call;    //!< kCreate, kOpen (LoadInput), kWrite (Solve) or kClose (StoreResult)
  bool throws;  //!< the write throws std::bad_alloc instead of coming up short
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

//! Sees every task, every storage call and every wait for the input lock of one sort, with one
//! clock for all of them, and plays the script: once `armAfter` run storages have been made,
//! the next worker to write is held in that write; then the next call of the case's kind on any
//! other worker fails. A call of LoadInput fails only once a third worker waits for the input
//! lock (when there is a third), so that a worker is sure to take the lock after the failure.
//! The held worker goes on once the failing worker's task has ended. Everything is guarded by
//! one mutex, which also orders the clock readings.
class Observer {
 public:
  Observer(Call failingCall, long armAfter, int threads)
      : failingCall_(failingCall),
        loadStage_(failingCall == Call::kCreate || failingCall == Call::kOpen),
        armAfter_(armAfter),
        threads_(threads) {}

  //! A worker begins or ends waiting for the input lock.
  void InputLockWaiters(int change) {
    std::lock_guard<std::mutex> lock(mutex_);
    inputLockWaiters_ += change;
    changed_.notify_all();
  }

  //! A pool is about to run `count` tasks.
  void BeginTasks(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    taskStart.assign(count, 0);
    taskEnd.assign(count, 0);
    createsAfterFailure.assign(count, 0);
  }
  void TaskStarted(int task) {
    std::lock_guard<std::mutex> lock(mutex_);
    taskStart[task] = ++clock_;
  }
  void TaskEnded(int task) {
    std::lock_guard<std::mutex> lock(mutex_);
    taskEnd[task] = ++clock_;
    changed_.notify_all();
  }
  void TasksReturned() {
    std::lock_guard<std::mutex> lock(mutex_);
    tasksReturned = ++clock_;
  }
  void SortReturned() {
    std::lock_guard<std::mutex> lock(mutex_);
    sortReturned = ++clock_;
  }

  //! Notes a storage call of this thread; true when it is the call that must fail.
  bool OnCall(Call call) {
    std::unique_lock<std::mutex> lock(mutex_);
    const long now = ++clock_;
    const int task = currentTask;
    if (task < 0) {
      if (tasksReturned != 0 && sortReturned == 0 && call == Call::kCreate) ++callerCreatesAfter;
      return false;
    }
    if (sortReturned != 0) ++workerCallsAfterSort;
    // A failure in LoadInput is known to every later LoadInput, since the failing task marks
    // it before it lets go of the input lock; a later failure is known once its task ended.
    if (call == Call::kCreate) {
      ++creates_;
      if (failTask >= 0 && (loadStage_ || taskEnd[failTask] != 0)) ++createsAfterFailure[task];
    }
    if (call == Call::kWrite && heldTask < 0 && creates_ > armAfter_) {
      heldTask = task;
      const bool released = changed_.wait_for(
          lock, std::chrono::seconds(60), [&] { return failTask >= 0 && taskEnd[failTask] != 0; });
      if (!released) heldTimedOut = true;
      heldResumed = ++clock_;
      return false;
    }
    if (call == failingCall_ && heldTask >= 0 && failTask < 0 && task != heldTask) {
      failTask = task;
      failedAt = now;
      if (loadStage_ && threads_ > 2) {
        const bool waiting = changed_.wait_for(lock, std::chrono::seconds(60),
                                               [&] { return inputLockWaiters_ > 0; });
        if (!waiting) waiterTimedOut = true;
      }
      return true;
    }
    if (call == Call::kClose && task == heldTask && heldResumed != 0 && heldClosed == 0) {
      heldClosed = now;
    }
    return false;
  }

  // The figures, read by the test once the sort has returned.
  std::vector<long> taskStart, taskEnd;   //!< clock at each task's start and end; 0: never
  std::vector<long> createsAfterFailure;  //!< storages each task made once the failure was known
  long tasksReturned = 0;                 //!< clock when RunTasks returned
  long sortReturned = 0;                  //!< clock when Sort returned
  int heldTask = -1;                      //!< the task held in a write
  long heldResumed = 0;                   //!< clock when it was let go
  long heldClosed = 0;                    //!< clock of its first close after that
  bool heldTimedOut = false;              //!< it was let go by the time limit
  bool waiterTimedOut = false;            //!< no worker came to wait for the input lock
  int failTask = -1;                      //!< the task whose call failed
  long failedAt = 0;                      //!< clock of that call
  long workerCallsAfterSort = 0;          //!< storage calls of tasks after Sort returned
  long callerCreatesAfter = 0;            //!< storages the caller made after the tasks (merges)

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long clock_ = 0;
  long creates_ = 0;          //!< storages made by tasks
  int inputLockWaiters_ = 0;  //!< workers waiting for the input lock
  Call failingCall_;
  bool loadStage_;  //!< the failing call belongs to LoadInput, under the input lock
  long armAfter_;
  int threads_;
};

//! A lock that tells the observer who waits for it.
class ObservedLock : public QZThread_931::IQZLock {
 public:
  ObservedLock(QZThread_931::IQZLock* inner, Observer* observer)
      : inner_(inner), observer_(observer) {}
  void Lock() override {
    if (observer_ != nullptr) observer_->InputLockWaiters(+1);
    inner_->Lock();
    if (observer_ != nullptr) observer_->InputLockWaiters(-1);
  }
  void Unlock() override { inner_->Unlock(); }

 private:
  std::unique_ptr<QZThread_931::IQZLock> inner_;
  Observer* observer_;  //!< null for locks other than the input lock
};

//! A task that tells the observer when it starts and ends, and marks its thread.
class ObservedTask : public QZThread_931::IQZThreadTask {
 public:
  ObservedTask(QZThread_931::IQZThreadTask* inner, int index, Observer& observer)
      : inner_(inner), index_(index), observer_(observer) {}
  bool Run() override {
    currentTask = index_;
    observer_.TaskStarted(index_);
    const bool result = inner_->Run();
    observer_.TaskEnded(index_);
    currentTask = -1;
    return result;
  }

 private:
  QZThread_931::IQZThreadTask* inner_;
  int index_;
  Observer& observer_;
};

//! A std::thread pool whose tasks are observed.
class ObservedPool : public QZThread_931::IQZThreadPool {
 public:
  ObservedPool(QZThread_931::IQZThreadPool* inner, Observer& observer)
      : inner_(inner), observer_(observer) {}
  void RunTasks(std::vector<QZThread_931::IQZThreadTask*>& tasks) override {
    std::vector<std::unique_ptr<ObservedTask>> observed;
    std::vector<QZThread_931::IQZThreadTask*> list;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      observed.push_back(std::make_unique<ObservedTask>(tasks[i], static_cast<int>(i), observer_));
      list.push_back(observed.back().get());
    }
    observer_.BeginTasks(tasks.size());
    inner_->RunTasks(list);
    observer_.TasksReturned();
  }

 private:
  std::unique_ptr<QZThread_931::IQZThreadPool> inner_;
  Observer& observer_;
};

class ObservedThreadFactory : public QZThread_931::IQZThreadFactory {
 public:
  explicit ObservedThreadFactory(Observer& observer) : observer_(observer) {}
  QZThread_931::IQZThreadPool* CreateThreadPool(int threads) override {
    return new ObservedPool(inner_.CreateThreadPool(threads), observer_);
  }
  //! The driver makes its input lock first, then its output lock.
  QZThread_931::IQZLock* CreateLock() override {
    return new ObservedLock(inner_.CreateLock(), locksMade_++ == 0 ? &observer_ : nullptr);
  }

 private:
  QZThread_931::QZStdThreadFactory inner_;
  Observer& observer_;
  int locksMade_ = 0;
};

//! An in-memory storage that reports its calls and fails the one the observer picks.
class ObservedStorage : public QZCommon_931::QZMemoryStorage {
 public:
  ObservedStorage(std::shared_ptr<Counters> counters, Observer& observer, bool throws)
      : QZMemoryStorage(std::move(counters)), observer_(observer), throws_(throws) {}

  int Open(const char* mode, int* err) override {
    if (observer_.OnCall(Call::kOpen)) return 0;
    return QZMemoryStorage::Open(mode, err);
  }
  int Close(int* err) override {
    if (observer_.OnCall(Call::kClose)) {
      QZMemoryStorage::Close(err);
      return 0;
    }
    return QZMemoryStorage::Close(err);
  }
  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override {
    if (bytes != 0 && observer_.OnCall(Call::kWrite)) {
      if (throws_) throw std::bad_alloc();
      return QZMemoryStorage::Write(buffer, bytes - 1, err);
    }
    return QZMemoryStorage::Write(buffer, bytes, err);
  }
  std::uint64_t Read(void* buffer, std::uint64_t bytes, int* err) override {
    observer_.OnCall(Call::kOther);
    return QZMemoryStorage::Read(buffer, bytes, err);
  }
  int Seek(std::int64_t offset, int origin, int* err) override {
    observer_.OnCall(Call::kOther);
    return QZMemoryStorage::Seek(offset, origin, err);
  }
  std::int64_t Tell(int* err) override {
    observer_.OnCall(Call::kOther);
    return QZMemoryStorage::Tell(err);
  }
  bool IsOpen(int* err) override {
    observer_.OnCall(Call::kOther);
    return QZMemoryStorage::IsOpen(err);
  }

 private:
  Observer& observer_;
  bool throws_;
};

class ObservedStorageFactory : public QZCommon_931::QZMemoryStorageFactory {
 public:
  ObservedStorageFactory(Observer& observer, bool throws) : observer_(observer), throws_(throws) {}

 protected:
  QZCommon_931::QZMemoryStorage* MakeStorage(
      std::shared_ptr<QZCommon_931::QZMemoryStorage::Counters> counters) override {
    if (observer_.OnCall(Call::kCreate)) return nullptr;
    return new ObservedStorage(std::move(counters), observer_, throws_);
  }

 private:
  Observer& observer_;
  bool throws_;
};

class WorkerFailure : public ::testing::TestWithParam<std::tuple<FailureCase, int>> {};

TEST_P(WorkerFailure, Is303OnlyAfterEveryTaskFinishedItsCycle) {
  const auto& [c, threads] = GetParam();
  // 50 to 80 records a chunk at 3000 bytes a worker: hundreds of chunks, so that every worker
  // still has input to take when the failure comes.
  constexpr std::uint32_t kWidth = 6;
  const std::vector<SortKey> keys = {{1, 1}, {4, -1}};
  const std::vector<double> values = MakeValues(30000, kWidth, Values::kMixed, 71);
  constexpr long kArmAfter = 6;

  Observer observer(c.call, kArmAfter, threads);
  ObservedThreadFactory threadFactory(observer);
  ObservedStorageFactory factory(observer, c.throws);
  QZCommon_931::QZMemoryRecordIter input(values.data(), values.size() / kWidth, kWidth);
  QZFileSort::Statistics stats;
  QZStatus status;
  {
    QZMath_931::MainProcess problem(input, keys, kWidth, factory, threadFactory, &stats);
    problem.memoryTarget = 3000 * static_cast<std::uint64_t>(threads);
    problem.threadNumber = threads;
    status = problem.Sort();
    observer.SortReturned();
  }
  EXPECT_EQ(factory.Counts().live, 0u) << "storages left behind";

  ASSERT_GE(observer.heldTask, 0) << "no worker was held in a write";
  ASSERT_GE(observer.failTask, 0) << "no call failed";
  EXPECT_FALSE(observer.heldTimedOut) << "the failing worker's task did not end";
  EXPECT_FALSE(observer.waiterTimedOut) << "no worker came to the input lock";
  EXPECT_TRUE(status.IsError());
  EXPECT_EQ(status.GetCode(), kStatusWorkerFailed);

  // Every task ran and ended before the pool returned, and the pool before Sort did.
  ASSERT_EQ(observer.taskEnd.size(), static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE("task " + std::to_string(t));
    EXPECT_NE(observer.taskStart[t], 0);
    EXPECT_GT(observer.taskEnd[t], observer.taskStart[t]);
    EXPECT_LT(observer.taskEnd[t], observer.tasksReturned);
    // Once a failure is known no task may start a new cycle. A failure in Solve or StoreResult
    // may become known while a task is inside LoadInput already: that cycle is finished.
    if (c.call == Call::kCreate || c.call == Call::kOpen) {
      EXPECT_EQ(observer.createsAfterFailure[t], 0) << "a cycle began after the failure";
    } else {
      EXPECT_LE(observer.createsAfterFailure[t], 1) << "a cycle began after the failure";
    }
  }
  EXPECT_LT(observer.tasksReturned, observer.sortReturned);
  EXPECT_EQ(observer.workerCallsAfterSort, 0);

  // The held worker was in the middle of its cycle when the failure came: it finished it
  // (its run was closed by StoreResult) before its task ended.
  const int held = observer.heldTask;
  EXPECT_GT(observer.heldResumed, observer.taskEnd[observer.failTask]);
  EXPECT_GT(observer.heldClosed, observer.heldResumed) << "the held worker's run was not closed";
  EXPECT_LT(observer.heldClosed, observer.taskEnd[held]);

  // No merge after a failed run generation.
  EXPECT_TRUE(stats.merges.empty());
  EXPECT_EQ(observer.callerCreatesAfter, 0);
}

const FailureCase kFailureCases[] = {
    {"NoRunStorage", Call::kCreate, false},  {"RunStorageWillNotOpen", Call::kOpen, false},
    {"ShortRunWrite", Call::kWrite, false},  {"RunWriteThrows", Call::kWrite, true},
    {"FailedRunClose", Call::kClose, false},
};

std::string FailureName(const ::testing::TestParamInfo<WorkerFailure::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param)) +
         "Threads";
}

INSTANTIATE_TEST_SUITE_P(Stages, WorkerFailure,
                         ::testing::Combine(::testing::ValuesIn(kFailureCases),
                                            ::testing::Values(2, 4, 9)),
                         FailureName);

}  // namespace
}  // namespace qztest
