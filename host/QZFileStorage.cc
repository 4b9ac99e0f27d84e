// QZFileStorageFactory and its storages: temporary byte files with stdio semantics, each a
// private file in the factory's private directory.
//
// Buffering: an open storage owns a buffer of `capacity_` bytes. In write mode it holds the
// bytes not yet written, which belong at file offset bufStart_ + inFlight_; in read mode it
// holds the file bytes [bufStart_, bufStart_ + bufEnd_), of which bufPos_ have been handed out,
// so that the position is always bufStart_ + inFlight_ + bufPos_. Every transfer is a pread or
// pwrite at an explicit offset, so a seek is only bookkeeping. A call that fits the buffer is a
// memcpy; in buffered mode a call of at least a buffer's size bypasses it. The counters are
// published per flush, refill, seek, close and destruction, not per call.
//
// Direct I/O: the descriptor is opened with O_DIRECT, the buffers are aligned to
// kDirectAlignment and their capacity is a multiple of it. Writes flush whole buffers from
// aligned offsets; reads fill the buffer from the aligned offset at or before the position and
// skip the bytes before it. A transfer that cannot be aligned (the tail of a file, a write
// after a seek to an unaligned place) first clears O_DIRECT on the descriptor, which then stays
// buffered until the next Open; the kernel keeps the two kinds of access to a file coherent. A
// transfer refused with EINVAL while O_DIRECT is set also clears it and is tried again.
//
// Helper thread (BackgroundTransfer): in write mode a full buffer goes to it and a second buffer
// takes the next bytes, so that the caller does not wait for the kernel; at most one buffer is
// in flight, and every other flush, a seek, a close and the destructor wait for it first. A
// failure of the write behind is the sticky write error, reported by the next write, flush or
// close. In direct read mode, each refill that filled the whole buffer sends the read of the
// next block into the second buffer to the thread; the next refill takes it when it is the
// block wanted, and otherwise waits for it and throws it away.
#include "qzfilesort931r/QZFileStorage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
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

  std::string directory;                         //!< the private directory; empty unless ready
  std::size_t bufferBytes = 0;                   //!< buffer size of each open storage
  int error = 0;                                 //!< errno of the failed construction, else 0
  bool ready = false;                            //!< the directory was made
  std::atomic<bool> directIO{kDefaultDirectIO};  //!< later opens ask for O_DIRECT
  std::atomic<DirectRefusal> refusal{DirectRefusal::kNone};  //!< the test hook's setting
  std::atomic<std::uint64_t> directFallbacks{0};             //!< opens refused direct I/O
  AtomicStorageCounts counts;                                //!< over all storages of the factory
};

namespace {

using Shared = QZFileStorageFactory::Shared;
using DirectRefusal = QZFileStorageFactory::DirectRefusal;

constexpr std::uint64_t kAlign = QZFileStorageFactory::kDirectAlignment;

//! Largest count handed to one pread(2) or pwrite(2) call; a multiple of kAlign.
constexpr std::uint64_t kMaxSystemCall = std::uint64_t{1} << 30;

inline void SetError(int* err, int value) {
  if (err != nullptr) *err = value;
}

inline std::uint64_t RoundUp(std::uint64_t bytes) {
  return (bytes + kAlign - 1) / kAlign * kAlign;
}

//! True when a direct transfer of `bytes` at file offset `offset` from `data` is allowed.
inline bool IsAligned(std::uint64_t offset, std::uint64_t bytes, const unsigned char* data) {
  return offset % kAlign == 0 && bytes % kAlign == 0 &&
         reinterpret_cast<std::uintptr_t>(data) % kAlign == 0;
}

//! Turns the descriptor's O_DIRECT off; false when fcntl fails.
bool ClearDirect(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
}

//! A buffer aligned for direct transfers, freed with the matching operator delete.
struct AlignedDelete {
  void operator()(unsigned char* bytes) const {
    ::operator delete[](bytes, std::align_val_t{kAlign});
  }
};
using Buffer = std::unique_ptr<unsigned char[], AlignedDelete>;

Buffer NewBuffer(std::size_t bytes) {
  return Buffer(
      static_cast<unsigned char*>(::operator new[](bytes, std::align_val_t{kAlign}, std::nothrow)));
}

//! One pread or pwrite of `bytes` at file offset `offset`, in as many system calls as it takes.
struct Transfer {
  int fd = -1;
  unsigned char* data = nullptr;
  std::uint64_t bytes = 0;
  std::uint64_t offset = 0;
  bool write = false;
  bool direct = false;  //!< the descriptor has O_DIRECT
  bool refuse = false;  //!< the test hook: a direct call fails with EINVAL
};

//! What a Transfer did.
struct TransferResult {
  std::uint64_t done = 0;  //!< bytes moved; fewer than asked for at the end of a read
  int error = 0;           //!< errno of the failure, else 0
  bool direct = false;     //!< O_DIRECT was still set on the descriptor at the end
  bool refused = false;    //!< a direct call failed with EINVAL and the rest went buffered
};

//! Moves the bytes of `t` until all are moved, a read reaches the end of the file or an error
//! stops it. A direct call refused with EINVAL clears O_DIRECT and is made again buffered.
TransferResult RunTransfer(const Transfer& t) {
  TransferResult result;
  result.direct = t.direct;
  while (result.done < t.bytes) {
    const std::uint64_t wanted = std::min(t.bytes - result.done, kMaxSystemCall);
    unsigned char* data = t.data + result.done;
    const std::uint64_t offset = t.offset + result.done;
    // A short direct read or write leaves an unaligned rest: that goes buffered.
    if (result.direct && !IsAligned(offset, wanted, data) && ClearDirect(t.fd)) {
      result.direct = false;
    }
    ssize_t n;
    if (result.direct && t.refuse) {
      n = -1;
      errno = EINVAL;
    } else if (t.write) {
      n = ::pwrite(t.fd, data, wanted, static_cast<off_t>(offset));
    } else {
      n = ::pread(t.fd, data, wanted, static_cast<off_t>(offset));
    }
    if (n > 0) {
      result.done += static_cast<std::uint64_t>(n);
    } else if (n == 0) {
      if (t.write) result.error = EIO;
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EINVAL && result.direct && ClearDirect(t.fd)) {
      result.direct = false;
      result.refused = true;
    } else {
      result.error = errno;
      break;
    }
  }
  return result;
}

//! A thread that runs one Transfer at a time for a storage. Submit and Wait alternate, on the
//! storage's thread.
class BackgroundTransfer {
 public:
  BackgroundTransfer() = default;
  BackgroundTransfer(const BackgroundTransfer&) = delete;
  BackgroundTransfer& operator=(const BackgroundTransfer&) = delete;
  ~BackgroundTransfer() { Stop(); }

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

  //! Hands the thread `transfer`. REQUIRES: started, nothing in flight; the transfer's bytes
  //! stay untouched until Wait returns.
  void Submit(const Transfer& transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = transfer;
    state_ = kQueued;
    changed_.notify_all();
  }

  //! Waits for the transfer in flight and gives its result.
  TransferResult Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return state_ == kDone; });
    state_ = kIdle;
    return result_;
  }

  //! Ends the thread after the transfer in flight, if any.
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
  enum State { kIdle, kQueued, kDone };

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || state_ == kQueued; });
      if (state_ == kQueued) {
        const Transfer job = job_;
        lock.unlock();
        const TransferResult result = RunTransfer(job);
        lock.lock();
        result_ = result;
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
  Transfer job_;                     //!< guarded by mutex_
  TransferResult result_;            //!< guarded by mutex_
  State state_ = kIdle;              //!< guarded by mutex_
  bool stop_ = false;                //!< guarded by mutex_
};

//! One temporary file. Made closed by the factory; the file is removed at destruction. One
//! thread at a time.
class QZFileStorage final : public IQZTempFileStorage {
 public:
  QZFileStorage(std::shared_ptr<Shared> shared, std::string path)
      : shared_(std::move(shared)), path_(std::move(path)) {
    shared_->counts.AddStorage();
  }

  ~QZFileStorage() override {
    // Buffered bytes are dropped, not flushed: the file is removed next.
    WaitForHelper();
    helper_.Stop();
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

    // A file opened for writing is emptied with ftruncate below, and only when it holds bytes:
    // ext4 takes a truncation to size 0 (O_TRUNC included, even of an empty file) for a file
    // being replaced, and at its close starts writing all of its data to the disk. A run is
    // read back from the page cache and deleted soon, so that write-out only takes the disk's
    // bandwidth from the output and makes the deletion wait for it (and for the discard of its
    // blocks, where the file system discards freed blocks).
    const int flags = (wanted == kRead ? O_RDONLY : O_WRONLY) | O_NOFOLLOW | O_CLOEXEC;
    const DirectRefusal refusal = shared_->refusal.load(std::memory_order_relaxed);
    bool direct = shared_->directIO.load(std::memory_order_relaxed);
    int fd = -1;
    if (direct) {
      fd = refusal == DirectRefusal::kAtOpen ? (errno = EINVAL, -1) : OpenFile(flags | O_DIRECT);
      if (fd < 0) {
        if (errno != EINVAL) return FailOpen(errno, err);
        // The file system takes no direct I/O (tmpfs before Linux 6.6, for one).
        direct = false;
        shared_->directFallbacks.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (fd < 0) fd = OpenFile(flags);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 ||
        (wanted == kWrite && info.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      return FailOpen(error, err);
    }
    // Direct reads keep a second buffer for the next block, so each buffer is half as big.
    std::size_t capacity = shared_->bufferBytes;
    if (direct) capacity = RoundUp(wanted == kRead ? (capacity + 1) / 2 : capacity);
    buffer_ = NewBuffer(capacity);
    if (buffer_ == nullptr) {
      ::close(fd);
      return FailOpen(ENOMEM, err);
    }
    // Without the second buffer, or its thread, writes do not go behind and direct reads do not
    // read ahead.
    if (wanted == kWrite || direct) spare_ = NewBuffer(capacity);
    capacity_ = capacity;
    std::uint64_t size = wanted == kWrite ? 0 : static_cast<std::uint64_t>(info.st_size);
    shared_->counts.ResizeLive(fileSize_, size);
    fileSize_ = size;
    fd_ = fd;
    direct_ = direct;
    refuse_ = direct && refusal == DirectRefusal::kAtTransfer;
    mode_ = wanted;
    bufStart_ = 0;
    bufPos_ = 0;
    bufEnd_ = 0;
    writeError_ = 0;
    eof_ = false;
    seeked_ = false;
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
    WaitForHelper();
    helper_.Stop();
    if (::close(fd_) != 0 && error == 0) error = errno;
    fd_ = -1;
    mode_ = kClosed;
    eof_ = false;
    buffer_.reset();
    spare_.reset();
    capacity_ = 0;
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
    const std::uint64_t target = static_cast<std::uint64_t>(base + offset);
    if (mode_ == kWrite) {
      if (!Flush(err)) return -1;
      bufStart_ = target;
    } else {
      eof_ = false;
      Publish();
      // A target inside the buffer keeps it: rewinding a small file reads nothing again.
      if (target >= bufStart_ && target <= bufStart_ + bufEnd_) {
        bufPos_ = static_cast<std::size_t>(target - bufStart_);
      } else {
        bufStart_ = target;
        bufPos_ = 0;
        bufEnd_ = 0;
        seeked_ = true;
      }
    }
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

  int OpenFile(int flags) {
    int fd;
    do {
      fd = ::open(path_.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  int FailOpen(int error, int* err) {
    buffer_.reset();
    spare_.reset();
    SetError(err, error);
    return 0;
  }

  //! Moves the per-call byte counts into the shared counters.
  void Publish() {
    shared_->counts.AddWritten(pendingWritten_);
    shared_->counts.AddRead(pendingRead_);
    pendingWritten_ = 0;
    pendingRead_ = 0;
  }

  //! A transfer of `bytes` between `data` and file offset `offset`. A direct descriptor is
  //! turned buffered first when the transfer cannot be aligned. REQUIRES: nothing in flight.
  Transfer MakeTransfer(unsigned char* data, std::uint64_t bytes, std::uint64_t offset) {
    if (direct_ && !IsAligned(offset, bytes, data) && ClearDirect(fd_)) direct_ = false;
    Transfer t;
    t.fd = fd_;
    t.data = data;
    t.bytes = bytes;
    t.offset = offset;
    t.write = mode_ == kWrite;
    t.direct = direct_;
    t.refuse = refuse_;
    return t;
  }

  //! Takes what a transfer learnt about the descriptor.
  void Note(const TransferResult& result) {
    if (result.refused && direct_) {
      shared_->directFallbacks.fetch_add(1, std::memory_order_relaxed);
    }
    direct_ = direct_ && result.direct;
  }

  TransferResult RunNow(unsigned char* data, std::uint64_t bytes, std::uint64_t offset) {
    const TransferResult result = RunTransfer(MakeTransfer(data, bytes, offset));
    Note(result);
    return result;
  }

  //! Notes that `bytes` went to the file at bufStart_.
  void Advance(std::uint64_t bytes) {
    bufStart_ += bytes;
    if (bufStart_ > fileSize_) {
      shared_->counts.ResizeLive(fileSize_, bufStart_);
      fileSize_ = bufStart_;
    }
  }

  //! Takes the outcome of the transfer in flight, if any: a write behind counts as written and
  //! its failure becomes the sticky error; a read ahead is dropped.
  void WaitForHelper() {
    if (inFlight_ != 0) {
      const TransferResult result = helper_.Wait();
      Note(result);
      inFlight_ = 0;
      Advance(result.done);
      Publish();
      if (result.error != 0 && writeError_ == 0) writeError_ = result.error;
    }
    if (readingAhead_) {
      Note(helper_.Wait());
      readingAhead_ = false;
    }
  }

  //! Sends the full buffer to the helper thread and makes the spare buffer current; a plain
  //! Flush when there is no spare buffer or thread. False (sticky error set) when an earlier
  //! write failed.
  bool FlushBehind(int* err) {
    WaitForHelper();
    if (spare_ == nullptr || writeError_ != 0 || bufPos_ == 0 || !helper_.Start()) {
      return Flush(err);
    }
    const Transfer t = MakeTransfer(buffer_.get(), bufPos_, bufStart_);
    std::swap(buffer_, spare_);
    helper_.Submit(t);
    inFlight_ = bufPos_;
    bufPos_ = 0;
    SetError(err, 0);
    return true;
  }

  //! Writes the buffered bytes, after the write in flight; false (with the sticky error set)
  //! when that fails. A direct descriptor writes the aligned head of the buffer directly, and
  //! only the unaligned tail goes through the page cache.
  bool Flush(int* err) {
    WaitForHelper();
    if (writeError_ == 0 && bufPos_ != 0) {
      std::uint64_t head = bufPos_;
      if (direct_ && bufStart_ % kAlign == 0) head = bufPos_ / kAlign * kAlign;
      TransferResult result;
      if (head != 0) result = RunNow(buffer_.get(), head, bufStart_);
      if (result.error == 0 && result.done == head && head < bufPos_) {
        const TransferResult tail = RunNow(buffer_.get() + head, bufPos_ - head, bufStart_ + head);
        result.done += tail.done;
        result.error = tail.error;
      }
      Advance(result.done);
      bufPos_ = 0;
      if (result.done != 0 || result.error != 0) Publish();
      if (result.error != 0) writeError_ = result.error;
    }
    SetError(err, writeError_);
    return writeError_ == 0;
  }

  std::uint64_t WriteSlow(const unsigned char* data, std::uint64_t bytes, int* err) {
    std::uint64_t done = 0;
    for (;;) {
      // Top the buffer up first so that every flush writes a whole buffer.
      const std::uint64_t take = std::min<std::uint64_t>(bytes - done, capacity_ - bufPos_);
      if (take != 0) std::memcpy(buffer_.get() + bufPos_, data + done, take);
      bufPos_ += take;
      pendingWritten_ += take;
      done += take;
      if (done == bytes) break;
      if (!direct_ && bytes - done >= capacity_) {
        // Buffered, a large rest goes to the kernel without a copy.
        if (!Flush(err)) return 0;
        const TransferResult result =
            RunNow(const_cast<unsigned char*>(data + done), bytes - done, bufStart_);
        Advance(result.done);
        pendingWritten_ += result.done;
        Publish();
        if (result.error != 0) writeError_ = result.error;
        SetError(err, result.error);
        return done + result.done;
      }
      if (!FlushBehind(err)) return 0;
    }
    SetError(err, 0);
    return bytes;
  }

  //! Fills the buffer with the file's bytes from the aligned offset at or before `position`
  //! (direct) or from `position` (buffered): from the block read ahead when it is the one, else
  //! by a read of `bytes` (at most capacity_; a multiple of kAlign when direct) now. Only a whole
  //! buffer sends the next block ahead. Sets `*error` to the errno of a failure; returns the
  //! bytes asked of the file for this fill.
  std::uint64_t Refill(std::uint64_t position, std::uint64_t bytes, int* error) {
    const std::uint64_t base = direct_ ? position / kAlign * kAlign : position;
    TransferResult result;
    bool taken = false;
    if (readingAhead_) {
      result = helper_.Wait();
      readingAhead_ = false;
      Note(result);
      if (aheadOffset_ == base) {
        std::swap(buffer_, spare_);
        taken = true;
      }
    }
    const std::uint64_t asked = taken ? capacity_ : bytes;
    if (!taken) result = RunNow(buffer_.get(), asked, base);
    *error = result.error;
    const std::uint64_t skip = position - base;
    if (result.done <= skip) {
      // Nothing at the position: the file ends before it.
      bufStart_ = position;
      bufPos_ = 0;
      bufEnd_ = 0;
      return asked;
    }
    bufStart_ = base;
    bufPos_ = static_cast<std::size_t>(skip);
    bufEnd_ = static_cast<std::size_t>(result.done);
    // A full block of a direct read that does not reach the end: read the next one ahead.
    const std::uint64_t next = base + capacity_;
    if (direct_ && result.error == 0 && asked == capacity_ && result.done == capacity_ &&
        next < fileSize_ && spare_ != nullptr && helper_.Start()) {
      helper_.Submit(MakeTransfer(spare_.get(), capacity_, next));
      readingAhead_ = true;
      aheadOffset_ = next;
    }
    return asked;
  }

  std::uint64_t ReadSlow(unsigned char* data, std::uint64_t bytes, int* err) {
    std::uint64_t done = bufEnd_ - bufPos_;
    if (done != 0) std::memcpy(data, buffer_.get() + bufPos_, done);
    bufPos_ = bufEnd_;
    int error = 0;
    while (done < bytes) {
      const std::uint64_t wanted = bytes - done;
      const std::uint64_t position = bufStart_ + bufPos_;
      // The first read after a seek that left the buffer takes only what it asks for:
      // readers that share a storage seek before every read, and a whole buffer (and, direct,
      // the block after it) for each of them would mostly be thrown away at the next seek.
      const bool afterSeek = seeked_;
      seeked_ = false;
      if (!direct_ && (wanted >= capacity_ || afterSeek)) {
        // Buffered, a large read goes straight into the caller's memory.
        const TransferResult result = RunNow(data + done, wanted, position);
        error = result.error;
        bufStart_ = position + result.done;
        bufPos_ = 0;
        bufEnd_ = 0;
        done += result.done;
        if (result.done < wanted && error == 0) eof_ = true;
        break;
      }
      // Here a read after a seek is direct: it reads the aligned blocks that hold its bytes.
      const std::uint64_t fill =
          afterSeek ? std::min<std::uint64_t>(capacity_, RoundUp(position % kAlign + wanted))
                    : capacity_;
      const std::uint64_t asked = Refill(position, fill, &error);
      const std::uint64_t take = std::min<std::uint64_t>(wanted, bufEnd_ - bufPos_);
      if (take != 0) std::memcpy(data + done, buffer_.get() + bufPos_, take);
      bufPos_ += take;
      done += take;
      // A fill that gave fewer bytes than asked found the end of the file, or an error.
      if (done < bytes && (error != 0 || bufEnd_ < asked)) {
        if (error == 0) eof_ = true;
        break;
      }
    }
    pendingRead_ += done;
    Publish();
    SetError(err, error);
    return done;
  }

  std::shared_ptr<Shared> shared_;    //!< the factory's state; outlives the factory
  std::string path_;                  //!< the file, made by the factory
  Buffer buffer_;                     //!< capacity_ bytes while open, else null
  Buffer spare_;                      //!< the buffer in flight or free; null when reading buffered
  BackgroundTransfer helper_;         //!< writes full buffers behind, reads blocks ahead
  std::uint64_t inFlight_ = 0;        //!< write: bytes of spare_ being written at bufStart_
  bool readingAhead_ = false;         //!< read: spare_ is being filled at aheadOffset_
  std::uint64_t aheadOffset_ = 0;     //!< read: file offset of the block read ahead
  std::size_t capacity_ = 0;          //!< size of buffer_ and spare_ while open
  int fd_ = -1;                       //!< open descriptor, or -1 when closed
  bool direct_ = false;               //!< fd_ may have O_DIRECT; false once it surely has not
  bool refuse_ = false;               //!< the test hook: direct transfers fail with EINVAL
  Mode mode_ = kClosed;               //!< the open state
  std::uint64_t bufStart_ = 0;        //!< file offset of buffer_[0] (write: of the bytes in flight)
  std::size_t bufPos_ = 0;            //!< write: bytes buffered; read: bytes handed out
  std::size_t bufEnd_ = 0;            //!< read: bytes held in buffer_
  std::uint64_t fileSize_ = 0;        //!< file size as counted in liveBytes
  std::uint64_t pendingWritten_ = 0;  //!< bytes accepted by Write, not yet published
  std::uint64_t pendingRead_ = 0;     //!< bytes returned by Read, not yet published
  int writeError_ = 0;                //!< errno of the first failed write since Open
  bool eof_ = false;                  //!< a read tried to pass the end
  bool seeked_ = false;               //!< read: a seek left the buffer, no read since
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

void QZFileStorageFactory::SetDirectIO(bool direct) {
  shared_->directIO.store(direct, std::memory_order_relaxed);
}

bool QZFileStorageFactory::IsDirectIO() const {
  return shared_->directIO.load(std::memory_order_relaxed);
}

std::uint64_t QZFileStorageFactory::DirectIOFallbacks() const {
  return shared_->directFallbacks.load(std::memory_order_relaxed);
}

void QZFileStorageFactory::SetDirectRefusalForTesting(DirectRefusal refusal) {
  shared_->refusal.store(refusal, std::memory_order_relaxed);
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
