// HelperThread: one thread that runs one job at a time for its owner, so that the owner can go
// on while the job (reading the next input block, writing a full output buffer) waits for the
// kernel.
#pragma once

#include <functional>
#include <semaphore>
#include <thread>

namespace QZSortTool {

//! One job in flight at most; Submit and Wait are called by the owner's thread alone.
class HelperThread {
 public:
  HelperThread() = default;
  //! Waits for the job in flight and ends the thread.
  ~HelperThread();
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  //! Hands `job` to the thread, starting it on first use. False, with the job not run, when no
  //! thread can be started: the owner then does the work itself.
  //! REQUIRES: nothing in flight (Wait has returned since the last accepted Submit).
  bool Submit(std::function<int()> job);
  //! Waits for the job in flight, if any; its result, or 0 when there was none.
  int Wait();
  //! True from an accepted Submit until Wait returns.
  bool InFlight() const { return inFlight_; }

 private:
  void Loop();

  std::thread thread_;
  std::binary_semaphore queued_{0};  //!< a job, or the stop, is ready for the thread
  std::binary_semaphore done_{0};    //!< the thread finished the job
  bool inFlight_ = false;            //!< owner's view: a job is queued or running
  bool stop_ = false;                //!< set before the last release of queued_
  std::function<int()> job_;         //!< set before queued_ is released
  int result_ = 0;                   //!< the job's result, set before done_ is released
};

}  // namespace QZSortTool
