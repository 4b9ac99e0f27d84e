// CsvRecordIter: records read from CSV input, one record a line, parsed by a CsvParser. Start
// reads the first line to settle whether the input has a header row (a first line that is not
// all numbers, unless the user said otherwise) and the record width (the header's names, or
// the cells of the first data line); every data line must then have that many cells.
//
// The data lines after the first are parsed ahead by a CsvBlockReader on helper threads, and
// handed out in input order; a failure names the first bad line in that order, as a reading
// line by line would. The input is parsed as it streams by: the sort rewinds its input once
// before reading it, and that rewind costs nothing here. A later rewind reads the file again,
// which a pipe cannot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csv/CsvBlockReader.h"
#include "csv/CsvParser.h"
#include "input/InputFile.h"
#include "input/InputRecordIter.h"

namespace QZSortTool {

//! Whether the first line of a CSV input holds column names.
enum class HeaderMode {
  kDetect,   //!< yes, when it is not all numbers
  kPresent,  //!< yes (--header)
  kAbsent,   //!< no (--no-header)
};

class CsvRecordIter : public InputRecordIter {
 public:
  //! Reads `file` with `parser`; both must outlive the iterator. `helpers` threads (at least
  //! 1) parse blocks of `blockBytes` bytes ahead.
  CsvRecordIter(InputFile* file, const CsvParser* parser, unsigned helpers = 1,
                std::size_t blockBytes = CsvBlockReader::kDefaultBlockBytes);
  ~CsvRecordIter() override;

  //! Reads the first line. `expectedWidth` (0 for none) is the width the user gave; the data
  //! must have it. An input without a line has width 0 unless a width is expected.
  ToolStatus Start(HeaderMode mode, unsigned expectedWidth);

  bool HasHeader() const { return hasHeader_; }
  //! The header line as read, without its line end; empty without a header.
  const std::string& HeaderLine() const { return headerLine_; }
  //! The column names of the header; empty without a header.
  const std::vector<std::string>& HeaderNames() const { return headerNames_; }
  //! The records of a regular file, estimated from its size and its first data line; none
  //! when the size is unknown.
  std::optional<std::uint64_t> EstimatedRecords() const;

  int Rewind() override;

 protected:
  int ReadNext(double* values) override;
  std::string Position() const override;

 private:
  //! Fails with the parser's message `what` for the line at lineNumber_; returns kFailed.
  int FailLine(const std::string& what);

  InputFile* file_;                         //!< the input; not owned
  const CsvParser* parser_;                 //!< not owned
  bool hasHeader_ = false;                  //!< the first line holds names
  std::string headerLine_;                  //!< the first line when it holds names
  std::vector<std::string> headerNames_;    //!< the names of headerLine_
  std::string pendingLine_;                 //!< the first data line, read by Start
  bool pending_ = false;                    //!< pendingLine_ has not been parsed yet
  std::uint64_t lineNumber_ = 0;            //!< 1-based line of the record last read
  std::string what_;                        //!< scratch for the parser's messages
  unsigned helpers_;                        //!< threads of the block reader
  std::size_t blockBytes_;                  //!< block size of the block reader
  std::unique_ptr<CsvBlockReader> reader_;  //!< the lines after the first; made on demand
  const CsvBatch* batch_ = nullptr;         //!< the batch being handed out, from reader_
  std::size_t batchIndex_ = 0;              //!< the next record of batch_
  bool readerDone_ = false;                 //!< the last batch of this pass was released
};

}  // namespace QZSortTool
