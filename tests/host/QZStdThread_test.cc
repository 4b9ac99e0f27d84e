// QZStdThreadFactory: every task runs once on the pool's threads, at most `threads` at a
// time, RunTasks waits for all of them, and a pool serves many calls. Locks exclude.
#include "qzfilesort931r/QZStdThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace QZThread_931 {
namespace {

//! Records its runs, the thread it ran on and how many tasks were running with it.
class ProbeTask : public IQZThreadTask {
 public:
  // The pointers are borrowed and shared by all tasks of a batch, so what they point to must
  // outlive the run.
  ProbeTask(std::atomic<int>* running, std::atomic<int>* peak, std::vector<int>* order,
            std::mutex* orderMutex, int index, int sleepMicros)
      : running_(running),
        peak_(peak),
        order_(order),
        orderMutex_(orderMutex),
        index_(index),
        sleepMicros_(sleepMicros) {}

  bool Run() override {
    int now = running_->fetch_add(1) + 1;
    int seen = peak_->load();
    // Raises the peak to at least `now`. A failed exchange reloads `seen`: with now 3 and seen 2,
    // if another task stores 4 first, `seen` becomes 4 and the loop ends without lowering the
    // peak.
    while (seen < now && !peak_->compare_exchange_weak(seen, now)) {
    }
    {
      // push_back needs the lock, but the block ends before the sleep; holding it longer would
      // serialise the tasks and hide any overlap.
      std::lock_guard<std::mutex> lock(*orderMutex_);
      order_->push_back(index_);
    }
    // A plain field, so it may be read only once RunTasks has returned.
    thread_ = std::this_thread::get_id();
    if (sleepMicros_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(sleepMicros_));
    runs_.fetch_add(1);
    running_->fetch_sub(1);
    return true;
  }

  int Runs() const { return runs_.load(); }
  std::thread::id Thread() const { return thread_; }

 private:
  std::atomic<int>* running_;
  std::atomic<int>* peak_;
  std::vector<int>* order_;
  std::mutex* orderMutex_;
  int index_;
  int sleepMicros_;
  std::atomic<int> runs_{0};
  std::thread::id thread_;
};

// `tasks` owns the probes and `list` holds the same ones, in index order, as RunTasks takes them.
// The probes point into this object, so it must outlive the call.
struct Batch {
  Batch(int count, int sleepMicros) {
    for (int i = 0; i < count; ++i) {
      tasks.push_back(
          std::make_unique<ProbeTask>(&running, &peak, &order, &orderMutex, i, sleepMicros));
      list.push_back(tasks.back().get());
    }
  }
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<int> order;
  std::mutex orderMutex;
  std::vector<std::unique_ptr<ProbeTask>> tasks;
  std::vector<IQZThreadTask*> list;
};

TEST(QZStdThreadTest, EveryTaskRunsOnceOnAtMostThreadsThreads) {
  QZStdThreadFactory factory;
  struct Case {
    int threads, tasks, expectedThreads;
  };
  // Asking for 0 or -3 threads must still give one working thread. {3, 2, 3} has fewer tasks than
  // threads; the last column is an upper limit, not a count that must be reached.
  const Case cases[] = {{4, 40, 4}, {3, 2, 3}, {1, 10, 1}, {0, 5, 1}, {-3, 5, 1}, {7, 7, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.tasks << " tasks");
    std::unique_ptr<IQZThreadPool> pool(factory.CreateThreadPool(c.threads));
    ASSERT_NE(pool, nullptr);
    // Sleeping 2000 microseconds makes tasks overlap, so a pool running too many at once would
    // show in the peak.
    Batch batch(c.tasks, 2000);
    pool->RunTasks(batch.list);
    // RunTasks has waited for all of them.
    std::set<std::thread::id> threads;
    for (const auto& task : batch.tasks) {
      EXPECT_EQ(task->Runs(), 1);
      EXPECT_NE(task->Thread(), std::this_thread::get_id());
      threads.insert(task->Thread());
    }
    EXPECT_EQ(batch.running.load(), 0);
    EXPECT_LE(batch.peak.load(), c.expectedThreads);
    EXPECT_LE(threads.size(), static_cast<std::size_t>(c.expectedThreads));
    EXPECT_EQ(batch.order.size(), static_cast<std::size_t>(c.tasks));
    // Only a single thread fixes the start order, which must then be the list's.
    if (c.expectedThreads == 1) {
      std::vector<int> inOrder(c.tasks);
      for (int i = 0; i < c.tasks; ++i) inOrder[i] = i;
      EXPECT_EQ(batch.order, inOrder);
    }
  }
}

TEST(QZStdThreadTest, PoolServesManyCalls) {
  QZStdThreadFactory factory;
  std::unique_ptr<IQZThreadPool> pool(factory.CreateThreadPool(3));
  std::set<std::thread::id> threads;
  for (int round = 0; round < 200; ++round) {
    // Batches cycle through 0 to 8 tasks, so empty lists and lists shorter and longer than the
    // pool's three threads all occur.
    Batch batch(round % 9, 0);
    pool->RunTasks(batch.list);
    for (const auto& task : batch.tasks) {
      ASSERT_EQ(task->Runs(), 1) << round;
      threads.insert(task->Thread());
    }
    ASSERT_LE(batch.peak.load(), 3);
  }
  // The same persistent threads serve every call.
  EXPECT_LE(threads.size(), 3u);
}

class CountingTask : public IQZThreadTask {
 public:
  CountingTask(IQZLock* lock, long* counter) : lock_(lock), counter_(counter) {}
  bool Run() override {
    for (int i = 0; i < 20000; ++i) {
      lock_->Lock();
      // A plain, non-atomic increment: without mutual exclusion two tasks could read the same
      // value and lose a count, leaving the total below 160000.
      ++*counter_;
      lock_->Unlock();
    }
    return true;
  }

 private:
  IQZLock* lock_;
  long* counter_;
};

TEST(QZStdThreadTest, LockExcludes) {
  QZStdThreadFactory factory;
  std::unique_ptr<IQZThreadPool> pool(factory.CreateThreadPool(4));
  std::unique_ptr<IQZLock> lock(factory.CreateLock());
  ASSERT_NE(lock, nullptr);
  long counter = 0;
  std::vector<std::unique_ptr<CountingTask>> tasks;
  std::vector<IQZThreadTask*> list;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(std::make_unique<CountingTask>(lock.get(), &counter));
    list.push_back(tasks.back().get());
  }
  pool->RunTasks(list);
  EXPECT_EQ(counter, 8 * 20000);
}

TEST(QZStdThreadTest, IdlePoolIsDestroyed) {
  QZStdThreadFactory factory;
  // There is nothing to assert: the test passes when each delete returns, and a destructor stuck
  // waiting for threads that never got a task would hang here.
  for (int threads : {1, 2, 16}) delete factory.CreateThreadPool(threads);
}

}  // namespace
}  // namespace QZThread_931
