// CsvRecordIter: records read from CSV input, one record a line, parsed by a CsvParser. Start
// reads the first line to settle whether the input has a header row (a first line that is not
// all numbers, unless the user said otherwise) and the record width (the header's names, or
// the cells of the first data line); every data line must then have that many cells.
//
// The input is parsed as it streams by: the sort rewinds its input once before reading it, and
// that rewind costs nothing here. A later rewind reads the file again, which a pipe cannot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CsvParser.h"
#include "InputFile.h"
#include "InputRecordIter.h"

namespace QZSortTool {

//! Whether the first line of a CSV input holds column names.
enum class HeaderMode {
  kDetect,   //!< yes, when it is not all numbers
  kPresent,  //!< yes (--header)
  kAbsent,   //!< no (--no-header)
};

class CsvRecordIter : public InputRecordIter {
 public:
  //! Reads `file` with `parser`; both must outlive the iterator.
  CsvRecordIter(InputFile* file, const CsvParser* parser);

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
  InputFile* file_;                       //!< the input; not owned
  const CsvParser* parser_;               //!< not owned
  bool hasHeader_ = false;                //!< the first line holds names
  std::string headerLine_;                //!< the first line when it holds names
  std::vector<std::string> headerNames_;  //!< the names of headerLine_
  std::string pendingLine_;               //!< the first data line, read by Start
  bool pending_ = false;                  //!< pendingLine_ has not been parsed yet
  std::uint64_t lineNumber_ = 0;          //!< 1-based line of the record last read
  std::string what_;                      //!< scratch for the parser's messages
};

}  // namespace QZSortTool
