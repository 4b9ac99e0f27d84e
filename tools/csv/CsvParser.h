// CsvParser: the cells of one CSV line as doubles. Cells are separated by commas; spaces and
// tabs around a cell are ignored; a trailing '\r' of the line is dropped. An empty cell, and a
// cell equal to the missing token when one is set, is the missing value QZMV::Missing().
// Anything else must be a number that std::from_chars reads whole (decimal or exponent form,
// "inf", "infinity" and "nan" in any case, a leading '-' or '+'); it is read exactly.
//
// The parser holds only its settings, so one instance may parse lines on any number of threads
// at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QZSortTool {

class CsvParser {
 public:
  //! `missingToken` empty: only empty cells are missing.
  explicit CsvParser(std::string missingToken = std::string());

  //! Parses the `width` cells of `line` into `values`. On failure returns false and sets
  //! `*what` to a message that starts with the 1-based column, e.g. "column 3: malformed
  //! number 'x'", or that gives the count of columns found, e.g. "3 columns, expected 4".
  bool ParseLine(std::string_view line, double* values, unsigned width, std::string* what) const;

  //! Parses one cell (already cut out of its line, spaces not yet trimmed). False when it is
  //! neither a number nor missing; `*outOfRange` tells a number too large for a double.
  bool ParseCell(std::string_view cell, double* value, bool* outOfRange) const;

  //! True when every cell of `line` is a number or missing: a first line that is not has
  //! column names.
  bool IsNumericLine(std::string_view line) const;

  //! The number of cells of a data line.
  static unsigned CountCells(std::string_view line);

  //! The column names of a header line. A name may be quoted with double quotes, inside
  //! which a comma is part of the name and "" stands for one quote.
  static std::vector<std::string> SplitHeader(std::string_view line);

  //! `line` without its trailing '\r', if any.
  static std::string_view StripLineEnd(std::string_view line);

 private:
  std::string missingToken_;  //!< a cell equal to it is missing; empty for none
  double missing_;            //!< QZMV::Missing()
};

}  // namespace QZSortTool
