// QZMemoryStorage and its factory: a byte vector with the stdio semantics of the file storage.
// The counters are published at Open, Seek, Close and destruction, not per call, so that
// storages of several threads do not contend on them.
#include "qzfilesort931r/QZMemoryStorage.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "AtomicStorageCounts.h"

namespace QZCommon_931 {

// Derives from AtomicStorageCounts and adds nothing; the nested name is what the storage and its
// factory share through a shared_ptr.
struct QZMemoryStorage::Counters : AtomicStorageCounts {};

namespace {

inline void SetError(int* err, int value) {
  if (err != nullptr) *err = value;
}

}  // namespace

// A null counters pointer is allowed and turns accounting off. Shared ownership lets a storage
// outlive its factory and still publish.
QZMemoryStorage::QZMemoryStorage(std::shared_ptr<Counters> counters)
    : counters_(std::move(counters)) {
  if (counters_ != nullptr) counters_->AddStorage();
}

QZMemoryStorage::~QZMemoryStorage() {
  // Must come first: it sets publishedSize_ to the current size, which is the amount then
  // withdrawn from the live total.
  Publish();
  if (counters_ != nullptr) {
    counters_->ResizeLive(publishedSize_, 0);
    counters_->RemoveStorage();
  }
}

int QZMemoryStorage::Open(const char* mode, int* err) {
  int wanted;
  if (mode != nullptr && (std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "r") == 0)) {
    wanted = 1;
  } else if (mode != nullptr && (std::strcmp(mode, "wb") == 0 || std::strcmp(mode, "w") == 0)) {
    wanted = 2;
  } else {
    // Only the four exact spellings pass, so "rb+" ends here. An open storage stays open, since
    // the mode is checked before the close.
    SetError(err, EINVAL);
    return 0;
  }
  // Reopening an open storage closes it first, as the file storage does.
  if (mode_ != 0 && Close(err) == 0) return 0;
  // Opening for read keeps the bytes, so what was written can be read back.
  if (wanted == 2) bytes_.clear();
  mode_ = wanted;
  position_ = 0;
  eof_ = false;
  writeError_ = 0;
  Publish();
  SetError(err, 0);
  return 1;
}

bool QZMemoryStorage::IsOpenForRead() {
  return mode_ == 1;
}

bool QZMemoryStorage::IsOpenForWrite() {
  return mode_ == 2;
}

int QZMemoryStorage::Close(int* err) {
  if (mode_ == 0) {
    SetError(err, EBADF);
    return 0;
  }
  // A failed write is reported again here, so a caller that checks only Close still learns of it.
  // The storage counts as closed even then, and a second Close gives EBADF.
  int error = mode_ == 2 ? writeError_ : 0;
  mode_ = 0;
  eof_ = false;
  Publish();
  SetError(err, error);
  return error == 0 ? 1 : 0;
}

bool QZMemoryStorage::IsOpen(int* err) {
  SetError(err, 0);
  return mode_ != 0;
}

std::uint64_t QZMemoryStorage::Read(void* buffer, std::uint64_t bytes, int* err) {
  if (mode_ != 1) {
    SetError(err, EBADF);
    return 0;
  }
  // Seek may leave the position past the end, where the unsigned subtraction would wrap.
  std::uint64_t available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
  std::uint64_t moved = bytes <= available ? bytes : available;
  if (moved != 0) std::memcpy(buffer, bytes_.data() + position_, moved);
  position_ += moved;
  pendingRead_ += moved;
  // Reading exactly the last 10 of 10 bytes leaves eof_ false; one more byte requested sets it.
  if (moved < bytes) eof_ = true;
  SetError(err, 0);
  return moved;
}

std::uint64_t QZMemoryStorage::Write(const void* buffer, std::uint64_t bytes, int* err) {
  // After a failed write, further writes are refused with the same error until Open resets it.
  if (mode_ != 2 || writeError_ != 0) {
    SetError(err, mode_ == 2 ? writeError_ : EBADF);
    return 0;
  }
  // Returning before the resize keeps an empty write past the end from growing the storage.
  if (bytes == 0) {
    SetError(err, 0);
    return 0;
  }
  const unsigned char* data = static_cast<const unsigned char*>(buffer);
  try {
    // Writing past the end (after a seek there) leaves zero bytes in the gap, as a file does.
    if (position_ > bytes_.size()) bytes_.resize(position_);
    // With 10 bytes stored, position 8 and 5 to write, 2 overwrite and 3 are appended, giving 13.
    std::uint64_t overlap = std::min<std::uint64_t>(bytes, bytes_.size() - position_);
    if (overlap != 0) std::memcpy(bytes_.data() + position_, data, overlap);
    bytes_.insert(bytes_.end(), data + overlap, data + bytes);
  } catch (const std::bad_alloc&) {
    // The position and pending count stay put, though the gap may already be filled or the overlap
    // overwritten.
    writeError_ = ENOMEM;
    SetError(err, ENOMEM);
    return 0;
  }
  position_ += bytes;
  pendingWritten_ += bytes;
  SetError(err, 0);
  return bytes;
}

int QZMemoryStorage::Seek(std::int64_t offset, int origin, int* err) {
  if (mode_ == 0) {
    SetError(err, EBADF);
    return -1;
  }
  std::int64_t base;
  if (origin == SEEK_SET) {
    base = 0;
  } else if (origin == SEEK_CUR) {
    base = static_cast<std::int64_t>(position_);
  } else if (origin == SEEK_END) {
    base = static_cast<std::int64_t>(bytes_.size());
  } else {
    SetError(err, EINVAL);
    return -1;
  }
  // The base is not negative, so only a positive offset can overflow; that case is tested by
  // subtraction, before any addition.
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
    SetError(err, EINVAL);
    return -1;
  }
  if (mode_ == 2 && writeError_ != 0) {
    SetError(err, writeError_);
    return -1;
  }
  position_ = static_cast<std::uint64_t>(base + offset);
  eof_ = false;
  Publish();
  SetError(err, 0);
  return 0;
}

bool QZMemoryStorage::IsEOF(int* err) {
  SetError(err, 0);
  return mode_ == 1 && eof_;
}

std::int64_t QZMemoryStorage::Tell(int* err) {
  if (mode_ == 0) {
    SetError(err, EBADF);
    return -1;
  }
  SetError(err, 0);
  return static_cast<std::int64_t>(position_);
}

// The reference is to the live buffer, so later writes or a truncating Open change what it shows.
const std::vector<unsigned char>& QZMemoryStorage::Contents() const {
  return bytes_;
}

// Clearing the pending counts makes each byte count once; publishedSize_ remembers what this
// storage last reported as its live size.
void QZMemoryStorage::Publish() {
  if (counters_ == nullptr) return;
  counters_->AddWritten(pendingWritten_);
  counters_->AddRead(pendingRead_);
  counters_->ResizeLive(publishedSize_, bytes_.size());
  pendingWritten_ = 0;
  pendingRead_ = 0;
  publishedSize_ = bytes_.size();
}

QZMemoryStorageFactory::QZMemoryStorageFactory()
    : counters_(std::make_shared<QZMemoryStorage::Counters>()) {}

QZMemoryStorageFactory::~QZMemoryStorageFactory() = default;

IQZTempFileStorage* QZMemoryStorageFactory::CreateStorage(int* err) {
  try {
    IQZTempFileStorage* storage = MakeStorage(counters_);
    SetError(err, storage != nullptr ? 0 : ENOMEM);
    return storage;
  } catch (const std::bad_alloc&) {
    SetError(err, ENOMEM);
    return nullptr;
  }
}

// Bytes that a storage has moved since its last Publish are not included yet.
QZStorageCounts QZMemoryStorageFactory::Counts() const {
  return counters_->Snapshot();
}

QZMemoryStorage* QZMemoryStorageFactory::MakeStorage(
    std::shared_ptr<QZMemoryStorage::Counters> counters) {
  return new QZMemoryStorage(std::move(counters));
}

}  // namespace QZCommon_931
