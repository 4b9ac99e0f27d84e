// The loop of HelperThread. The semaphores order every access to the job and its result: the
// owner sets job_ before releasing queued_ and reads result_ after acquiring done_.
#include "base/HelperThread.h"

#include <system_error>
#include <utility>

namespace QZSortTool {

HelperThread::~HelperThread() {
  Wait();
  if (thread_.joinable()) {
    stop_ = true;
    queued_.release();
    thread_.join();
  }
}

bool HelperThread::Submit(std::function<int()> job) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  job_ = std::move(job);
  inFlight_ = true;
  queued_.release();
  return true;
}

int HelperThread::Wait() {
  if (!inFlight_) return 0;
  done_.acquire();
  inFlight_ = false;
  return result_;
}

void HelperThread::Loop() {
  for (;;) {
    queued_.acquire();
    if (stop_) return;
    result_ = job_();
    done_.release();
  }
}

}  // namespace QZSortTool
