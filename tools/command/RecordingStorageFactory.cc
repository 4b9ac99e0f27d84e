// Storages that forward to another factory's and keep the errno of the first failed call.
#include "command/RecordingStorageFactory.h"

#include <cerrno>
#include <memory>
#include <new>

namespace QZSortTool {

namespace {

// Wraps storages so that the first positive error code of a failed call is kept for the caller to
// ask for later. CreateStorage puts a RecordingStorage around each storage of the inner factory;
// the wrapper passes calls on, returns their results unchanged and hands failures to Record. The
// wrappers share the factory's single first_ slot under its mutex, so they must not be used after
// the factory is gone.
class RecordingStorage : public QZCommon_931::IQZTempFileStorage {
 public:
  RecordingStorage(QZCommon_931::IQZTempFileStorage* inner, RecordingStorageFactory* factory)
      : inner_(inner), factory_(factory) {}

  int Open(const char* mode, int* err) override {
    // Stands in when the caller passes no err; if the inner call leaves it at -1, Record ignores
    // it.
    int local = -1;
    int* e = err != nullptr ? err : &local;
    int result = inner_->Open(mode, e);
    if (result == 0) factory_->Record("open", *e);
    return result;
  }
  bool IsOpenForRead() override { return inner_->IsOpenForRead(); }
  bool IsOpenForWrite() override { return inner_->IsOpenForWrite(); }
  int Close(int* err) override {
    int local = -1;
    int* e = err != nullptr ? err : &local;
    int result = inner_->Close(e);
    if (result == 0) factory_->Record("close", *e);
    return result;
  }
  bool IsOpen(int* err) override { return inner_->IsOpen(err); }
  std::uint64_t Read(void* buffer, std::uint64_t bytes, int* err) override {
    int local = -1;
    int* e = err != nullptr ? err : &local;
    std::uint64_t got = inner_->Read(buffer, bytes, e);
    // A read at the end of the data may also come up short, so a short count alone proves no
    // failure; Record keeps it only with a positive code.
    if (got < bytes) factory_->Record("read", *e);
    return got;
  }
  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override {
    int local = -1;
    int* e = err != nullptr ? err : &local;
    std::uint64_t wrote = inner_->Write(buffer, bytes, e);
    if (wrote < bytes) factory_->Record("write", *e);
    return wrote;
  }
  int Seek(std::int64_t offset, int origin, int* err) override {
    int local = -1;
    int* e = err != nullptr ? err : &local;
    int result = inner_->Seek(offset, origin, e);
    // Seek signals success with 0, the reverse of Open and Close.
    if (result != 0) factory_->Record("seek", *e);
    return result;
  }
  bool IsEOF(int* err) override { return inner_->IsEOF(err); }
  std::int64_t Tell(int* err) override { return inner_->Tell(err); }

 private:
  std::unique_ptr<QZCommon_931::IQZTempFileStorage> inner_;  //!< owned
  RecordingStorageFactory* factory_;                         //!< not owned
};

}  // namespace

QZCommon_931::IQZTempFileStorage* RecordingStorageFactory::CreateStorage(int* err) {
  int local = -1;
  int* e = err != nullptr ? err : &local;
  QZCommon_931::IQZTempFileStorage* inner = inner_->CreateStorage(e);
  if (inner == nullptr) {
    Record("create", *e);
    return nullptr;
  }
  auto* storage = new (std::nothrow) RecordingStorage(inner, this);
  if (storage == nullptr) {
    // No wrapper took ownership, so the inner storage is freed here.
    delete inner;
    *e = ENOMEM;
    return nullptr;
  }
  return storage;
}

void RecordingStorageFactory::Record(const char* call, int error) {
  if (error <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Later failures never replace the first: a write failing with ENOSPC and then a close failing
  // with EIO leave the write.
  if (!first_.has_value()) first_ = StorageFailure{call, error};
}

std::optional<StorageFailure> RecordingStorageFactory::FirstFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_;
}

}  // namespace QZSortTool
