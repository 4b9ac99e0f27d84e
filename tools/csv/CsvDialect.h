// CsvDialect: how a CSV input is written: its delimiter, whether it starts with a UTF-8 byte
// order mark, whether its first record holds column names, and how each was settled (given by
// the user or detected from the first records). Detection of the delimiter lives here too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace QZSortTool {

class CsvParser;

//! Whether the first record of a CSV input holds column names.
enum class HeaderMode {
  kDetect,   //!< decided from the first records (CsvRecordIter::Start)
  kPresent,  //!< yes (--header)
  kAbsent,   //!< no (--no-header)
};

//! The UTF-8 byte order mark.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct CsvDialect {
  char delimiter = ',';            //!< one of ',' ';' '\t' '|' ' '
  bool delimiterDetected = false;  //!< chosen from the first records, not given
  bool bom = false;                //!< the input starts with kUtf8Bom
  bool header = false;             //!< the first record holds names
  bool headerDetected = false;     //!< header was decided from the data
  std::string headerReason;        //!< why a detected header was chosen, for --stats
};

//! The delimiter a -d argument names: "comma", "semicolon", "tab", "pipe", "space", or the
//! character itself (",", ";", "|", " ", a tab, or "\t" spelled out). False for anything else.
bool ParseDelimiterName(std::string_view text, char* delimiter);

//! The delimiter's name for messages and --stats: "comma", "semicolon", "tab", "pipe", "space".
const char* DelimiterName(char delimiter);

//! The delimiter of `sample`, the first bytes of an input (complete records only, BOM already
//! taken off). Each candidate splits the first records (quote-aware); the one whose records
//! all have the same number of cells, and the most cells, wins; ties go to the earlier of
//! ',' ';' '\t' '|'. The space is taken only when none of these splits the records into
//! more than one cell. A sample no candidate splits consistently gives ','.
char DetectDelimiter(std::string_view sample);

//! Whether `first`, the cells of the first record, are column names, judged against `data`,
//! the cells of the records after it, with `parser` telling numbers from text. Only columns
//! whose data cells are numbers (or missing) tell: the first record is a header when such a
//! column has a text cell in it, or when every such column has an integer in it and in one
//! of them at least three quarters of the data are numbers with a fraction or an exponent
//! (years over measurements). Without such a column (text only, or no data at all) the first
//! record is a header when any of its cells is text. `*reason` says why, for --stats.
bool DetectHeader(const std::vector<std::string>& first,
                  const std::vector<std::vector<std::string>>& data, const CsvParser& parser,
                  std::string* reason);

}  // namespace QZSortTool
