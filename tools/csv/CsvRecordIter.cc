// Reading of CSV records.
#include "csv/CsvRecordIter.h"

#include <cstring>

namespace QZSortTool {

CsvRecordIter::CsvRecordIter(InputFile* file, const CsvParser* parser, unsigned helpers,
                             std::size_t blockBytes)
    : file_(file), parser_(parser), helpers_(helpers), blockBytes_(blockBytes) {}

CsvRecordIter::~CsvRecordIter() = default;

ToolStatus CsvRecordIter::Start(HeaderMode mode, unsigned expectedWidth) {
  std::string_view line;
  if (!file_->ReadLine(&line)) {
    if (!file_->Status().IsOK()) return file_->Status();
    if (mode == HeaderMode::kPresent) {
      return ToolStatus::Failure(file_->Name() + ": no header row: the input is empty");
    }
    SetWidth(expectedWidth);
    return ToolStatus::OK();
  }
  lineNumber_ = 1;
  hasHeader_ = mode == HeaderMode::kPresent ||
               (mode == HeaderMode::kDetect && !parser_->IsNumericLine(line));
  unsigned width = 0;
  if (hasHeader_) {
    headerLine_ = std::string(CsvParser::StripLineEnd(line));
    headerNames_ = CsvParser::SplitHeader(headerLine_);
    width = static_cast<unsigned>(headerNames_.size());
  } else {
    pendingLine_ = std::string(line);
    pending_ = true;
    lineNumber_ = 0;
    width = CsvParser::CountCells(line);
  }
  if (expectedWidth != 0 && width != expectedWidth) {
    return ToolStatus::Failure(file_->Name() + ": line 1: " + std::to_string(width) +
                               " columns, but --width is " + std::to_string(expectedWidth));
  }
  SetWidth(width);
  return ToolStatus::OK();
}

std::optional<std::uint64_t> CsvRecordIter::EstimatedRecords() const {
  std::optional<std::uint64_t> size = file_->Size();
  if (!size.has_value()) return std::nullopt;
  std::uint64_t lineBytes = pendingLine_.size() + 1;
  if (pendingLine_.empty()) {
    // Only a header was seen so far: count on a short number per column.
    lineBytes = std::uint64_t{Width()} * 4 + 1;
  }
  return *size / lineBytes;
}

int CsvRecordIter::ReadNext(double* values) {
  if (pending_) {
    pending_ = false;
    ++lineNumber_;
    if (!parser_->ParseLine(pendingLine_, values, Width(), &what_)) return FailLine(what_);
    return kValid;
  }
  for (;;) {
    if (batch_ != nullptr) {
      if (batchIndex_ < batch_->records) {
        std::memcpy(values, batch_->values.data() + batchIndex_ * Width(),
                    sizeof(double) * Width());
        ++batchIndex_;
        ++lineNumber_;
        return kValid;
      }
      if (batch_->badLine) {
        ++lineNumber_;
        return FailLine(batch_->what);
      }
      if (!batch_->readError.IsOK()) {
        Fail(batch_->readError);
        return kFailed;
      }
      const bool last = batch_->last;
      batch_ = nullptr;
      reader_->Release();
      if (last) {
        // The helpers have ended; their blocks are not needed any more.
        reader_.reset();
        readerDone_ = true;
      }
    }
    if (readerDone_) return kEnd;
    if (reader_ == nullptr) {
      reader_ = std::make_unique<CsvBlockReader>(file_, parser_, Width(), helpers_, helpers_ + 2,
                                                 blockBytes_);
    }
    batch_ = &reader_->Next();
    batchIndex_ = 0;
  }
}

int CsvRecordIter::FailLine(const std::string& what) {
  // "line 3, column 2: malformed number" but "line 3: 2 columns, expected 3".
  const bool namesColumn = what.rfind("column ", 0) == 0;
  Fail(ToolStatus::Failure(Position() + (namesColumn ? ", " : ": ") + what));
  return kFailed;
}

std::string CsvRecordIter::Position() const {
  return file_->Name() + ": line " + std::to_string(lineNumber_);
}

int CsvRecordIter::Rewind() {
  if (AtPassStart() && lineNumber_ == (hasHeader_ ? 1u : 0u)) return GetStatus();
  batch_ = nullptr;
  reader_.reset();
  readerDone_ = false;
  ToolStatus status = file_->Rewind();
  if (!status.IsOK()) {
    Fail(status);
    return GetStatus();
  }
  pending_ = false;
  lineNumber_ = 0;
  std::string_view line;
  if (hasHeader_ && file_->ReadLine(&line)) lineNumber_ = 1;
  RestartPass();
  return GetStatus();
}

}  // namespace QZSortTool
