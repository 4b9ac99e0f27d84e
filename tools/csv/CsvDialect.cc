// Delimiter names and the detection of a CSV input's delimiter.
#include "csv/CsvDialect.h"

#include <cstring>
#include <vector>

#include "csv/CsvParser.h"

namespace QZSortTool {

namespace {

//! The candidates of detection, in the order that breaks ties.
constexpr char kCandidates[] = {',', ';', '\t', '|', ' '};

//! Records of the sample that detection looks at.
constexpr int kSampleRecords = 40;

}  // namespace

// The match is exact and case-sensitive, and `*delimiter` is left alone when nothing matches.
bool ParseDelimiterName(std::string_view text, char* delimiter) {
  struct Name {
    std::string_view name;
    char delimiter;
  };
  static const Name kNames[] = {
      {"comma", ','}, {",", ','},     {"semicolon", ';'}, {";", ';'},
      {"tab", '\t'},  {"\t", '\t'},   {"\\t", '\t'},      {"pipe", '|'},
      {"|", '|'},     {"space", ' '}, {" ", ' '},
  };
  for (const Name& name : kNames) {
    if (text == name.name) {
      *delimiter = name.delimiter;
      return true;
    }
  }
  return false;
}

const char* DelimiterName(char delimiter) {
  switch (delimiter) {
    case ',':
      return "comma";
    case ';':
      return "semicolon";
    case '\t':
      return "tab";
    case '|':
      return "pipe";
    case ' ':
      return "space";
    default:
      return "unknown";
  }
}

char DetectDelimiter(std::string_view sample) {
  char best = ',';
  // Starting at 1 means a candidate must split records into at least two cells to win. For "a;b;c"
  // over "1;2;3" the comma finds one cell and the semicolon three, so the semicolon is taken; if
  // none beats 1, the comma stays.
  std::size_t bestCells = 1;
  std::vector<std::string> cells;
  for (char candidate : kCandidates) {
    CsvParser parser(candidate);
    const char* p = sample.data();
    const char* end = p + sample.size();
    std::size_t expected = 0;
    bool consistent = true;
    for (int record = 0; record < kSampleRecords && p < end && consistent;) {
      // Blank lines neither count towards kSampleRecords nor upset the cell count.
      if (parser.IsBlankLine(p, end)) {
        const char* newline = static_cast<const char*>(memchr(p, '\n', end - p));
        p = newline != nullptr ? newline + 1 : end;
        continue;
      }
      unsigned breaks = 0;
      bool closed = true;
      p = parser.SplitRecord(p, end, &cells, &breaks, &closed);
      // An unclosed quote ends the look at this candidate, which is then judged by the records
      // before it.
      if (!closed) break;
      if (expected == 0) expected = cells.size();
      consistent = cells.size() == expected;
      ++record;
    }
    // Spaces also stand inside text cells, so the space delimiter is taken only when no
    // other candidate splits the records.
    if (consistent && expected > bestCells && (candidate != ' ' || bestCells == 1)) {
      best = candidate;
      bestCells = expected;
    }
  }
  return best;
}

namespace {

// Takes one optional sign and then digits only, so "-7" passes while "7.0", "1e3", "-" and the
// empty text do not.
bool IsIntegerText(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool DetectHeader(const std::vector<std::string>& first,
                  const std::vector<std::vector<std::string>>& data, const CsvParser& parser,
                  std::string* reason) {
  double value;
  // Empty cells and the parser's missing token count as not text, because ParseCell accepts them.
  auto isText = [&parser, &value](const std::string& cell) {
    return !parser.ParseCell(cell, &value);
  };
  bool anyText = false;
  for (const std::string& cell : first) anyText = anyText || isText(cell);
  bool anyNumericColumn = false;
  bool allIntegers = true;
  std::size_t decimalColumn = 0;
  for (std::size_t c = 0; c < first.size(); ++c) {
    std::size_t numbers = 0, decimals = 0;
    bool numeric = true;
    for (const auto& record : data) {
      // A record too short to reach this column says nothing about it.
      if (c >= record.size()) continue;
      const std::string& cell = record[c];
      if (isText(cell)) {
        numeric = false;
        break;
      }
      if (cell.empty() || parser.ParseCell(cell, &value) != true) continue;
      double ignored;
      // ParseNumber knows no missing token, so a token such as "NA" passes the text test above but
      // is not counted as a number.
      if (CsvParser::ParseNumber(cell, &ignored)) {
        ++numbers;
        decimals += !IsIntegerText(cell);
      }
    }
    // A column with a text cell, or with nothing but missing cells, is no evidence either way.
    if (!numeric || numbers == 0) continue;
    anyNumericColumn = true;
    if (isText(first[c])) {
      *reason = "column " + std::to_string(c + 1) + " has text above numbers";
      return true;
    }
    // An empty first cell also lands here: it is not text, but not an integer either, so it rules
    // out the integers-above-decimals case.
    if (!IsIntegerText(first[c])) {
      allIntegers = false;
    } else if (decimalColumn == 0 && decimals * 4 >= numbers * 3) {
      // Three quarters are tested without division: 3 decimals of 4 give 12 >= 12 and pass, 2 of 3
      // give 8 >= 9 and fail. The column is kept one-based so that 0 can mean none found.
      decimalColumn = c + 1;
    }
  }
  if (anyNumericColumn) {
    // Decided only after the loop, since a later column may clear allIntegers or show text above
    // numbers.
    if (allIntegers && decimalColumn != 0) {
      *reason = "column " + std::to_string(decimalColumn) + " has an integer above decimals";
      return true;
    }
    // Text in the first record above a text column does not make it a header once some column
    // holds numbers.
    return false;
  }
  if (anyText) *reason = "the first record has text and no column holds numbers only";
  return anyText;
}

}  // namespace QZSortTool
