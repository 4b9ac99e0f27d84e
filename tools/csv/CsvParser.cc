// Splitting CSV records into cells and reading their numbers.
#include "csv/CsvParser.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "input/PrintableExcerpt.h"
#include "qzfilesort931r/QZCommon.h"

namespace QZSortTool {

namespace {

//! The longest cell that may still be a number after trimming; longer cells only go through
//! the slow path of an allocated copy.
constexpr std::size_t kShortNumberBytes = 128;

std::string_view TrimSpaces(std::string_view text, char delimiter) {
  auto space = [delimiter](char c) { return (c == ' ' || c == '\t') && c != delimiter; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && (space(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string QuoteCell(std::string_view cell) {
  constexpr std::size_t kMaxShown = 40;
  return "'" + PrintableExcerpt(cell, kMaxShown) + "'";
}

CsvParser::CsvParser(char delimiter, std::string missingToken)
    : delimiter_(delimiter),
      missingToken_(std::move(missingToken)),
      missing_(QZCommon_931::QZMV::Missing()) {}

bool CsvParser::ParseNumber(std::string_view text, double* value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin == end) return false;
  // from_chars takes no '+'; a sign after it would make "+-1" a number.
  if (*begin == '+' && end - begin > 1 && begin[1] != '-' && begin[1] != '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, *value);
  if (ptr != end) return false;
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // from_chars leaves the value alone when it is beyond a double's range or below its least
  // subnormal; strtod gives the nearest double, an infinity or a (signed) zero. The text is
  // known to be in from_chars' syntax, which strtod reads the same way.
  char shortCopy[kShortNumberBytes + 1];
  std::string longCopy;
  const char* terminated = shortCopy;
  if (text.size() <= kShortNumberBytes) {
    std::memcpy(shortCopy, text.data(), text.size());
    shortCopy[text.size()] = '\0';
  } else {
    longCopy.assign(text);
    terminated = longCopy.c_str();
  }
  *value = std::strtod(terminated, nullptr);
  return true;
}

bool CsvParser::ParseCell(std::string_view cell, double* value) const {
  if (cell.empty() || (!missingToken_.empty() && cell == missingToken_)) {
    *value = missing_;
    return true;
  }
  return ParseNumber(cell, value);
}

const char* CsvParser::ScanCell(const char* p, const char* end, Cell* cell,
                                unsigned* breaks) const {
  while (p < end && IsSpace(*p)) ++p;
  cell->escaped = false;
  cell->closed = true;
  if (p < end && *p == '"') {
    cell->quoted = true;
    const char* q = p + 1;
    cell->begin = q;
    for (;;) {
      while (q < end && *q != '"') {
        *breaks += *q == '\n';
        ++q;
      }
      if (q == end) {
        cell->closed = false;
        cell->end = end;
        return end;
      }
      if (q + 1 < end && q[1] == '"') {
        cell->escaped = true;
        q += 2;
        continue;
      }
      break;
    }
    cell->end = q;
    const char* r = q + 1;
    while (r < end && (IsSpace(*r) || (*r == '\r' && (r + 1 == end || r[1] == '\n')))) ++r;
    if (r < end && *r != delimiter_ && *r != '\n') {
      // Text after the closing quote: kept as part of the cell.
      cell->escaped = true;
      while (r < end && *r != delimiter_ && *r != '\n') ++r;
      cell->end = r;
    }
    return r;
  }
  cell->quoted = false;
  cell->begin = p;
  const char* r = p;
  while (r < end && *r != delimiter_ && *r != '\n') ++r;
  cell->end = r;
  return r;
}

std::string_view CsvParser::CellText(const Cell& cell, std::string* scratch) {
  std::string_view raw(cell.begin, static_cast<std::size_t>(cell.end - cell.begin));
  if (!cell.escaped) return raw;
  // "" pairs become one quote; after the closing quote the rest is copied as it stands.
  scratch->clear();
  std::size_t i = 0;
  for (; i < raw.size(); ++i) {
    if (raw[i] == '"') {
      if (i + 1 < raw.size() && raw[i + 1] == '"') {
        *scratch += '"';
        ++i;
        continue;
      }
      ++i;
      break;
    }
    *scratch += raw[i];
  }
  if (i < raw.size()) scratch->append(raw.substr(i));
  return *scratch;
}

const char* CsvParser::AfterDelimiter(const char* p, const char* end) const {
  ++p;
  if (delimiter_ == ' ') {
    while (p < end && *p == ' ') ++p;
    if (p == end || *p == '\n' || (*p == '\r' && (p + 1 == end || p[1] == '\n'))) return nullptr;
  }
  return p;
}

bool CsvParser::IsBlankLine(const char* begin, const char* end) const {
  const char* p = begin;
  if (delimiter_ == ' ') {
    while (p < end && *p == ' ') ++p;
  }
  if (p < end && *p == '\r') ++p;
  return p == end || *p == '\n';
}

CsvParser::Outcome CsvParser::ParseRecord(const char* begin, const char* end, const int* slots,
                                          unsigned width, double* values, Parsed* parsed) const {
  parsed->breaks = 0;
  if (width != 1 && IsBlankLine(begin, end)) {
    const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
    parsed->next = newline != nullptr ? newline + 1 : end;
    return Outcome::kBlank;
  }
  const char* p = begin;
  if (delimiter_ == ' ') {
    while (p < end && *p == ' ') ++p;
  }
  unsigned column = 0;
  std::string scratch;
  Outcome outcome = Outcome::kRecord;
  for (;;) {
    Cell cell;
    const unsigned breaksBefore = parsed->breaks;
    p = ScanCell(p, end, &cell, &parsed->breaks);
    if (outcome == Outcome::kRecord && column < width && slots[column] != kSkip) {
      // Spaces inside the quotes of a number are not part of it either.
      std::string_view text = TrimSpaces(CellText(cell, &scratch), delimiter_);
      if (!cell.closed) {
        parsed->what = "column " + std::to_string(column + 1) + ": a quoted cell is not closed";
        parsed->badBreaks = breaksBefore;
        outcome = Outcome::kBad;
      } else if (!ParseCell(text, &values[slots[column]])) {
        parsed->what =
            "column " + std::to_string(column + 1) + ": " + QuoteCell(text) + " is not a number";
        parsed->badBreaks = breaksBefore;
        outcome = Outcome::kBad;
      }
    } else if (outcome == Outcome::kRecord && !cell.closed) {
      parsed->what = "column " + std::to_string(column + 1) + ": a quoted cell is not closed";
      parsed->badBreaks = breaksBefore;
      outcome = Outcome::kBad;
    }
    ++column;
    if (p < end && *p == delimiter_) {
      const char* next = AfterDelimiter(p, end);
      if (next != nullptr) {
        p = next;
        continue;
      }
      while (p < end && *p != '\n') ++p;
    }
    break;
  }
  parsed->next = p < end ? p + 1 : end;
  if (outcome == Outcome::kRecord && column != width) {
    parsed->what = std::to_string(column) + (column == 1 ? " column" : " columns") + ", expected " +
                   std::to_string(width);
    parsed->badBreaks = 0;
    outcome = Outcome::kBad;
  }
  return outcome;
}

const char* CsvParser::SplitRecord(const char* begin, const char* end,
                                   std::vector<std::string>* cells, unsigned* breaks,
                                   bool* closed) const {
  cells->clear();
  *breaks = 0;
  *closed = true;
  const char* p = begin;
  if (delimiter_ == ' ') {
    while (p < end && *p == ' ') ++p;
  }
  std::string scratch;
  for (;;) {
    Cell cell;
    p = ScanCell(p, end, &cell, breaks);
    *closed = *closed && cell.closed;
    std::string_view text = CellText(cell, &scratch);
    if (!cell.quoted || cell.escaped) text = TrimSpaces(text, delimiter_);
    cells->emplace_back(text);
    if (p < end && *p == delimiter_) {
      const char* next = AfterDelimiter(p, end);
      if (next != nullptr) {
        p = next;
        continue;
      }
      while (p < end && *p != '\n') ++p;
    }
    break;
  }
  return p < end ? p + 1 : end;
}

std::size_t CsvParser::LastRecordEnd(const char* text, std::size_t bytes) const {
  if (bytes == 0) return std::string::npos;
  if (std::memchr(text, '"', bytes) == nullptr) {
    const void* newline = memrchr(text, '\n', bytes);
    return newline == nullptr ? std::string::npos : static_cast<const char*>(newline) - text + 1;
  }
  // Quotes open only at the start of a cell, as ScanCell reads them. Outside quotes the text
  // runs to the next '"' (its last '\n' is a record end); inside them to the closing quote.
  std::size_t last = std::string::npos;
  std::size_t i = 0;
  while (i < bytes) {
    const char* quote = static_cast<const char*>(std::memchr(text + i, '"', bytes - i));
    const std::size_t at = quote != nullptr ? static_cast<std::size_t>(quote - text) : bytes;
    if (at > i) {
      const void* newline = memrchr(text + i, '\n', at - i);
      if (newline != nullptr) last = static_cast<const char*>(newline) - text + 1;
    }
    if (quote == nullptr) break;
    // At a cell start when only spaces lie between it and a delimiter, a line break or the
    // start; right behind a closing quote (k == i > 0) it is not.
    std::size_t k = at;
    while (k > i && IsSpace(text[k - 1])) --k;
    const bool cellStart = k == 0 || (k > i && (text[k - 1] == delimiter_ || text[k - 1] == '\n'));
    if (!cellStart) {
      i = at + 1;
      continue;
    }
    std::size_t j = at + 1;
    for (;;) {
      const char* close = static_cast<const char*>(std::memchr(text + j, '"', bytes - j));
      // A quote open at the end, or a quote as the last byte (closing or the first of a pair):
      // no record ends after it in this text.
      if (close == nullptr || close + 1 == text + bytes) return last;
      if (close[1] == '"') {
        j = static_cast<std::size_t>(close - text) + 2;
        continue;
      }
      i = static_cast<std::size_t>(close - text) + 1;
      break;
    }
  }
  return last;
}

}  // namespace QZSortTool
