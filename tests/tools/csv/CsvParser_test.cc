// The CSV parser's pieces against references: numbers against strtod (nearest double, under-
// and overflow), records split into cells by a table of dialect cases, and the detection of
// delimiters and headers.
#include "csv/CsvParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "csv/CsvDialect.h"
#include "qzfilesort931r/QZCommon.h"

namespace QZSortToolTest {
namespace {

using QZSortTool::CsvParser;

// Compares the bytes because == would take 0.0 and -0.0 as equal and a NaN as different from
// itself.
bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(CsvParser, NumbersAreTheNearestDoubleAsStrtodReadsThem) {
  std::mt19937_64 rng(3);
  const char* digits = "0123456789";
  for (int i = 0; i < 200000; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    // 1 to 25 digits. A double is settled by 17 significant digits, so the longer texts test the
    // rounding of digits beyond that.
    const int mantissa = 1 + static_cast<int>(rng() % 25);
    for (int d = 0; d < mantissa; ++d) text += digits[rng() % 10];
    // The point goes 0 to mantissa - 1 places before the end, so at least one digit stays in front
    // of it: "123" can become "123.", "12.3" or "1.23". The table below covers ".5".
    if (rng() % 2) text.insert(text.size() - rng() % mantissa, ".");
    // Exponents run from -400 to 399, past both ends of the range of a double (about 1e-324 to
    // 1e308), so underflow and overflow are compared with strtod too.
    if (rng() % 3) text += "e" + std::to_string(static_cast<int>(rng() % 800) - 400);
    double got = 0;
    ASSERT_TRUE(CsvParser::ParseNumber(text, &got)) << text;
    EXPECT_TRUE(SameBits(got, std::strtod(text.c_str(), nullptr))) << text;
  }
  // `value` counts only when `number` is true. Underflow and overflow are still numbers, giving a
  // zero or an infinity with the sign of the text. The refused " 1" shows that ParseNumber() does
  // not trim: spaces around a cell are the record parser's work.
  struct Case {
    const char* text;
    bool number;
    double value;
  } cases[] = {
      {"1e-400", true, 0.0},
      {"-1e-400", true, -0.0},
      {"1e400", true, HUGE_VAL},
      {"-1e400", true, -HUGE_VAL},
      {"4.9e-324", true, 4.9e-324},
      {"+2", true, 2},
      {".5", true, 0.5},
      {"5.", true, 5},
      {"inf", true, HUGE_VAL},
      {"-Infinity", true, -HUGE_VAL},
      {"+-1", false, 0},
      {"0x10", false, 0},
      {"1,5", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1e", false, 0},
      {"NA", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double got = 0;
    EXPECT_EQ(CsvParser::ParseNumber(c.text, &got), c.number);
    if (c.number) {
      EXPECT_TRUE(SameBits(got, c.value));
    }
  }
  double nan = 0;
  ASSERT_TRUE(CsvParser::ParseNumber("NaN", &nan));
  // Tested with isnan() because the bits of a NaN are not fixed by its text.
  EXPECT_TRUE(std::isnan(nan));
}

TEST(CsvParser, RecordsSplitIntoCells) {
  struct Case {
    const char* name;
    char delimiter;
    std::string text;
    std::vector<std::vector<std::string>> records;
  } cases[] = {
      {"Plain", ',', "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"SpacesTrimmed", ',', " a , b\t\n", {{"a", "b"}}},
      {"QuotedDelimiterQuoteAndBreak",
       ',',
       "\"a,b\",\"say \"\"hi\"\"\",\"x\ny\"\n",
       {{"a,b", "say \"hi\"", "x\ny"}}},
      {"QuotedKeepsItsSpaces", ',', "\" a \",b\n", {{" a ", "b"}}},
      {"TextAfterClosingQuote", ',', "\"a\"b,c\n", {{"ab", "c"}}},
      {"QuoteInsideUnquotedCell", ',', "5\" x,y\n", {{"5\" x", "y"}}},
      {"CrLf", ';', "a;b\r\n1;\r\n", {{"a", "b"}, {"1", ""}}},
      {"NoFinalBreak", '|', "a|b", {{"a", "b"}}},
      {"TabKeepsSpaces", '\t', "a b\t c\n", {{"a b", "c"}}},
      {"SpaceRuns", ' ', "  a   b  \n\"c d\" e\n", {{"a", "b"}, {"c d", "e"}}},
      {"EmptyCells", ',', ",,\n", {{"", "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CsvParser parser(c.delimiter);
    std::vector<std::vector<std::string>> records;
    const char* p = c.text.data();
    const char* end = p + c.text.size();
    // SplitRecord() returns where the next record starts, so feeding its result back walks through
    // the text. "a,b\n1,2\n" takes two calls, the second starting at offset 4.
    while (p < end) {
      std::vector<std::string> cells;
      unsigned breaks = 0;
      bool closed = true;
      p = parser.SplitRecord(p, end, &cells, &breaks, &closed);
      EXPECT_TRUE(closed);
      records.push_back(cells);
    }
    EXPECT_EQ(records, c.records);
    // The expected end is just past the last '\n', or npos without one: 8 for the 8 bytes of
    // "a,b\n1,2\n", npos for "a|b". This holds only while the last '\n' of each text in the table
    // lies outside quotes.
    const std::size_t lastBreak = c.text.rfind('\n');
    EXPECT_EQ(parser.LastRecordEnd(c.text.data(), c.text.size()),
              lastBreak == std::string::npos ? lastBreak : lastBreak + 1);
  }
}

TEST(CsvParser, RecordsWithSlotsParseOnlyTheirKeys) {
  CsvParser parser(',', "NA");
  const std::string text = "text,\" 2.5 \",NA,9007199254740993\n";
  // Gives each column its index in `values`, or kSkip. Column 2 goes to values[0] and column 3 to
  // values[1]. Column 1 is never read as a number, so its text does no harm.
  const int slots[] = {CsvParser::kSkip, 0, 1, CsvParser::kSkip};
  double values[2];
  CsvParser::Parsed parsed;
  ASSERT_EQ(parser.ParseRecord(text.data(), text.data() + text.size(), slots, 4, values, &parsed),
            CsvParser::Outcome::kRecord);
  EXPECT_EQ(values[0], 2.5);
  EXPECT_TRUE(QZCommon_931::QZMV::IsMissing(values[1]));
  // Skipped columns must still be stepped over: the last one has no slot, yet `next` points behind
  // the line end.
  EXPECT_EQ(parsed.next, text.data() + text.size());
  // The same record with its text column as the key now fails, which shows that the slots decide
  // which cells must be numbers.
  const int textKey[] = {0, CsvParser::kSkip, CsvParser::kSkip, CsvParser::kSkip};
  ASSERT_EQ(parser.ParseRecord(text.data(), text.data() + text.size(), textKey, 4, values, &parsed),
            CsvParser::Outcome::kBad);
  EXPECT_EQ(parsed.what, "column 1: 'text' is not a number");
}

TEST(CsvDialect, DelimiterAndHeaderDetection) {
  struct Case {
    const char* name;
    std::string sample;
    char delimiter;
  } delimiters[] = {
      {"Comma", "a,b\n1,2\n", ','},
      {"Semicolon", "x;y\n3;1,5\n1;2,5\n", ';'},
      {"Tab", "1\ta,b\n2\tc\n", '\t'},
      {"Pipe", "1|2|3\n4|5|6\n", '|'},
      {"SpaceOnlyWhenNothingElse", "1 2\n3 4\n", ' '},
      {"CommaOverSpacesInText", "1,some text\n2,more text here\n", ','},
      {"OneColumn", "1\n2\n", ','},
      {"QuotedDelimitersDoNotCount", "\"a;b\",1\n\"c;d\",2\n", ','},
  };
  // In the Semicolon sample, ';' appears once in each of the three lines and ',' only in the two
  // data lines, as a decimal comma. In CommaOverSpacesInText the number of spaces differs between
  // the lines, while each has one comma.
  for (const Case& c : delimiters) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QZSortTool::DetectDelimiter(c.sample), c.delimiter);
  }
  struct HeaderCase {
    const char* name;
    std::vector<std::string> first;
    std::vector<std::vector<std::string>> data;
    bool header;
  } headers[] = {
      {"TextOverNumbers", {"x", "y"}, {{"1", "2"}}, true},
      {"NumbersOverNumbers", {"3", "4"}, {{"1", "2"}}, false},
      {"YearsOverDecimals", {"1960", "1961"}, {{"0.5", "1.25"}, {"", "2.5"}}, true},
      {"YearsOverIntegers", {"1960", "1961"}, {{"5", "7"}}, false},
      {"TextColumnsDoNotTell", {"Oslo", "3"}, {{"Rome", "1"}}, false},
      {"TextOnly", {"name", "city"}, {{"a", "b"}}, true},
      {"SingleNumericRecord", {"1", "2"}, {}, false},
      {"SingleTextRecord", {"a", "2"}, {}, true},
  };
  CsvParser parser;
  // The two Years cases share their first record: whole numbers over decimals are taken as a
  // header, but over whole numbers as data. With no data to compare, a record of numbers is data
  // and one containing text is a header.
  for (const HeaderCase& c : headers) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_EQ(QZSortTool::DetectHeader(c.first, c.data, parser, &reason), c.header);
    // A reason has to be given exactly when a header is found.
    EXPECT_EQ(reason.empty(), !c.header);
  }
}

}  // namespace
}  // namespace QZSortToolTest
