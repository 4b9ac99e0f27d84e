// The host thread library (qzthread931r): thread pools, locks and the tasks they run. The
// interfaces are implemented by the host application or by the stand-in of QZStdThread.h.
#pragma once

#include <vector>

#include "qzfilesort931r/Export.h"

namespace QZThread_931 {

//! A unit of work for a thread pool.
class IQZThreadTask {
 public:
  virtual ~IQZThreadTask() = default;
  virtual bool Run() = 0;
};

//! A mutual-exclusion lock; not recursive.
class IQZLock {
 public:
  virtual ~IQZLock() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

//! A pool of threads. RunTasks runs every task's Run on the pool's threads and returns when all
//! of them have returned.
class IQZThreadPool {
 public:
  virtual ~IQZThreadPool() = default;
  virtual void RunTasks(std::vector<IQZThreadTask*>& tasks) = 0;  // returns when every Run returned
};

//! Makes pools and locks; the caller owns the results. It must always give both.
class IQZThreadFactory {
 public:
  virtual ~IQZThreadFactory() = default;
  virtual IQZThreadPool* CreateThreadPool(int threads) = 0;  // caller owns
  virtual IQZLock* CreateLock() = 0;                         // caller owns
};

}  // namespace QZThread_931
