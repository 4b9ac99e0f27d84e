// The tool's output with its write-then-rename commit.
#include "OutputFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "SignalCleanup.h"

namespace QZSortTool {

namespace {

// Gathers output in a buffer and writes it to a descriptor, for a regular target through a
// temporary file beside it. Open picks the destination, Write and Claim fill the buffer, Commit
// renames the temporary file over the target, and Discard, which the destructor also runs, removes
// it. The first failure stays in status_ and later writes are refused. A non-empty tempPath_ means
// a temporary file still has to be renamed or removed.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

std::string ErrnoText() {
  return std::strerror(errno);
}

}  // namespace

OutputFile::~OutputFile() {
  Discard();
}

ToolStatus OutputFile::Open(const std::string& path) {
  buffer_.resize(kBufferBytes);
  if (path.empty() || path == "-") {
    name_ = "standard output";
    // ownsFd_ stays false, so neither Commit nor Discard closes standard output.
    fd_ = STDOUT_FILENO;
    return ToolStatus::OK();
  }
  name_ = path;
  std::string target = path;
  struct stat info;
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return ToolStatus::Failure(name_ + ": is a directory");
    // Devices and pipes are written in place, since a rename would put a regular file where they
    // stand.
    if (!S_ISREG(info.st_mode)) {
      fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) return ToolStatus::Failure(name_ + ": cannot open: " + ErrnoText());
      ownsFd_ = true;
      return ToolStatus::OK();
    }
    fileMode_ = info.st_mode & 07777;
    char resolved[PATH_MAX];
    // Renaming onto a symbolic link would replace the link, so the file it leads to becomes the
    // target.
    if (realpath(path.c_str(), resolved) != nullptr) target = resolved;
  } else {
    // The mask can only be read by setting it, hence the second call to restore it. A mask of 022
    // gives a new file mode 0644.
    mode_t mask = umask(0);
    umask(mask);
    fileMode_ = 0666 & ~mask;
  }
  // The temporary file shares the target's directory because rename cannot cross file systems:
  // "/data/a.csv" gives "/data/.a.csv.qzsort-XXXXXX".
  std::size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (slash == std::string::npos) directory += '/';
  std::string temp = directory + "." + base + ".qzsort-XXXXXX";
  std::vector<char> pattern(temp.begin(), temp.end());
  pattern.push_back('\0');
  {
    SignalCleanup& cleanup = SignalCleanup::Instance();
    // One lock spans creation and registration, so no other holder of it finds the file made but
    // not yet registered.
    std::unique_lock<std::mutex> held = cleanup.Hold();
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
      return ToolStatus::Failure(name_ + ": cannot create a file in " + directory + ": " +
                                 ErrnoText());
    }
    tempPath_ = pattern.data();
    cleanup.AddFile(tempPath_, held);
  }
  ownsFd_ = true;
  target_ = target;
  return ToolStatus::OK();
}

void OutputFile::Failed(const char* what) {
  if (status_.IsOK()) {
    status_ = ToolStatus::Failure(name_ + ": " + what + ": " + ErrnoText());
  }
}

bool OutputFile::Flush() {
  std::size_t done = 0;
  while (done < used_ && status_.IsOK()) {
    ssize_t wrote = write(fd_, buffer_.data() + done, used_ - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      Failed("write error");
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  used_ = 0;
  return status_.IsOK();
}

char* OutputFile::Claim(std::size_t bytes) {
  if (!status_.IsOK()) return nullptr;
  if (buffer_.size() - used_ < bytes) {
    if (!Flush()) return nullptr;
    // Flush has emptied the buffer, so growing it moves no pending bytes.
    if (buffer_.size() < bytes) buffer_.resize(bytes);
  }
  return buffer_.data() + used_;
}

bool OutputFile::Write(const void* data, std::size_t bytes) {
  if (!status_.IsOK()) return false;
  if (bytes >= buffer_.size()) {
    // Buffered bytes go out first to keep the order; the large piece then skips the copy.
    if (!Flush()) return false;
    const char* from = static_cast<const char*>(data);
    while (bytes > 0) {
      ssize_t wrote = write(fd_, from, bytes);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        Failed("write error");
        return false;
      }
      from += wrote;
      bytes -= static_cast<std::size_t>(wrote);
    }
    return true;
  }
  char* room = Claim(bytes);
  if (room == nullptr) return false;
  std::memcpy(room, data, bytes);
  Advance(bytes);
  return true;
}

ToolStatus OutputFile::Commit() {
  Flush();
  if (!status_.IsOK()) return status_;
  if (ownsFd_) {
    // Permissions are set before the rename, so the target never appears with the temporary file's
    // own.
    if (!tempPath_.empty() && fchmod(fd_, fileMode_) != 0) Failed("cannot set permissions");
    int closed = close(fd_);
    // The descriptor is forgotten even when close fails, so Discard cannot close its number a
    // second time.
    fd_ = -1;
    ownsFd_ = false;
    if (closed != 0) Failed("write error");
    if (!status_.IsOK()) return status_;
  }
  if (!tempPath_.empty()) {
    SignalCleanup& cleanup = SignalCleanup::Instance();
    std::unique_lock<std::mutex> held = cleanup.Hold();
    // On failure tempPath_ stays set, which leaves the removal to Discard.
    if (rename(tempPath_.c_str(), target_.c_str()) != 0) {
      Failed("cannot replace the file");
      return status_;
    }
    cleanup.RemoveFile(tempPath_, held);
    tempPath_.clear();
  }
  return status_;
}

void OutputFile::Discard() {
  if (ownsFd_ && fd_ >= 0) close(fd_);
  fd_ = -1;
  ownsFd_ = false;
  used_ = 0;
  if (!tempPath_.empty()) {
    SignalCleanup& cleanup = SignalCleanup::Instance();
    std::unique_lock<std::mutex> held = cleanup.Hold();
    unlink(tempPath_.c_str());
    cleanup.RemoveFile(tempPath_, held);
    tempPath_.clear();
  }
}

}  // namespace QZSortTool
