// Parsing of CSV lines into doubles.
#include "csv/CsvParser.h"

#include <charconv>
#include <cstring>

#include "qzfilesort931r/QZCommon.h"

namespace QZSortTool {

namespace {

std::string_view Trim(std::string_view cell) {
  while (!cell.empty() && (cell.front() == ' ' || cell.front() == '\t')) cell.remove_prefix(1);
  while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t')) cell.remove_suffix(1);
  return cell;
}

//! The cell as messages quote it, shortened when long.
std::string Quote(std::string_view cell) {
  constexpr std::size_t kMaxShown = 40;
  if (cell.size() > kMaxShown) return "'" + std::string(cell.substr(0, kMaxShown)) + "...'";
  return "'" + std::string(cell) + "'";
}

}  // namespace

CsvParser::CsvParser(std::string missingToken)
    : missingToken_(std::move(missingToken)), missing_(QZCommon_931::QZMV::Missing()) {}

std::string_view CsvParser::StripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool CsvParser::ParseCell(std::string_view cell, double* value, bool* outOfRange) const {
  *outOfRange = false;
  cell = Trim(cell);
  if (cell.empty() || (!missingToken_.empty() && cell == missingToken_)) {
    *value = missing_;
    return true;
  }
  const char* begin = cell.data();
  const char* end = begin + cell.size();
  // from_chars takes no '+'; a sign after it would make "+-1" a number.
  if (*begin == '+' && end - begin > 1 && begin[1] != '-' && begin[1] != '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, *value);
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    *outOfRange = true;
    return false;
  }
  return ec == std::errc();
}

bool CsvParser::ParseLine(std::string_view line, double* values, unsigned width,
                          std::string* what) const {
  line = StripLineEnd(line);
  const char* cursor = line.data();
  const char* end = cursor + line.size();
  for (unsigned column = 0; column < width; ++column) {
    const char* comma = static_cast<const char*>(std::memchr(cursor, ',', end - cursor));
    if (comma == nullptr) {
      if (column + 1 < width) {
        *what = std::to_string(column + 1) + (column == 0 ? " column" : " columns") +
                ", expected " + std::to_string(width);
        return false;
      }
    } else if (column + 1 == width) {
      *what = std::to_string(CountCells(line)) + " columns, expected " + std::to_string(width);
      return false;
    }
    const char* cellEnd = comma != nullptr ? comma : end;
    std::string_view cell(cursor, static_cast<std::size_t>(cellEnd - cursor));
    bool outOfRange = false;
    if (!ParseCell(cell, &values[column], &outOfRange)) {
      *what = "column " + std::to_string(column + 1) + ": " +
              (outOfRange ? "number out of the range of a double " : "malformed number ") +
              Quote(Trim(cell));
      return false;
    }
    cursor = cellEnd + 1;
  }
  return true;
}

bool CsvParser::IsNumericLine(std::string_view line) const {
  line = StripLineEnd(line);
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = line.find(',', start);
    std::string_view cell = line.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    double value;
    bool outOfRange;
    if (!ParseCell(cell, &value, &outOfRange) && !outOfRange) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

unsigned CsvParser::CountCells(std::string_view line) {
  line = StripLineEnd(line);
  unsigned cells = 1;
  for (char c : line) cells += c == ',';
  return cells;
}

std::vector<std::string> CsvParser::SplitHeader(std::string_view line) {
  line = StripLineEnd(line);
  std::vector<std::string> names;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string name;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size()) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            name += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        name += line[i++];
      }
      // Anything between the closing quote and the comma is kept, as written.
      std::size_t comma = line.find(',', i);
      std::string_view rest =
          line.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
      name += Trim(rest);
      i = comma == std::string_view::npos ? line.size() : comma;
    } else {
      std::size_t comma = line.find(',', i);
      std::string_view cell =
          line.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
      name = std::string(Trim(cell));
      i = comma == std::string_view::npos ? line.size() : comma;
    }
    names.push_back(std::move(name));
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return names;
}

}  // namespace QZSortTool
