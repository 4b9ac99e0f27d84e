// WriteBehind: a helper thread that writes one buffer to a descriptor while its owner fills the
// next, so that the owner does not wait for the kernel's copy of the output.
#pragma once

#include <cstddef>
#include <semaphore>
#include <thread>

namespace QZSortTool {

//! One write in flight at most; Submit and Wait are called by the owner's thread alone.
class WriteBehind {
 public:
  WriteBehind() = default;
  //! Waits for the write in flight and ends the thread.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  //! Hands the helper the write of data[0..bytes) to `fd`, starting the thread on first use.
  //! False, with nothing written, when no thread can be started: the caller then writes itself.
  //! REQUIRES: nothing in flight (Wait has returned since the last Submit); `data` stays
  //! untouched until Wait returns.
  bool Submit(int fd, const char* data, std::size_t bytes);
  //! Waits for the write in flight, if any. 0, or the errno of its failure (EIO when the
  //! descriptor took no byte without an error).
  int Wait();

 private:
  void Loop();

  std::thread thread_;
  std::binary_semaphore queued_{0};  //!< a job, or the stop, is ready for the helper
  std::binary_semaphore done_{0};    //!< the helper finished the job
  bool inFlight_ = false;            //!< owner's view: a job is queued or running
  bool stop_ = false;                //!< set before the last release of queued_
  int fd_ = -1;                      //!< the job, set before queued_ is released
  const char* data_ = nullptr;
  std::size_t bytes_ = 0;
  int error_ = 0;  //!< the job's result, set before done_ is released
};

}  // namespace QZSortTool
