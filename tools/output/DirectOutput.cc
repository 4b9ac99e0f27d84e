// The write-only output storage over the tool's OutputFile and the factory that hands it out.
#include "output/DirectOutput.h"

#include <cerrno>
#include <new>

namespace QZSortTool {

namespace {

//! Appends to an OutputFile. Every record the sort's output iterator adds becomes one Write.
class OutputStorage : public QZCommon_931::IQZTempFileStorage {
 public:
  OutputStorage(OutputFile* output, std::uint64_t* bytes) : output_(output), bytes_(bytes) {}

  int Open(const char* mode, int* err) override {
    // Only a first open for writing: the bytes already appended cannot be taken back, and
    // the output is never read here.
    if (mode == nullptr || mode[0] != 'w' || *bytes_ != 0 || !output_->Status().IsOK()) {
      if (err != nullptr) *err = EACCES;
      return 0;
    }
    open_ = true;
    return 1;
  }
  bool IsOpenForRead() override { return false; }
  bool IsOpenForWrite() override { return open_; }
  int Close(int* err) override {
    open_ = false;
    if (output_->Status().IsOK()) return 1;
    if (err != nullptr) *err = EIO;
    return 0;
  }
  bool IsOpen(int*) override { return open_; }
  std::uint64_t Read(void*, std::uint64_t, int* err) override {
    if (err != nullptr) *err = EBADF;
    return 0;
  }
  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override {
    if (!open_ || !output_->Write(buffer, static_cast<std::size_t>(bytes))) {
      if (err != nullptr) *err = open_ ? EIO : EBADF;
      return 0;
    }
    *bytes_ += bytes;
    return bytes;
  }
  int Seek(std::int64_t offset, int origin, int* err) override {
    // The only position there is: the end, where the next record goes.
    bool atEnd = (origin == 0 && offset >= 0 && static_cast<std::uint64_t>(offset) == *bytes_) ||
                 ((origin == 1 || origin == 2) && offset == 0);
    if (open_ && atEnd) return 0;
    if (err != nullptr) *err = open_ ? ESPIPE : EBADF;
    return -1;
  }
  bool IsEOF(int*) override { return false; }
  std::int64_t Tell(int*) override { return static_cast<std::int64_t>(*bytes_); }

 private:
  OutputFile* output_;    //!< not owned
  std::uint64_t* bytes_;  //!< the factory's count
  bool open_ = false;
};

}  // namespace

QZCommon_931::IQZTempFileStorage* DirectOutputFactory::CreateStorage(int* err) {
  if (outputMade_) return temporaries_->CreateStorage(err);
  auto* storage = new (std::nothrow) OutputStorage(output_, &outputBytes_);
  if (storage == nullptr) {
    if (err != nullptr) *err = ENOMEM;
    return nullptr;
  }
  outputMade_ = true;
  return storage;
}

}  // namespace QZSortTool
