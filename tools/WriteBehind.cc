// The helper thread of WriteBehind. The semaphores order every access to the job fields: the
// owner writes them before releasing queued_ and reads error_ after acquiring done_.
#include "WriteBehind.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace QZSortTool {

WriteBehind::~WriteBehind() {
  Wait();
  if (thread_.joinable()) {
    stop_ = true;
    queued_.release();
    thread_.join();
  }
}

bool WriteBehind::Submit(int fd, const char* data, std::size_t bytes) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  fd_ = fd;
  data_ = data;
  bytes_ = bytes;
  inFlight_ = true;
  queued_.release();
  return true;
}

int WriteBehind::Wait() {
  if (!inFlight_) return 0;
  done_.acquire();
  inFlight_ = false;
  return error_;
}

void WriteBehind::Loop() {
  for (;;) {
    queued_.acquire();
    if (stop_) return;
    int error = 0;
    while (bytes_ > 0) {
      const ssize_t wrote = ::write(fd_, data_, bytes_);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        error = wrote < 0 ? errno : EIO;
        break;
      }
      data_ += wrote;
      bytes_ -= static_cast<std::size_t>(wrote);
    }
    error_ = error;
    done_.release();
  }
}

}  // namespace QZSortTool
