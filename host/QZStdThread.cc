// QZStdThreadFactory: pools of persistent std::thread workers and std::mutex locks.
//
// A pool's workers sleep on a condition variable between calls of RunTasks. RunTasks publishes
// the task list under the pool's mutex; each worker takes the next unclaimed index, runs that
// task outside the mutex and counts it finished. The caller waits until every task of the list
// has finished, so each task runs exactly once and at most `threads` run at a time.
#include "qzfilesort931r/QZStdThread.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace QZThread_931 {

namespace {

class StdThreadPool final : public IQZThreadPool {
 public:
  explicit StdThreadPool(int threads) {
    int count = threads > 1 ? threads : 1;
    workers_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      try {
        workers_.emplace_back([this] { WorkerLoop(); });
      } catch (const std::system_error&) {
        // The system would give no more threads: the pool works with those it has (with none,
        // RunTasks runs the tasks on the caller's thread).
        break;
      }
    }
  }

  ~StdThreadPool() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // REQUIRES: not called from one of this pool's own tasks.
  void RunTasks(std::vector<IQZThreadTask*>& tasks) override {
    std::lock_guard<std::mutex> serial(runMutex_);
    if (tasks.empty()) return;
    if (workers_.empty()) {
      for (IQZThreadTask* task : tasks) {
        if (task != nullptr) task->Run();
      }
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    tasks_ = &tasks;
    next_ = 0;
    finished_ = 0;
    wake_.notify_all();
    done_.wait(lock, [&] { return finished_ == tasks.size(); });
    tasks_ = nullptr;
  }

 private:
  void WorkerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (tasks_ != nullptr && next_ < tasks_->size()); });
      if (stopping_) return;
      IQZThreadTask* task = (*tasks_)[next_++];
      std::size_t total = tasks_->size();
      lock.unlock();
      if (task != nullptr) task->Run();
      lock.lock();
      if (++finished_ == total) done_.notify_one();
    }
  }

  std::mutex runMutex_;                           //!< makes concurrent RunTasks calls take turns
  std::mutex mutex_;                              //!< guards the fields below
  std::condition_variable wake_;                  //!< workers wait here for tasks or the stop
  std::condition_variable done_;                  //!< RunTasks waits here for the last task
  std::vector<IQZThreadTask*>* tasks_ = nullptr;  //!< the list being run, guarded by mutex_
  std::size_t next_ = 0;                          //!< index of the next unclaimed task, mutex_
  std::size_t finished_ = 0;                      //!< tasks that have returned, mutex_
  bool stopping_ = false;                         //!< the pool is being destroyed, mutex_
  std::vector<std::thread> workers_;              //!< the pool's threads
};

class StdLock final : public IQZLock {
 public:
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }

 private:
  std::mutex mutex_;  //!< the lock itself
};

}  // namespace

IQZThreadPool* QZStdThreadFactory::CreateThreadPool(int threads) {
  return new StdThreadPool(threads);
}

IQZLock* QZStdThreadFactory::CreateLock() {
  return new StdLock();
}

}  // namespace QZThread_931
