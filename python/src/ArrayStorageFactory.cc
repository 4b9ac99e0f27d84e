// The output storage over a caller's array, the cancellable temporary storage, and the factory
// that hands them out.
#include "ArrayStorageFactory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace QZPython {

namespace {

using QZCommon_931::IQZTempFileStorage;

bool Cancelled(const std::atomic<bool>* cancel) {
  return cancel->load(std::memory_order_relaxed);
}

void SetError(int* err, int value) {
  if (err != nullptr) *err = value;
}

//! Writes the sort's output byte stream into the array. Write-only and written once: it opens
//! for writing while nothing has been written and refuses to be read. The byte stream is
//! records of recordWidth raw doubles; a record is assembled in `staging_` unless it can be
//! copied straight to its row.
class ArrayOutputStorage : public IQZTempFileStorage {
 public:
  ArrayOutputStorage(const OutputView& output, std::uint32_t recordWidth,
                     const std::vector<std::uint32_t>& restoredColumns,
                     const std::atomic<bool>* cancel, std::uint64_t* bytes)
      : output_(output),
        recordBytes_(std::uint64_t{recordWidth} * sizeof(double)),
        restoredColumns_(restoredColumns),
        cancel_(cancel),
        bytes_(bytes),
        direct_(restoredColumns.empty() && output.columnStride == sizeof(double)),
        staging_(recordWidth) {}

  int Open(const char* mode, int* err) override {
    if (mode == nullptr || mode[0] != 'w' || *bytes_ != 0 || Cancelled(cancel_)) {
      SetError(err, Cancelled(cancel_) ? ECANCELED : EACCES);
      return 0;
    }
    open_ = true;
    return 1;
  }
  bool IsOpenForRead() override { return false; }
  bool IsOpenForWrite() override { return open_; }
  int Close(int* err) override {
    if (!open_) {
      SetError(err, EBADF);
      return 0;
    }
    open_ = false;
    return 1;
  }
  bool IsOpen(int*) override { return open_; }
  std::uint64_t Read(void*, std::uint64_t, int* err) override {
    SetError(err, EBADF);
    return 0;
  }

  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override {
    if (!open_ || Cancelled(cancel_)) {
      SetError(err, open_ ? ECANCELED : EBADF);
      return 0;
    }
    // Nothing beyond the array's last row.
    if (bytes > output_.rows * recordBytes_ - *bytes_) {
      SetError(err, ENOSPC);
      return 0;
    }
    const unsigned char* data = static_cast<const unsigned char*>(buffer);
    std::uint64_t done = 0;
    while (done < bytes) {
      const std::uint64_t row = *bytes_ / recordBytes_;
      const std::uint64_t inRecord = *bytes_ % recordBytes_;
      const std::uint64_t take = std::min(bytes - done, recordBytes_ - inRecord);
      char* rowStart = output_.base + static_cast<std::int64_t>(row) * output_.rowStride;
      if (direct_) {
        std::memcpy(rowStart + inRecord, data + done, take);
      } else {
        std::memcpy(reinterpret_cast<unsigned char*>(staging_.data()) + inRecord, data + done,
                    take);
        if (inRecord + take == recordBytes_) StoreRecord(rowStart);
      }
      done += take;
      *bytes_ += take;
    }
    return bytes;
  }

  int Seek(std::int64_t offset, int origin, int* err) override {
    // The only position there is: the end, where the next record goes.
    const bool atEnd =
        (origin == SEEK_SET && offset >= 0 && static_cast<std::uint64_t>(offset) == *bytes_) ||
        ((origin == SEEK_CUR || origin == SEEK_END) && offset == 0);
    if (open_ && atEnd && !Cancelled(cancel_)) return 0;
    SetError(err, open_ ? ESPIPE : EBADF);
    return -1;
  }
  bool IsEOF(int*) override { return false; }
  std::int64_t Tell(int*) override { return static_cast<std::int64_t>(*bytes_); }

 private:
  //! Copies the record in staging_ to its row: the array's columns, each restored column with
  //! the original value that follows them.
  void StoreRecord(char* rowStart) {
    for (std::size_t i = 0; i < restoredColumns_.size(); ++i) {
      staging_[restoredColumns_[i]] = staging_[output_.columns + i];
    }
    for (std::uint32_t c = 0; c < output_.columns; ++c) {
      std::memcpy(rowStart + static_cast<std::int64_t>(c) * output_.columnStride, &staging_[c],
                  sizeof(double));
    }
  }

  OutputView output_;
  std::uint64_t recordBytes_;  //!< bytes of one of the sort's records
  std::vector<std::uint32_t> restoredColumns_;
  const std::atomic<bool>* cancel_;  //!< not owned
  std::uint64_t* bytes_;             //!< the factory's count: bytes written so far
  bool direct_;                      //!< records are copied straight to their rows
  bool open_ = false;
  std::vector<double> staging_;  //!< the record being assembled
};

//! A temporary storage that fails once the cancel flag is set, else forwards every call.
class CancellableStorage : public IQZTempFileStorage {
 public:
  CancellableStorage(IQZTempFileStorage* storage, const std::atomic<bool>* cancel)
      : storage_(storage), cancel_(cancel) {}

  int Open(const char* mode, int* err) override {
    if (Refuse(err)) return 0;
    return storage_->Open(mode, err);
  }
  bool IsOpenForRead() override { return storage_->IsOpenForRead(); }
  bool IsOpenForWrite() override { return storage_->IsOpenForWrite(); }
  int Close(int* err) override { return storage_->Close(err); }
  bool IsOpen(int* err) override { return storage_->IsOpen(err); }
  std::uint64_t Read(void* buffer, std::uint64_t bytes, int* err) override {
    if (Refuse(err)) return 0;
    return storage_->Read(buffer, bytes, err);
  }
  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override {
    if (Refuse(err)) return 0;
    return storage_->Write(buffer, bytes, err);
  }
  int Seek(std::int64_t offset, int origin, int* err) override {
    if (Refuse(err)) return -1;
    return storage_->Seek(offset, origin, err);
  }
  bool IsEOF(int* err) override { return storage_->IsEOF(err); }
  std::int64_t Tell(int* err) override { return storage_->Tell(err); }

 private:
  bool Refuse(int* err) {
    if (!Cancelled(cancel_)) return false;
    SetError(err, ECANCELED);
    return true;
  }

  std::unique_ptr<IQZTempFileStorage> storage_;
  const std::atomic<bool>* cancel_;  //!< not owned
};

}  // namespace

ArrayStorageFactory::ArrayStorageFactory(const OutputView& output, std::uint32_t recordWidth,
                                         const std::vector<std::uint32_t>& restoredColumns,
                                         QZCommon_931::IQZTempFileStorageFactory* temporaries,
                                         const std::atomic<bool>* cancel)
    : output_(output),
      recordWidth_(recordWidth),
      restoredColumns_(restoredColumns),
      temporaries_(temporaries),
      cancel_(cancel) {}

IQZTempFileStorage* ArrayStorageFactory::CreateStorage(int* err) {
  if (Cancelled(cancel_)) {
    SetError(err, ECANCELED);
    return nullptr;
  }
  if (!outputMade_) {
    auto* storage = new (std::nothrow)
        ArrayOutputStorage(output_, recordWidth_, restoredColumns_, cancel_, &outputBytes_);
    if (storage == nullptr) {
      SetError(err, ENOMEM);
      return nullptr;
    }
    outputMade_ = true;
    return storage;
  }
  IQZTempFileStorage* storage = temporaries_->CreateStorage(err);
  if (storage == nullptr) return nullptr;
  auto* wrapped = new (std::nothrow) CancellableStorage(storage, cancel_);
  if (wrapped == nullptr) {
    delete storage;
    SetError(err, ENOMEM);
  }
  return wrapped;
}

}  // namespace QZPython
