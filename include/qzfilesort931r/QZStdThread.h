// A thread factory on std::thread and std::mutex: pools of a fixed number of threads, and
// plain mutexes as locks. The factory may be used from any thread.
#pragma once

#include "qzfilesort931r/Export.h"
#include "qzfilesort931r/QZThread.h"

namespace QZThread_931 {

class QZTHREAD_API QZStdThreadFactory : public IQZThreadFactory {
 public:
  //! A pool of max(threads, 1) threads; RunTasks hands the tasks out to them in list order and
  //! returns when every Run has returned. An exception from a task's Run ends the process.
  IQZThreadPool* CreateThreadPool(int threads) override;
  //! A std::mutex.
  IQZLock* CreateLock() override;
};

}  // namespace QZThread_931
