// Buffered reading of the tool's input.
#include "input/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QZSortTool {

namespace {

//! Bytes read from the descriptor at a time; a line longer than this grows the buffer.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;

}  // namespace

InputFile::~InputFile() {
  if (ownsFd_ && fd_ >= 0) close(fd_);
}

ToolStatus InputFile::Open(const std::string& path) {
  if (path.empty() || path == "-") {
    fd_ = STDIN_FILENO;
    ownsFd_ = false;
    name_ = "standard input";
  } else {
    name_ = path;
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      return ToolStatus::Failure(name_ + ": cannot open: " + std::strerror(errno));
    }
    ownsFd_ = true;
  }
  struct stat info;
  if (fstat(fd_, &info) != 0) {
    return ToolStatus::Failure(name_ + ": cannot read: " + std::strerror(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    return ToolStatus::Failure(name_ + ": is a directory");
  }
  if (S_ISREG(info.st_mode)) {
    size_ = static_cast<std::uint64_t>(info.st_size);
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  buffer_.resize(kReadBytes);
  return ToolStatus::OK();
}

std::size_t InputFile::ReadSome(char* into, std::size_t bytes) {
  for (;;) {
    ssize_t got = read(fd_, into, bytes);
    if (got >= 0) {
      if (spool_ != nullptr && got > 0 && !spool_->Append(into, static_cast<std::size_t>(got))) {
        if (status_.IsOK()) status_ = spool_->Status();
        return 0;
      }
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    if (status_.IsOK()) {
      status_ = ToolStatus::Failure(name_ + ": read error: " + std::strerror(errno));
    }
    return 0;
  }
}

bool InputFile::Fill() {
  if (atEnd_ || !status_.IsOK()) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  std::size_t got = ReadSome(buffer_.data() + end_, buffer_.size() - end_);
  if (got == 0) {
    atEnd_ = true;
    return false;
  }
  end_ += got;
  return true;
}

bool InputFile::SetSpool(InputSpool* spool) {
  spool_ = spool;
  if (end_ > begin_ && !spool_->Append(buffer_.data() + begin_, end_ - begin_)) {
    if (status_.IsOK()) status_ = spool_->Status();
    return false;
  }
  return true;
}

std::string_view InputFile::Peek(std::size_t bytes) {
  while (end_ - begin_ < bytes) {
    if (!Fill()) break;
  }
  return std::string_view(buffer_.data() + begin_, end_ - begin_);
}

void InputFile::Consume(std::size_t bytes) {
  begin_ += bytes;
  consumed_.store(consumed_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

bool InputFile::ReadLine(std::string_view* line) {
  std::size_t searched = begin_;
  for (;;) {
    const void* newline = std::memchr(buffer_.data() + searched, '\n', end_ - searched);
    if (newline != nullptr) {
      std::size_t at = static_cast<const char*>(newline) - buffer_.data();
      *line = std::string_view(buffer_.data() + begin_, at - begin_);
      consumed_.store(consumed_.load(std::memory_order_relaxed) + (at + 1 - begin_),
                      std::memory_order_relaxed);
      begin_ = at + 1;
      return true;
    }
    std::size_t scanned = end_ - begin_;
    if (!Fill()) break;
    searched = begin_ + scanned;
  }
  if (!status_.IsOK() || begin_ == end_) return false;
  // The last line of an input that does not end in '\n'.
  *line = std::string_view(buffer_.data() + begin_, end_ - begin_);
  consumed_.store(consumed_.load(std::memory_order_relaxed) + (end_ - begin_),
                  std::memory_order_relaxed);
  begin_ = end_;
  return true;
}

std::size_t InputFile::Read(void* buffer, std::size_t bytes) {
  char* into = static_cast<char*>(buffer);
  std::size_t done = std::min(bytes, end_ - begin_);
  std::memcpy(into, buffer_.data() + begin_, done);
  begin_ += done;
  while (done < bytes && !atEnd_ && status_.IsOK()) {
    std::size_t got = ReadSome(into + done, bytes - done);
    if (got == 0) {
      atEnd_ = status_.IsOK();
      break;
    }
    done += got;
  }
  consumed_.store(consumed_.load(std::memory_order_relaxed) + done, std::memory_order_relaxed);
  return done;
}

ToolStatus InputFile::Rewind() {
  if (!status_.IsOK()) return status_;
  if (lseek(fd_, 0, SEEK_SET) != 0) {
    return ToolStatus::Failure(name_ +
                               ": cannot read the input a second time: " + std::strerror(errno));
  }
  begin_ = end_ = 0;
  atEnd_ = false;
  consumed_.store(0, std::memory_order_relaxed);
  return ToolStatus::OK();
}

}  // namespace QZSortTool
