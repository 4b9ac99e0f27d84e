// The tool's output with its write-then-rename commit.
#include "output/OutputFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/SignalCleanup.h"

namespace QZSortTool {

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
//! The size and alignment of direct writes: the page size, a multiple of every block size
//! that Linux file systems ask direct I/O to align to.
constexpr std::size_t kDirectBlock = 4096;

std::string ErrnoText() {
  return std::strerror(errno);
}

//! WriteOut's result when the encoder failed by itself (out of memory, say): its Error() tells.
constexpr int kEncoderFailed = -1;

//! Writes data[0..bytes) to `fd`, retrying on EINTR; 0, or the errno of the failure (EIO when
//! the descriptor takes no byte without an error). Runs on the helper thread too.
int WriteAll(int fd, const char* data, std::size_t bytes) {
  while (bytes > 0) {
    const ssize_t wrote = write(fd, data, bytes);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return wrote < 0 ? errno : EIO;
    data += wrote;
    bytes -= static_cast<std::size_t>(wrote);
  }
  return 0;
}

}  // namespace

bool OutputFile::Buffer::Reserve(std::size_t bytes, std::size_t keep) {
  if (bytes <= size_) return true;
  const std::size_t rounded = (bytes + kDirectBlock - 1) / kDirectBlock * kDirectBlock;
  char* grown = static_cast<char*>(std::aligned_alloc(kDirectBlock, rounded));
  if (grown == nullptr) return false;
  if (keep > 0) std::memcpy(grown, data_.get(), keep);
  data_.reset(grown);
  size_ = rounded;
  return true;
}

OutputFile::~OutputFile() {
  Discard();
}

ToolStatus OutputFile::Open(const std::string& path, Compressor::Options options,
                            DirectWrites direct) {
  if (!buffer_.Reserve(kBufferBytes, 0)) {
    return ToolStatus::Failure((path.empty() || path == "-" ? "standard output" : path) +
                               std::string(": out of memory"));
  }
  if (path.empty() || path == "-") {
    name_ = "standard output";
    fd_ = STDOUT_FILENO;
    return ToolStatus::OK();
  }
  name_ = path;
  compression_ = CompressionForPath(path);
  if (compression_ != Compression::kNone) {
    // The sink runs on the thread of the WriteOut or Commit that fed the encoder.
    encoder_ = std::make_unique<Compressor>(
        compression_,
        [this](const char* data, std::size_t bytes) {
          sinkError_ = WriteAll(fd_, data, bytes);
          return sinkError_ == 0;
        },
        options);
  }
  std::string target = path;
  struct stat info;
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return ToolStatus::Failure(name_ + ": is a directory");
    if (!S_ISREG(info.st_mode)) {
      fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) return ToolStatus::Failure(name_ + ": cannot open: " + ErrnoText());
      ownsFd_ = true;
      return ToolStatus::OK();
    }
    fileMode_ = info.st_mode & 07777;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) target = resolved;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    fileMode_ = 0666 & ~mask;
  }
  std::size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (slash == std::string::npos) directory += '/';
  std::string temp = directory + "." + base + ".qzsort-XXXXXX";
  std::vector<char> pattern(temp.begin(), temp.end());
  pattern.push_back('\0');
  {
    SignalCleanup& cleanup = SignalCleanup::Instance();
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
  if (direct != DirectWrites::kOff && !encoder_) {
    const int flags = fcntl(fd_, F_GETFL);
    // Refused here (EINVAL) by a file system without direct I/O: the writes stay buffered.
    if (flags >= 0 && fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0) {
      direct_.store(true, std::memory_order_relaxed);
      refuseDirect_ = direct == DirectWrites::kRefusedAtWrite;
    }
  }
  return ToolStatus::OK();
}

void OutputFile::Failed(const char* what) {
  if (status_.IsOK()) {
    status_ = ToolStatus::Failure(name_ + ": " + what + ": " + ErrnoText());
  }
}

int OutputFile::WriteOut(const char* data, std::size_t bytes) {
  if (!encoder_) return WritePlain(data, bytes);
  return encoder_->Write(data, bytes) ? 0 : EncoderError();
}

bool OutputFile::StopDirectWrites() {
  direct_.store(false, std::memory_order_relaxed);
  const int flags = fcntl(fd_, F_GETFL);
  return flags >= 0 && fcntl(fd_, F_SETFL, flags & ~O_DIRECT) == 0;
}

int OutputFile::WritePlain(const char* data, std::size_t bytes) {
  while (bytes > 0 && direct_.load(std::memory_order_relaxed)) {
    ssize_t wrote;
    if (refuseDirect_) {
      refuseDirect_ = false;
      wrote = -1;
      errno = EINVAL;
    } else {
      wrote = write(fd_, data, bytes);
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno == EINVAL) {
      // The file system takes no direct write after all (or a short write left the file offset
      // unaligned): the rest goes through the page cache.
      if (!StopDirectWrites()) return errno;
      break;
    }
    if (wrote <= 0) return wrote < 0 ? errno : EIO;
    data += wrote;
    bytes -= static_cast<std::size_t>(wrote);
  }
  return WriteAll(fd_, data, bytes);
}

int OutputFile::EncoderError() const {
  return sinkError_ != 0 ? sinkError_ : kEncoderFailed;
}

bool OutputFile::Checked(int error) {
  if (error == kEncoderFailed) {
    if (status_.IsOK()) status_ = ToolStatus::Failure(name_ + ": " + encoder_->Error());
  } else if (error != 0) {
    errno = error;
    Failed("write error");
  }
  return status_.IsOK();
}

bool OutputFile::Settle() {
  return Checked(writer_.Wait());
}

bool OutputFile::Flush() {
  // The buffer before this one must be out first: the writes keep their order.
  if (!Settle() || used_ == 0) {
    used_ = 0;
    return status_.IsOK();
  }
  // A direct write takes whole blocks; the last partial one waits for the next flush.
  const std::size_t bytes = WritesDirectly() ? used_ / kDirectBlock * kDirectBlock : used_;
  if (bytes == 0) return true;
  const std::size_t tail = used_ - bytes;
  const char* data = buffer_.data();
  if (!spare_.Reserve(std::max(kBufferBytes, tail), 0)) {
    errno = ENOMEM;
    Failed("write error");
    return false;
  }
  if (!writer_.Submit([this, data, bytes] { return WriteOut(data, bytes); })) {
    if (!Checked(WriteOut(data, bytes))) return false;
    std::memmove(buffer_.data(), data + bytes, tail);
    used_ = tail;
    return true;
  }
  // The helper holds the full buffer; the next bytes go to the other one. The helper only
  // reads the first `bytes` bytes, so the tail can be copied out meanwhile.
  std::memcpy(spare_.data(), data + bytes, tail);
  buffer_.swap(spare_);
  used_ = tail;
  return true;
}

char* OutputFile::Claim(std::size_t bytes) {
  if (!status_.IsOK()) return nullptr;
  if (buffer_.size() - used_ < bytes) {
    if (!Flush()) return nullptr;
    if (buffer_.size() - used_ < bytes && !buffer_.Reserve(used_ + bytes, used_)) {
      errno = ENOMEM;
      Failed("write error");
      return nullptr;
    }
  }
  return buffer_.data() + used_;
}

bool OutputFile::Write(const void* data, std::size_t bytes) {
  if (!status_.IsOK()) return false;
  if (bytes >= buffer_.size() && WritesDirectly()) {
    // Direct writes need aligned memory: a large piece goes out through the buffers, each
    // written behind while the next fills.
    const char* from = static_cast<const char*>(data);
    while (bytes > 0) {
      const std::size_t room = std::min(bytes, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, from, room);
      used_ += room;
      from += room;
      bytes -= room;
      if (used_ == buffer_.size() && !Flush()) return false;
    }
    return true;
  }
  if (bytes >= buffer_.size()) {
    if (!Flush() || !Settle()) return false;
    if (used_ > 0) {
      // The tail a direct flush kept, before the output fell back to buffered writes.
      if (!Checked(WriteOut(buffer_.data(), used_))) return false;
      used_ = 0;
    }
    return Checked(WriteOut(static_cast<const char*>(data), bytes));
  }
  char* room = Claim(bytes);
  if (room == nullptr) return false;
  std::memcpy(room, data, bytes);
  Advance(bytes);
  return true;
}

ToolStatus OutputFile::Commit() {
  Flush();
  Settle();
  // The last partial block: written buffered, since a direct write must be of whole blocks.
  if (status_.IsOK() && used_ > 0) {
    if (WritesDirectly() && !StopDirectWrites()) Failed("write error");
    if (status_.IsOK()) Checked(WriteOut(buffer_.data(), used_));
    used_ = 0;
  }
  // The helper is idle: the end of the compressed stream goes out from here.
  if (status_.IsOK() && encoder_ && !encoder_->Finish()) Checked(EncoderError());
  if (!status_.IsOK()) return status_;
  if (ownsFd_) {
    if (!tempPath_.empty() && fchmod(fd_, fileMode_) != 0) Failed("cannot set permissions");
    int closed = close(fd_);
    fd_ = -1;
    ownsFd_ = false;
    if (closed != 0) Failed("write error");
    if (!status_.IsOK()) return status_;
  }
  if (!tempPath_.empty()) {
    SignalCleanup& cleanup = SignalCleanup::Instance();
    std::unique_lock<std::mutex> held = cleanup.Hold();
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
  writer_.Wait();  // the helper must be done with the descriptor and the buffer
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
