// Reading of CSV records: the dialect from the first records, then batches parsed ahead.
#include "csv/CsvRecordIter.h"

#include <algorithm>
#include <cstring>

namespace QZSortTool {

namespace {

//! Bytes of the input looked at to settle the dialect, unless its first record is longer.
constexpr std::size_t kSampleBytes = std::size_t{256} << 10;
//! Records after the first that header detection looks at.
constexpr std::size_t kSampleRecords = 100;

}  // namespace

// The comma parser made here only gives Parser() something to refer to until Start replaces it. No
// input is read yet, and no block reader exists until ReadNext first needs one.
CsvRecordIter::CsvRecordIter(InputFile* file, std::string missingToken, unsigned helpers,
                             std::size_t blockBytes)
    : file_(file),
      missingToken_(std::move(missingToken)),
      parser_(std::make_unique<CsvParser>(',', missingToken_)),
      helpers_(helpers),
      blockBytes_(blockBytes) {}

CsvRecordIter::~CsvRecordIter() = default;

// Works on peeked bytes and consumes only what precedes the first data record, so that dataOffset_
// and the file position agree when ReadNext makes its block reader.
ToolStatus CsvRecordIter::Start(char delimiter, HeaderMode mode, unsigned expectedColumns) {
  std::size_t want = kSampleBytes;
  std::string_view sample = file_->Peek(want);
  if (!file_->Status().IsOK()) return file_->Status();
  if (sample.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    dialect_.bom = true;
    prefix_ = std::string(kUtf8Bom);
    file_->Consume(kUtf8Bom.size());
    dataOffset_ = kUtf8Bom.size();
    sample = file_->Peek(want);
  }
  // The complete records of the sample; more of the input when not even one is complete.
  CsvParser probe(delimiter != 0 ? delimiter : ',', missingToken_);
  // A sample shorter than requested means the input has ended, so its last record counts even
  // without a line break. A full sample may stop inside a record and is cut after its last line
  // break outside quotes.
  std::size_t complete =
      sample.size() < want ? sample.size() : probe.LastRecordEnd(sample.data(), sample.size());
  while (complete == std::string_view::npos && want < CsvBlockReader::kMaxRecordBytes) {
    want *= 2;
    sample = file_->Peek(want);
    if (!file_->Status().IsOK()) return file_->Status();
    complete =
        sample.size() < want ? sample.size() : probe.LastRecordEnd(sample.data(), sample.size());
  }
  if (complete == std::string_view::npos) complete = sample.size();
  std::string_view records = sample.substr(0, complete);

  dialect_.delimiterDetected = delimiter == 0;
  dialect_.delimiter = delimiter != 0 ? delimiter : DetectDelimiter(records);
  parser_ = std::make_unique<CsvParser>(dialect_.delimiter, missingToken_);

  const char* begin = records.data();
  const char* end = begin + records.size();
  const char* p = begin;
  while (p < end && parser_->IsBlankLine(p, end)) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
    p = newline != nullptr ? newline + 1 : end;
    ++startBlankLines_;
  }
  firstDataLine_ = 1 + startBlankLines_;
  if (p == end) {
    file_->Consume(static_cast<std::size_t>(p - begin));
    dataOffset_ += static_cast<std::uint64_t>(p - begin);
    if (mode == HeaderMode::kPresent) {
      return ToolStatus::Failure(file_->Name() + ": no header row: the input is empty");
    }
    // There are no cells to count, so the expected width stands. If that is 0, ReadNext returns
    // kEnd without making a reader.
    columns_ = expectedColumns;
    nextLine_ = firstDataLine_;
    blankLines_ = startBlankLines_;
    return ToolStatus::OK();
  }

  std::vector<std::string> first;
  unsigned breaks = 0;
  bool closed = true;
  const char* firstEnd = parser_->SplitRecord(p, end, &first, &breaks, &closed);
  // The length test keeps firstEnd[-2] inside the record. A first record without a line break
  // leaves lineEnd_ at "\n".
  if (firstEnd - p >= 2 && firstEnd[-1] == '\n' && firstEnd[-2] == '\r') lineEnd_ = "\r\n";
  std::vector<std::vector<std::string>> data;
  const char* q = firstEnd;
  while (q < end && data.size() < kSampleRecords) {
    if (parser_->IsBlankLine(q, end)) {
      const char* newline = static_cast<const char*>(std::memchr(q, '\n', end - q));
      q = newline != nullptr ? newline + 1 : end;
      continue;
    }
    std::vector<std::string> cells;
    unsigned ignored = 0;
    bool ok = true;
    q = parser_->SplitRecord(q, end, &cells, &ignored, &ok);
    data.push_back(std::move(cells));
  }
  std::size_t sampled = data.size() + 1;
  // The span from p to q includes the first record and any blank lines between records. For
  // example, 300 bytes over a first record and 9 others give 30 bytes a record.
  sampleRecordBytes_ = static_cast<double>(q - p) / static_cast<double>(sampled);

  if (mode == HeaderMode::kDetect) {
    dialect_.headerDetected = true;
    dialect_.header = DetectHeader(first, data, *parser_, &dialect_.headerReason);
  } else {
    dialect_.header = mode == HeaderMode::kPresent;
  }
  // Must be counted before the header branch moves `first` away.
  columns_ = static_cast<unsigned>(first.size());
  if (expectedColumns != 0 && columns_ != expectedColumns) {
    return ToolStatus::Failure(file_->Name() + ": line " + std::to_string(firstDataLine_) + ": " +
                               std::to_string(columns_) + " columns, but --width is " +
                               std::to_string(expectedColumns));
  }
  // Without a header only the leading blank lines are consumed, and the first record stays in the
  // input to be read as data.
  std::size_t consumed = static_cast<std::size_t>(p - begin);
  if (dialect_.header) {
    headerNames_ = std::move(first);
    prefix_.append(p, firstEnd);
    consumed = static_cast<std::size_t>(firstEnd - begin);
    firstDataLine_ += 1 + breaks;
  }
  file_->Consume(consumed);
  dataOffset_ += consumed;
  nextLine_ = firstDataLine_;
  blankLines_ = startBlankLines_;
  return ToolStatus::OK();
}

void CsvRecordIter::SetLayout(CsvLayout layout) {
  layout_ = std::move(layout);
  SetWidth(layout_.Width());
}

std::optional<std::uint64_t> CsvRecordIter::EstimatedRecords() const {
  std::optional<std::uint64_t> size = file_->EstimatedSize();
  if (!size.has_value()) return std::nullopt;
  double recordBytes = sampleRecordBytes_;
  // Only a header was seen so far: count on a short number per column.
  if (recordBytes <= 0) recordBytes = std::max(columns_, 1u) * 4.0 + 1;
  // The comparison keeps the unsigned subtraction from wrapping when the estimated size is below
  // dataOffset_.
  const std::uint64_t data = *size > dataOffset_ ? *size - dataOffset_ : 0;
  return static_cast<std::uint64_t>(static_cast<double>(data) / recordBytes);
}

void CsvRecordIter::TakeNotes(std::size_t record) {
  while (noteIndex_ < batch_->notes.size() && batch_->notes[noteIndex_].record == record) {
    const CsvLineNote& note = batch_->notes[noteIndex_++];
    nextLine_ += note.blankBefore;
    if (record < batch_->records) {
      lineNumber_ = nextLine_;
      nextLine_ += note.breaks;
      return;
    }
  }
}

// Hands out the current batch's records first and only then looks at how the batch ended, so good
// records ahead of a bad line or read error still reach the caller. A batch without records just
// takes another turn of the loop.
int CsvRecordIter::ReadNext(double* values) {
  const unsigned width = Width();
  for (;;) {
    if (batch_ != nullptr) {
      if (batchIndex_ < batch_->records) {
        std::memcpy(values, batch_->values.data() + batchIndex_ * width, sizeof(double) * width);
        lineNumber_ = nextLine_;
        TakeNotes(batchIndex_);
        ++nextLine_;
        ++batchIndex_;
        return kValid;
      }
      TakeNotes(batch_->records);
      if (batch_->badLine) {
        // nextLine_ already includes the blank lines before the bad record; badBreaks then moves
        // on to the line where the bad cell starts.
        lineNumber_ = nextLine_ + batch_->badBreaks;
        return FailLine(batch_->what);
      }
      if (!batch_->readError.IsOK()) {
        Fail(batch_->readError);
        return kFailed;
      }
      blankLines_ += batch_->blankLines;
      if (batch_->unterminated && layout_.lines && batch_->records > 0) {
        // In a line layout, the double at index layout_.parsed of a record holds its input offset.
        const double offset = batch_->values[(batch_->records - 1) * width + layout_.parsed];
        unterminatedOffset_ = static_cast<std::uint64_t>(offset);
        static const std::string kLineFeed = "\n";
        // A record that already ends in '\r' needs only the "\n"; adding a full "\r\n" would
        // double the '\r'.
        unterminatedEnd_ = batch_->unterminatedCr ? kLineFeed : lineEnd_;
      }
      // Copied first, because the batch belongs to the reader and must not be used after Release.
      const bool last = batch_->last;
      batch_ = nullptr;
      reader_->Release();
      if (last) {
        // The helpers have ended; their blocks are not needed any more.
        reader_.reset();
        // Keeps later calls from making a new reader at the end of the input, now that reader_ is
        // null again.
        readerDone_ = true;
      }
    }
    if (readerDone_ || columns_ == 0) return kEnd;
    if (reader_ == nullptr) {
      reader_ = std::make_unique<CsvBlockReader>(file_, parser_.get(), layout_, dataOffset_,
                                                 helpers_, helpers_ + 2, blockBytes_);
    }
    batch_ = &reader_->Next();
    batchIndex_ = 0;
    noteIndex_ = 0;
  }
}

// The caller must set lineNumber_ first, since Position() reads it.
int CsvRecordIter::FailLine(const std::string& what) {
  // "line 3, column 2: 'x' is not a number" but "line 3: 2 columns, expected 3".
  const bool namesColumn = what.rfind("column ", 0) == 0;
  Fail(ToolStatus::Failure(Position() + (namesColumn ? ", " : ": ") + what));
  return kFailed;
}

std::string CsvRecordIter::Position() const {
  return file_->Name() + ": line " + std::to_string(lineNumber_);
}

// If no reader was made since Start or the last rewind, the file still stands at dataOffset_ and
// nothing needs to be read again.
int CsvRecordIter::Rewind() {
  if (AtPassStart() && nextLine_ == firstDataLine_ && reader_ == nullptr && !readerDone_) {
    return GetStatus();
  }
  // batch_ points into the reader, and the reader uses file_, so both are dropped before the file
  // is repositioned.
  batch_ = nullptr;
  reader_.reset();
  readerDone_ = false;
  ToolStatus status = file_->Rewind();
  if (!status.IsOK()) {
    Fail(status);
    return GetStatus();
  }
  // Skips the BOM, leading blank lines and header by their byte count; the dialect settled by
  // Start stays in force.
  file_->Peek(static_cast<std::size_t>(dataOffset_));
  if (!file_->Status().IsOK()) {
    Fail(file_->Status());
    return GetStatus();
  }
  file_->Consume(static_cast<std::size_t>(dataOffset_));
  // The line and blank counts return to their values after Start, so a second pass reports the
  // same positions as the first.
  nextLine_ = firstDataLine_;
  lineNumber_ = 0;
  blankLines_ = startBlankLines_;
  unterminatedOffset_.reset();
  RestartPass();
  return GetStatus();
}

}  // namespace QZSortTool
