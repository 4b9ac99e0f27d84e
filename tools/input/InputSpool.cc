// The unlinked spool file of an input that cannot be read twice.
#include "input/InputSpool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/MemorySize.h"

namespace QZSortTool {

InputSpool::~InputSpool() {
  if (fd_ >= 0) close(fd_);
}

ToolStatus InputSpool::Create(const std::string& directory, const std::string& shownDirectory,
                              const std::string& inputName) {
  directory_ = shownDirectory;
  inputName_ = inputName;
  std::string pattern = directory + "/spool-XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated copy of
  // the pattern.
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  fd_ = mkostemp(path.data(), O_CLOEXEC);
  if (fd_ < 0) {
    status_ = ToolStatus::Failure("temporary directory " + directory_ + ": " +
                                  std::strerror(errno) + " (a copy of " + inputName + ")");
    return status_;
  }
  // The open descriptor keeps the file's data until the destructor closes it.
  unlink(path.data());
  return ToolStatus::OK();
}

bool InputSpool::Append(const char* data, std::size_t bytes) {
  // A failed Create or an earlier failed write leaves status_ set, so fd_ is not written again.
  if (!status_.IsOK()) return false;
  // One write may take only part: of 100 bytes with 60 taken, the next turn starts 60 further on
  // with 40 left.
  while (bytes > 0) {
    ssize_t wrote = write(fd_, data, bytes);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write that returns 0 sets no errno, so EIO is reported for it.
      int error = wrote < 0 ? errno : EIO;
      status_ = ToolStatus::Failure("temporary directory " + directory_ + ": " +
                                    std::strerror(error) + " (a copy of " + inputName_ +
                                    ", after " + FormatByteCount(size_) + ")");
      return false;
    }
    data += wrote;
    bytes -= static_cast<std::size_t>(wrote);
    size_ += static_cast<std::uint64_t>(wrote);
  }
  return true;
}

}  // namespace QZSortTool
