// Fuzz target of the tool's CSV parser. The first byte is the delimiter (or picks one), the rest is
// the text. Checks: every record read from a record start ends after it and within the text; the
// cut a block reader makes (LastRecordEnd) falls on a record end of a reading from the start;
// and the records of the text read whole equal those read as two blocks cut there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "csv/CsvParser.h"

namespace {

using QZSortTool::CsvParser;

//! The records of text[0, bytes) read one after the other, and the ends of those that end in
//! a line break.
void Split(const CsvParser& parser, const char* text, std::size_t bytes,
           std::vector<std::vector<std::string>>* records, std::vector<std::size_t>* ends) {
  const char* p = text;
  const char* end = text + bytes;
  std::vector<std::string> cells;
  while (p < end) {
    unsigned breaks = 0;
    bool closed = true;
    const char* next = parser.SplitRecord(p, end, &cells, &breaks, &closed);
    if (next <= p || next > end) std::abort();
    records->push_back(cells);
    if (next[-1] == '\n' && closed) ends->push_back(static_cast<std::size_t>(next - text));
    p = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char kDelimiters[] = {',', ';', '\t', '|', ' '};
  char delimiter = static_cast<char>(data[0]);
  if (std::memchr(kDelimiters, delimiter, sizeof(kDelimiters)) == nullptr) {
    delimiter = kDelimiters[data[0] % sizeof(kDelimiters)];
  }
  const CsvParser parser(delimiter, "NA");
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t bytes = size - 1;
  // A heap copy, so that ASan sees a read past the end.
  std::vector<char> copy(text, text + bytes);
  text = copy.data();

  std::vector<std::vector<std::string>> whole;
  std::vector<std::size_t> ends;
  Split(parser, text, bytes, &whole, &ends);
  const std::size_t cut = parser.LastRecordEnd(text, bytes);
  if (cut != std::string::npos) {
    bool found = false;
    for (std::size_t end : ends) found = found || end == cut;
    if (!found || cut > bytes) std::abort();
    for (std::size_t end : ends) {
      if (end > cut) std::abort();
    }
    std::vector<std::vector<std::string>> blocks;
    std::vector<std::size_t> ignored;
    Split(parser, text, cut, &blocks, &ignored);
    Split(parser, text + cut, bytes - cut, &blocks, &ignored);
    if (blocks != whole) std::abort();
  }

  // Parsing every cell as a number, and only the second one, from each record start.
  std::vector<int> slots = {0, 1, 2, 3};
  std::vector<int> second = {CsvParser::kSkip, 0, CsvParser::kSkip, CsvParser::kSkip};
  double values[4];
  const char* p = text;
  const char* end = text + bytes;
  while (p < end) {
    CsvParser::Parsed parsed;
    for (const std::vector<int>* layout : {&slots, &second}) {
      parser.ParseRecord(p, end, layout->data(), 4, values, &parsed);
      if (parsed.next <= p || parsed.next > end) std::abort();
    }
    p = parsed.next;
  }
  return 0;
}
