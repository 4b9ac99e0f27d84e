// CsvParser: the records of a CSV text, as RFC 4180 writes them, with one delimiter (see
// CsvDialect). A record ends at a line break outside quotes ('\n', or "\r\n"). A cell that
// starts with '"' (after spaces) is quoted: it runs to the next lone '"', "" inside it is one
// quote, and delimiters and line breaks inside it belong to the cell; text after the closing
// quote is kept as part of the cell. A quote inside an unquoted cell is an ordinary character.
// Spaces and tabs around a cell are not part of it (unless they are the delimiter). With the
// space delimiter a run of spaces separates two cells, and spaces at the start or end of a
// line separate nothing.
//
// Numbers: a cell that is empty, "" or equal to the missing token is the missing value
// QZMV::Missing(). Anything else that is to be parsed must be a number that std::from_chars
// reads whole (decimal or exponent form, "inf", "infinity", "nan" in any case, a leading
// '-' or '+'), read as the nearest double as strtod does: an underflow gives 0 or a subnormal
// and an overflow gives an infinity. Cells that are not parsed are only scanned.
//
// The parser holds only its settings, so one instance may parse on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QZSortTool {

class CsvParser {
 public:
  //! A slot of ParseRecord for a column whose cell is only scanned.
  static constexpr int kSkip = -1;

  //! What ParseRecord found at a record start.
  enum class Outcome {
    kRecord,  //!< a record with the expected cells
    kBlank,   //!< an empty line (never for a one-column layout, where it is a missing cell)
    kBad,     //!< a record that cannot be taken; see Parsed::what
  };

  //! Where ParseRecord stopped and what it saw.
  struct Parsed {
    const char* next = nullptr;  //!< the first byte after the record and its line break
    unsigned breaks = 0;         //!< line breaks inside quoted cells of the record
    unsigned badBreaks = 0;      //!< kBad: line breaks of the record before the bad cell
    std::string what;            //!< kBad: "column 3: ..." or "3 columns, expected 4"
  };

  //! `delimiter` as in CsvDialect; `missingToken` empty: only empty cells are missing.
  explicit CsvParser(char delimiter = ',', std::string missingToken = std::string());

  char Delimiter() const { return delimiter_; }

  //! Parses the record that starts at `begin` (REQUIRES: begin < end, text up to `end` holds
  //! the whole record unless the input ends there). The record must have `width` cells; the
  //! number of column c goes to values[slots[c]], unless slots[c] is kSkip.
  Outcome ParseRecord(const char* begin, const char* end, const int* slots, unsigned width,
                      double* values, Parsed* parsed) const;

  //! The cells of the record at `begin`, unquoted and trimmed, into `*cells`. Returns the byte
  //! after the record; `*breaks` counts its quoted line breaks, `*closed` is false when a
  //! quoted cell runs to `end`.
  const char* SplitRecord(const char* begin, const char* end, std::vector<std::string>* cells,
                          unsigned* breaks, bool* closed) const;

  //! True when `line` starts an empty line ("\n", "\r\n", or "\r" or nothing at the end).
  bool IsBlankLine(const char* begin, const char* end) const;

  //! One cell's text, already unquoted and trimmed: false when it is neither missing nor a
  //! number.
  bool ParseCell(std::string_view cell, double* value) const;

  //! A number as described above, into `*value`; false when `text` is not one.
  static bool ParseNumber(std::string_view text, double* value);

  //! The offset just past the last line break outside quotes in text[0, bytes), or npos when
  //! there is none. REQUIRES: `text` starts at a record start.
  std::size_t LastRecordEnd(const char* text, std::size_t bytes) const;

 private:
  //! One cell found by ScanCell.
  struct Cell {
    const char* begin;  //!< the text (inside the quotes of a quoted cell)
    const char* end;
    bool quoted;   //!< it was quoted
    bool escaped;  //!< it holds "" pairs, or text after its closing quote
    bool closed;   //!< a quoted cell found its closing quote
  };

  //! Scans the cell at `p`; returns where it stopped: at the delimiter, a '\n' or `end`.
  const char* ScanCell(const char* p, const char* end, Cell* cell, unsigned* breaks) const;
  //! After a delimiter at `p`: the start of the next cell, or null when the record ends there
  //! (trailing spaces with the space delimiter).
  const char* AfterDelimiter(const char* p, const char* end) const;
  //! The unquoted text of `cell` in `scratch` when needed, else the cell's bytes.
  static std::string_view CellText(const Cell& cell, std::string* scratch);
  bool IsSpace(char c) const { return (c == ' ' || c == '\t') && c != delimiter_; }

  char delimiter_;            //!< the cell separator
  std::string missingToken_;  //!< a cell equal to it is missing; empty for none
  double missing_;            //!< QZMV::Missing()
};

//! A cell as messages quote it, in single quotes: shortened when long, escaped as
//! PrintableExcerpt escapes it, so that no raw byte, control character or hidden character
//! reaches the terminal.
std::string QuoteCell(std::string_view cell);

}  // namespace QZSortTool
