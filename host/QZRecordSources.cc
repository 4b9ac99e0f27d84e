// QZMemoryRecordIter and QZBinaryFileRecordIter: rewindable record sources over a caller's
// buffer and over a raw file of little-endian doubles (records back to back, no header).
//
// Both read one record ahead of the caller in the sense that matters: IsValid is false as soon
// as the next record cannot be handed out, so Next never returns null after IsValid said true.
// A width below 1 fails either source with kSourceBadSize.
#include "qzfilesort931r/QZRecordSources.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace QZCommon_931 {

namespace {

//! Copies `count` little-endian doubles from `bytes` into `values`.
void DecodeLittleEndian(const unsigned char* bytes, int count, double* values) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(values, bytes, static_cast<std::size_t>(count) * sizeof(double));
  } else {
    for (int i = 0; i < count; ++i) {
      std::uint64_t bits = 0;
      for (int b = 7; b >= 0; --b) bits = (bits << 8) | bytes[i * 8 + b];
      std::memcpy(&values[i], &bits, sizeof bits);
    }
  }
}

}  // namespace

QZMemoryRecordIter::QZMemoryRecordIter(const double* values, std::uint64_t recordCount, int width)
    : values_(values), count_(width > 0 ? recordCount : 0), width_(width), record_(width) {}

QZMemoryRecordIter::~QZMemoryRecordIter() = default;

bool QZMemoryRecordIter::IsValid() {
  return GetStatus() == 0;
}

Record* QZMemoryRecordIter::Next() {
  if (GetStatus() != 0) return nullptr;
  std::memcpy(&record_[0], values_ + next_ * static_cast<std::uint64_t>(width_),
              static_cast<std::size_t>(width_) * sizeof(double));
  ++next_;
  return &record_;
}

int QZMemoryRecordIter::GetStatus() {
  if (width_ <= 0) return kSourceBadSize;
  return next_ < count_ ? 0 : 1;
}

int QZMemoryRecordIter::Rewind() {
  next_ = 0;
  return GetStatus();
}

QZBinaryFileRecordIter::QZBinaryFileRecordIter(const std::string& path, int width,
                                               std::size_t bufferBytes)
    : width_(width), record_(width) {
  if (width <= 0) {
    status_ = kSourceBadSize;
    return;
  }
  file_ = std::fopen(path.c_str(), "rbe");
  struct stat info;
  // Only a regular file has a size to check; anything else could end early unnoticed.
  if (file_ == nullptr || ::fstat(fileno(file_), &info) != 0 || !S_ISREG(info.st_mode)) {
    Fail(kSourceReadFailed);
    return;
  }
  std::uint64_t recordBytes = std::uint64_t{8} * static_cast<std::uint64_t>(width);
  std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  if (size % recordBytes != 0) {
    Fail(kSourceBadSize);
    return;
  }
  count_ = size / recordBytes;
  // Whole records only, at least one, and no more than the file holds.
  std::uint64_t records = std::max<std::uint64_t>(bufferBytes / recordBytes, 1);
  if (records > count_) records = count_ > 0 ? count_ : 1;
  buffer_.resize(static_cast<std::size_t>(records * recordBytes));
  std::setvbuf(file_, nullptr, _IONBF, 0);
  Rewind();
}

QZBinaryFileRecordIter::~QZBinaryFileRecordIter() {
  if (file_ != nullptr) std::fclose(file_);
}

bool QZBinaryFileRecordIter::IsValid() {
  return status_ == 0;
}

Record* QZBinaryFileRecordIter::Next() {
  if (status_ != 0) return nullptr;
  DecodeLittleEndian(buffer_.data() + bufferPos_, width_, &record_[0]);
  bufferPos_ += static_cast<std::size_t>(width_) * 8;
  ++next_;
  if (next_ == count_) {
    status_ = 1;
  } else if (bufferPos_ == bufferEnd_ && !Fill()) {
    Fail(kSourceReadFailed);
  }
  return &record_;
}

int QZBinaryFileRecordIter::GetStatus() {
  return status_;
}

int QZBinaryFileRecordIter::Rewind() {
  if (file_ == nullptr) return status_;  // failed for good
  next_ = 0;
  std::uint64_t fileBytes = count_ * 8 * static_cast<std::uint64_t>(width_);
  if (fileBytes != 0 && bufferEnd_ == fileBytes) {
    // The whole file is in the buffer already.
    bufferPos_ = 0;
    status_ = 0;
    return status_;
  }
  bufferPos_ = 0;
  bufferEnd_ = 0;
  if (std::fseek(file_, 0, SEEK_SET) != 0 || (count_ != 0 && !Fill())) {
    Fail(kSourceReadFailed);
  } else {
    status_ = count_ != 0 ? 0 : 1;
  }
  return status_;
}

std::uint64_t QZBinaryFileRecordIter::RecordCount() const {
  return count_;
}

std::uint64_t QZBinaryFileRecordIter::RecordsRead() const {
  return next_;
}

void QZBinaryFileRecordIter::Fail(int status) {
  status_ = status;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  count_ = 0;
  bufferPos_ = 0;
  bufferEnd_ = 0;
}

bool QZBinaryFileRecordIter::Fill() {
  std::uint64_t recordBytes = 8 * static_cast<std::uint64_t>(width_);
  std::uint64_t left = (count_ - next_) * recordBytes;
  std::size_t wanted = left < buffer_.size() ? static_cast<std::size_t>(left) : buffer_.size();
  bufferPos_ = 0;
  bufferEnd_ = std::fread(buffer_.data(), 1, wanted, file_);
  // A file that shrank since it was opened is a failure, not an early end.
  return bufferEnd_ == wanted;
}

}  // namespace QZCommon_931
