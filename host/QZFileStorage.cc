// QZFileStorageFactory and its storages: temporary byte files with stdio semantics, each a
// private file in the factory's private directory.
//
// Buffering: an open storage owns one buffer of the factory's bufferBytes. In write mode it
// holds the bytes not yet written, which belong at file offset bufStart_; in read mode it holds
// the file bytes [bufStart_, bufStart_ + bufEnd_), of which bufPos_ have been handed out. A
// call that fits the buffer is a memcpy; a call of at least a buffer's size bypasses it. The
// counters are published per flush, refill, seek, close and destruction, not per call.
//
// Writing behind: when small writes fill the buffer, it goes to a helper thread of the storage
// (BackgroundWriter) and a second buffer takes the next bytes, so that the caller does not wait
// for the kernel's copy. At most one buffer is in flight; every other flush, a seek, a close and
// the destructor wait for it first. A failure of the write behind is the sticky write error,
// reported by the next write, flush or close, as a buffered write's failure always was.
#include "qzfilesort931r/QZFileStorage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "AtomicStorageCounts.h"

namespace QZCommon_931 {

struct QZFileStorageFactory::Shared {
  ~Shared() {
    if (ready) ::rmdir(directory.c_str());
  }

  std::string directory;        //!< the private directory; empty unless ready
  std::size_t bufferBytes = 0;  //!< buffer size of each open storage
  int error = 0;                //!< errno of the failed construction, else 0
  bool ready = false;           //!< the directory was made
  AtomicStorageCounts counts;   //!< over all storages of the factory
};

namespace {

using Shared = QZFileStorageFactory::Shared;

//! Largest count handed to one read(2) or write(2) call.
constexpr std::uint64_t kMaxSystemCall = std::uint64_t{1} << 30;

inline void SetError(int* err, int value) {
  if (err != nullptr) *err = value;
}

//! Writes all `bytes` unless an error stops it; returns the bytes written and sets `*error` to
//! the errno value of a failure.
std::uint64_t WriteFully(int fd, const unsigned char* data, std::uint64_t bytes, int* error) {
  std::uint64_t done = 0;
  while (done < bytes) {
    ssize_t n = ::write(fd, data + done, std::min(bytes - done, kMaxSystemCall));
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      *error = n < 0 ? errno : EIO;
      break;
    }
  }
  return done;
}

//! Reads until `bytes` are in, the file ends or an error stops it; returns the bytes read and
//! sets `*error` to the errno value of a failure (left alone at the end of the file).
std::uint64_t ReadFully(int fd, unsigned char* data, std::uint64_t bytes, int* error) {
  std::uint64_t done = 0;
  while (done < bytes) {
    ssize_t n = ::read(fd, data + done, std::min(bytes - done, kMaxSystemCall));
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      *error = errno;
      break;
    }
  }
  return done;
}

//! A thread that runs one WriteFully at a time for a storage. Submit and Wait alternate, on the
//! storage's thread.
class BackgroundWriter {
 public:
  BackgroundWriter() = default;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;
  ~BackgroundWriter() { Stop(); }

  //! Starts the thread unless it runs; false when no thread can be started.
  bool Start() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (...) {
      return false;
    }
    return true;
  }

  //! Hands the thread the write of data[0..bytes) to `fd`. REQUIRES: started, nothing in
  //! flight; `data` stays untouched until Wait returns.
  void Submit(int fd, const unsigned char* data, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = Job{fd, data, bytes};
    state_ = kQueued;
    changed_.notify_all();
  }

  //! Waits for the write in flight; the bytes it wrote, and the errno of its failure or 0.
  void Wait(std::uint64_t* written, int* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return state_ == kDone; });
    state_ = kIdle;
    *written = written_;
    *error = error_;
  }

  //! Ends the thread after the write in flight, if any.
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    thread_.join();
    stop_ = false;
  }

 private:
  struct Job {
    int fd;
    const unsigned char* data;
    std::uint64_t bytes;
  };
  enum State { kIdle, kQueued, kDone };

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || state_ == kQueued; });
      if (state_ == kQueued) {
        const Job job = job_;
        lock.unlock();
        int error = 0;
        const std::uint64_t written = WriteFully(job.fd, job.data, job.bytes, &error);
        lock.lock();
        written_ = written;
        error_ = error;
        state_ = kDone;
        changed_.notify_all();
      } else {
        return;
      }
    }
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;  //!< state_ or stop_ changed
  Job job_{};
  State state_ = kIdle;
  bool stop_ = false;
  std::uint64_t written_ = 0;
  int error_ = 0;
};

//! One temporary file. Made closed by the factory; the file is removed at destruction. One
//! thread at a time.
class QZFileStorage final : public IQZTempFileStorage {
 public:
  QZFileStorage(std::shared_ptr<Shared> shared, std::string path)
      : shared_(std::move(shared)), path_(std::move(path)), capacity_(shared_->bufferBytes) {
    shared_->counts.AddStorage();
  }

  ~QZFileStorage() override {
    // Buffered bytes are dropped, not flushed: the file is removed next.
    WaitForWriter();
    writer_.Stop();
    if (fd_ >= 0) ::close(fd_);
    Publish();
    ::unlink(path_.c_str());
    shared_->counts.ResizeLive(fileSize_, 0);
    shared_->counts.RemoveStorage();
  }

  int Open(const char* mode, int* err) override {
    Mode wanted = kClosed;
    if (mode != nullptr && (std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "r") == 0)) {
      wanted = kRead;
    } else if (mode != nullptr && (std::strcmp(mode, "wb") == 0 || std::strcmp(mode, "w") == 0)) {
      wanted = kWrite;
    } else {
      SetError(err, EINVAL);
      return 0;
    }
    // Reopening an open storage closes it first; a failed close (lost bytes) fails the open.
    if (mode_ != kClosed && Close(err) == 0) return 0;

    buffer_.reset(new (std::nothrow) unsigned char[capacity_]);
    if (buffer_ == nullptr) {
      SetError(err, ENOMEM);
      return 0;
    }
    // Without the second buffer, or its thread, writes simply do not go behind.
    if (wanted == kWrite) spare_.reset(new (std::nothrow) unsigned char[capacity_]);
    int flags = (wanted == kRead ? O_RDONLY : O_WRONLY | O_TRUNC) | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do {
      fd = ::open(path_.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      SetError(err, errno);
      if (fd >= 0) ::close(fd);
      buffer_.reset();
      spare_.reset();
      return 0;
    }
    std::uint64_t size = wanted == kWrite ? 0 : static_cast<std::uint64_t>(info.st_size);
    shared_->counts.ResizeLive(fileSize_, size);
    fileSize_ = size;
    fd_ = fd;
    mode_ = wanted;
    bufStart_ = 0;
    bufPos_ = 0;
    bufEnd_ = 0;
    writeError_ = 0;
    eof_ = false;
    SetError(err, 0);
    return 1;
  }

  bool IsOpenForRead() override { return mode_ == kRead; }

  bool IsOpenForWrite() override { return mode_ == kWrite; }

  int Close(int* err) override {
    if (mode_ == kClosed) {
      SetError(err, EBADF);
      return 0;
    }
    int error = 0;
    if (mode_ == kWrite) Flush(&error);
    writer_.Stop();
    if (::close(fd_) != 0 && error == 0) error = errno;
    fd_ = -1;
    mode_ = kClosed;
    eof_ = false;
    buffer_.reset();
    spare_.reset();
    bufStart_ = bufPos_ = bufEnd_ = 0;
    Publish();
    SetError(err, error);
    return error == 0 ? 1 : 0;
  }

  bool IsOpen(int* err) override {
    SetError(err, 0);
    return mode_ != kClosed;
  }

  std::uint64_t Read(void* buffer, std::uint64_t bytes, int* err) override {
    if (mode_ != kRead) {
      SetError(err, EBADF);
      return 0;
    }
    if (bytes <= bufEnd_ - bufPos_) {
      if (bytes != 0) std::memcpy(buffer, buffer_.get() + bufPos_, bytes);
      bufPos_ += bytes;
      pendingRead_ += bytes;
      SetError(err, 0);
      return bytes;
    }
    return ReadSlow(static_cast<unsigned char*>(buffer), bytes, err);
  }

  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override {
    if (mode_ != kWrite || writeError_ != 0) {
      SetError(err, mode_ == kWrite ? writeError_ : EBADF);
      return 0;
    }
    if (bytes <= capacity_ - bufPos_) {
      if (bytes != 0) std::memcpy(buffer_.get() + bufPos_, buffer, bytes);
      bufPos_ += bytes;
      pendingWritten_ += bytes;
      SetError(err, 0);
      return bytes;
    }
    return WriteSlow(static_cast<const unsigned char*>(buffer), bytes, err);
  }

  int Seek(std::int64_t offset, int origin, int* err) override {
    if (mode_ == kClosed) {
      SetError(err, EBADF);
      return -1;
    }
    std::int64_t base;
    if (origin == SEEK_SET) {
      base = 0;
    } else if (origin == SEEK_CUR) {
      base = static_cast<std::int64_t>(bufStart_ + inFlight_ + bufPos_);
    } else if (origin == SEEK_END) {
      if (mode_ == kWrite && !Flush(err)) return -1;
      base = static_cast<std::int64_t>(fileSize_);
    } else {
      SetError(err, EINVAL);
      return -1;
    }
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
      SetError(err, EINVAL);
      return -1;
    }
    std::uint64_t target = static_cast<std::uint64_t>(base + offset);
    if (mode_ == kWrite) {
      if (!Flush(err)) return -1;
    } else {
      eof_ = false;
      Publish();
      // A target inside the buffer needs no system call: rewinding a small file is free.
      if (target >= bufStart_ && target <= bufStart_ + bufEnd_) {
        bufPos_ = static_cast<std::size_t>(target - bufStart_);
        SetError(err, 0);
        return 0;
      }
    }
    if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) {
      SetError(err, errno);
      return -1;
    }
    bufStart_ = target;
    bufPos_ = 0;
    bufEnd_ = 0;
    SetError(err, 0);
    return 0;
  }

  bool IsEOF(int* err) override {
    SetError(err, 0);
    return mode_ == kRead && eof_;
  }

  std::int64_t Tell(int* err) override {
    if (mode_ == kClosed) {
      SetError(err, EBADF);
      return -1;
    }
    SetError(err, 0);
    return static_cast<std::int64_t>(bufStart_ + inFlight_ + bufPos_);
  }

 private:
  enum Mode { kClosed, kRead, kWrite };

  //! Moves the per-call byte counts into the shared counters.
  void Publish() {
    shared_->counts.AddWritten(pendingWritten_);
    shared_->counts.AddRead(pendingRead_);
    pendingWritten_ = 0;
    pendingRead_ = 0;
  }

  //! Notes that `bytes` went to the file at bufStart_.
  void Advance(std::uint64_t bytes) {
    bufStart_ += bytes;
    if (bufStart_ > fileSize_) {
      shared_->counts.ResizeLive(fileSize_, bufStart_);
      fileSize_ = bufStart_;
    }
  }

  //! Takes the outcome of the write in flight, if any: its bytes count as written, and its
  //! failure becomes the sticky error.
  void WaitForWriter() {
    if (inFlight_ == 0) return;
    std::uint64_t written = 0;
    int error = 0;
    writer_.Wait(&written, &error);
    inFlight_ = 0;
    Advance(written);
    Publish();
    if (error != 0 && writeError_ == 0) writeError_ = error;
  }

  //! Sends the full buffer to the helper thread and makes the spare buffer current; a plain
  //! Flush when there is no spare buffer or thread. False (sticky error set) when an earlier
  //! write failed.
  bool FlushBehind(int* err) {
    WaitForWriter();
    if (spare_ == nullptr || writeError_ != 0 || bufPos_ == 0 || !writer_.Start()) {
      return Flush(err);
    }
    std::swap(buffer_, spare_);
    writer_.Submit(fd_, spare_.get(), bufPos_);
    inFlight_ = bufPos_;
    bufPos_ = 0;
    SetError(err, 0);
    return true;
  }

  //! Writes the buffered bytes, after the write in flight; false (with the sticky error set)
  //! when that fails.
  bool Flush(int* err) {
    WaitForWriter();
    if (writeError_ == 0 && bufPos_ != 0) {
      int error = 0;
      std::uint64_t done = WriteFully(fd_, buffer_.get(), bufPos_, &error);
      Advance(done);
      bufPos_ = 0;
      if (done != 0 || error != 0) Publish();
      if (error != 0) writeError_ = error;
    }
    SetError(err, writeError_);
    return writeError_ == 0;
  }

  std::uint64_t WriteSlow(const unsigned char* data, std::uint64_t bytes, int* err) {
    std::uint64_t done = 0;
    if (bytes < capacity_) {
      // Top the buffer up first so that every flush writes a whole buffer.
      done = capacity_ - bufPos_;
      std::memcpy(buffer_.get() + bufPos_, data, done);
      bufPos_ = capacity_;
      pendingWritten_ += done;
    }
    if (bytes - done < capacity_) {
      if (!FlushBehind(err)) return 0;
      std::memcpy(buffer_.get(), data + done, bytes - done);
      bufPos_ = bytes - done;
      pendingWritten_ += bytes - done;
      SetError(err, 0);
      return bytes;
    }
    if (!Flush(err)) return 0;
    int error = 0;
    std::uint64_t direct = WriteFully(fd_, data, bytes, &error);
    Advance(direct);
    pendingWritten_ += direct;
    Publish();
    if (error != 0) writeError_ = error;
    SetError(err, error);
    return direct;
  }

  std::uint64_t ReadSlow(unsigned char* data, std::uint64_t bytes, int* err) {
    std::uint64_t done = bufEnd_ - bufPos_;
    if (done != 0) std::memcpy(data, buffer_.get() + bufPos_, done);
    bufPos_ = bufEnd_;
    int error = 0;
    while (done < bytes) {
      std::uint64_t wanted = bytes - done;
      bufStart_ += bufEnd_;
      bufPos_ = 0;
      bufEnd_ = 0;
      if (wanted >= capacity_) {
        std::uint64_t got = ReadFully(fd_, data + done, wanted, &error);
        bufStart_ += got;
        done += got;
        if (got < wanted && error == 0) eof_ = true;
        break;
      }
      bufEnd_ = ReadFully(fd_, buffer_.get(), capacity_, &error);
      std::uint64_t take = std::min<std::uint64_t>(wanted, bufEnd_);
      std::memcpy(data + done, buffer_.get(), take);
      bufPos_ = take;
      done += take;
      if (done < bytes) {
        if (error == 0) eof_ = true;
        break;
      }
    }
    pendingRead_ += done;
    Publish();
    SetError(err, error);
    return done;
  }

  std::shared_ptr<Shared> shared_;           //!< the factory's state; outlives the factory
  std::string path_;                         //!< the file, made by the factory
  std::unique_ptr<unsigned char[]> buffer_;  //!< capacity_ bytes while open, else null
  std::unique_ptr<unsigned char[]> spare_;   //!< write mode: the buffer in flight or free
  BackgroundWriter writer_;                  //!< writes full buffers behind the caller
  std::uint64_t inFlight_ = 0;               //!< bytes of spare_ being written at bufStart_
  std::size_t capacity_;                     //!< size of buffer_
  int fd_ = -1;                              //!< open descriptor, or -1 when closed
  Mode mode_ = kClosed;                      //!< the open state
  std::uint64_t bufStart_ = 0;               //!< file offset of buffer_[0]
  std::size_t bufPos_ = 0;                   //!< write: bytes buffered; read: bytes handed out
  std::size_t bufEnd_ = 0;                   //!< read: bytes held in buffer_
  std::uint64_t fileSize_ = 0;               //!< file size as counted in liveBytes
  std::uint64_t pendingWritten_ = 0;         //!< bytes accepted by Write, not yet published
  std::uint64_t pendingRead_ = 0;            //!< bytes returned by Read, not yet published
  int writeError_ = 0;                       //!< errno of the first failed write since Open
  bool eof_ = false;                         //!< a read tried to pass the end
};

}  // namespace

QZFileStorageFactory::QZFileStorageFactory(const std::string& parentDirectory,
                                           std::size_t bufferBytes)
    : shared_(std::make_shared<Shared>()) {
  shared_->bufferBytes = std::max<std::size_t>(bufferBytes, 1);
  std::string parent = parentDirectory;
  if (parent.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    parent = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : P_tmpdir;
  }
  // An absolute path, so that storages reopen their files whatever the working directory.
  char* resolved = ::realpath(parent.c_str(), nullptr);
  if (resolved == nullptr) {
    shared_->error = errno;
    return;
  }
  std::string pattern = std::string(resolved) + "/qzfilesort931r-XXXXXX";
  std::free(resolved);
  if (::mkdtemp(pattern.data()) == nullptr) {
    shared_->error = errno;
    return;
  }
  shared_->directory = std::move(pattern);
  shared_->ready = true;
}

// The directory goes with the shared state: now, or with the last storage still alive.
QZFileStorageFactory::~QZFileStorageFactory() = default;

IQZTempFileStorage* QZFileStorageFactory::CreateStorage(int* err) {
  if (!shared_->ready) {
    SetError(err, shared_->error != 0 ? shared_->error : ENOENT);
    return nullptr;
  }
  try {
    std::string path = shared_->directory + "/runXXXXXX";
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      SetError(err, errno);
      return nullptr;
    }
    ::close(fd);
    std::string unlinkPath = path;
    IQZTempFileStorage* storage = new (std::nothrow) QZFileStorage(shared_, std::move(path));
    if (storage == nullptr) {
      ::unlink(unlinkPath.c_str());
      SetError(err, ENOMEM);
      return nullptr;
    }
    SetError(err, 0);
    return storage;
  } catch (const std::bad_alloc&) {
    SetError(err, ENOMEM);
    return nullptr;
  }
}

bool QZFileStorageFactory::IsReady() const {
  return shared_->ready;
}

int QZFileStorageFactory::LastError() const {
  return shared_->error;
}

const std::string& QZFileStorageFactory::Directory() const {
  return shared_->directory;
}

QZStorageCounts QZFileStorageFactory::Counts() const {
  return shared_->counts.Snapshot();
}

}  // namespace QZCommon_931
