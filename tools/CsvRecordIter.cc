// Reading of CSV records.
#include "CsvRecordIter.h"

namespace QZSortTool {

// Turns the lines of an input file into rows of doubles. Start has to come first: it takes one
// line to settle header and width, and keeps a data line in pendingLine_ for the first ReadNext.
// Rewind returns to the first data line without settling either again, and lineNumber_ is kept in
// step throughout so that errors name the right line.
CsvRecordIter::CsvRecordIter(InputFile* file, const CsvParser* parser)
    : file_(file), parser_(parser) {}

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
  // With only a header of 3 names seen, a line counts as 3 * 4 + 1 = 13 bytes, so 1300 bytes give
  // 100 records. The added 1 also keeps the divisor above zero at width 0.
  std::uint64_t lineBytes = pendingLine_.size() + 1;
  if (pendingLine_.empty()) {
    // Only a header was seen so far: count on a short number per column.
    lineBytes = std::uint64_t{Width()} * 4 + 1;
  }
  return *size / lineBytes;
}

int CsvRecordIter::ReadNext(double* values) {
  std::string_view line;
  if (pending_) {
    line = pendingLine_;
    pending_ = false;
  } else if (!file_->ReadLine(&line)) {
    if (!file_->Status().IsOK()) {
      Fail(file_->Status());
      return kFailed;
    }
    return kEnd;
  }
  ++lineNumber_;
  if (!parser_->ParseLine(line, values, Width(), &what_)) {
    // "line 3, column 2: malformed number" but "line 3: 2 columns, expected 3".
    const bool namesColumn = what_.rfind("column ", 0) == 0;
    Fail(ToolStatus::Failure(Position() + (namesColumn ? ", " : ": ") + what_));
    return kFailed;
  }
  return kValid;
}

std::string CsvRecordIter::Position() const {
  return file_->Name() + ": line " + std::to_string(lineNumber_);
}

int CsvRecordIter::Rewind() {
  // With lineNumber_ where Start left it, no data line has been consumed and a pending one is
  // still held, so the file can stay where it is.
  if (AtPassStart() && lineNumber_ == (hasHeader_ ? 1u : 0u)) return GetStatus();
  ToolStatus status = file_->Rewind();
  if (!status.IsOK()) {
    Fail(status);
    return GetStatus();
  }
  // The file now delivers the first data line again; a pending copy would make it come out twice.
  pending_ = false;
  lineNumber_ = 0;
  std::string_view line;
  if (hasHeader_ && file_->ReadLine(&line)) lineNumber_ = 1;
  RestartPass();
  return GetStatus();
}

}  // namespace QZSortTool
