// Reading of raw binary records.
#include "input/BinaryRecordIter.h"

#include <algorithm>
#include <cstring>

#include "input/ByteOrder.h"

namespace QZSortTool {

namespace {

//! Bytes of records read from the input at a time (at least one record).
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

}  // namespace

// The block holds whole records only. Width 3 gives 24-byte records and 43690 of them per block; a
// record larger than kBlockBytes gets a block of exactly one.
BinaryRecordIter::BinaryRecordIter(InputFile* file, unsigned width)
    : file_(file), recordBytes_(std::size_t{8} * width) {
  SetWidth(width);
  std::size_t records = std::max<std::size_t>(1, kBlockBytes / recordBytes_);
  block_.resize(records * width);
}

ToolStatus BinaryRecordIter::SizeError(std::uint64_t bytes) const {
  return ToolStatus::Failure(file_->Name() + ": size of " + std::to_string(bytes) +
                             " bytes is not a multiple of " + std::to_string(recordBytes_) +
                             " (8 bytes x width " + std::to_string(Width()) + ")");
}

ToolStatus BinaryRecordIter::CheckSize() const {
  std::optional<std::uint64_t> size = file_->Size();
  // An unknown size passes here; ReadNext then finds a partial record when it reads it.
  if (size.has_value() && *size % recordBytes_ != 0) return SizeError(*size);
  return ToolStatus::OK();
}

std::optional<std::uint64_t> BinaryRecordIter::EstimatedRecords() const {
  std::optional<std::uint64_t> size = file_->EstimatedSize();
  if (!size.has_value()) return std::nullopt;
  return *size / recordBytes_;
}

int BinaryRecordIter::ReadNext(double* values) {
  // Both counters start at 0, so the first call fills the block too.
  if (nextRecord_ == blockRecords_) {
    std::size_t want = block_.size() * sizeof(double);
    std::size_t got = file_->Read(block_.data(), want);
    if (!file_->Status().IsOK()) {
      Fail(file_->Status());
      return kFailed;
    }
    // `want` is a multiple of recordBytes_, so a full block leaves no remainder. On a remainder,
    // none of the block's records are handed out.
    if (got % recordBytes_ != 0) {
      Fail(SizeError(file_->BytesConsumed()));
      return kFailed;
    }
    blockRecords_ = got / recordBytes_;
    nextRecord_ = 0;
    if (blockRecords_ == 0) return kEnd;
    // Converts just the doubles read, once per block, so the copy below needs no conversion.
    SwapLittleEndian(block_.data(), blockRecords_ * Width());
  }
  std::memcpy(values, block_.data() + nextRecord_ * Width(), recordBytes_);
  ++nextRecord_;
  // Counted after the copy, so a failed refill leaves Position() at the last record handed out.
  ++recordIndex_;
  return kValid;
}

std::string BinaryRecordIter::Position() const {
  return file_->Name() + ": record " + std::to_string(recordIndex_);
}

int BinaryRecordIter::Rewind() {
  if (AtPassStart() && recordIndex_ == 0) return GetStatus();
  ToolStatus status = file_->Rewind();
  if (!status.IsOK()) {
    Fail(status);
    return GetStatus();
  }
  // Equal counters discard the buffered records and make the next ReadNext refill from the start
  // of the file.
  blockRecords_ = nextRecord_ = 0;
  recordIndex_ = 0;
  RestartPass();
  return GetStatus();
}

}  // namespace QZSortTool
