// End-to-end tests of the qzsort binary: round trips against std::stable_sort, CSV headers and
// missing values, standard streams, every error with its message and exit code, NaN handling,
// statistics, a sort that merges runs, and the removal of temporary files after success,
// failure and signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "ToolTestUtil.h"
#include "csv/CsvFormatter.h"
#include "qzfilesort931r/QZCommon.h"

namespace QZSortToolTest {
namespace {

using SortKey = QZMath_931::QZFileSort::SortKey;

//! Kinds of generated values.
enum class Values {
  // The index makes each record unique, so two records with equal keys that come out swapped are
  // noticed. With a width of 1 the index is the sole column.
  kSmallInts,  //!< 0..4 in every column but the last, which is the record's index
  kWide,       //!< doubles of every magnitude and sign
  kSpecial,    //!< -0.0, 0.0, infinities, subnormals, extremes and missing values among ints
  kAllEqual,   //!< every column but the last 1.0; the last is the index
};

// Draws one of 13 table entries. The table holds no NaN, because these values also fill key
// columns and the tool refuses a NaN there.
double SpecialValue(std::mt19937_64& rng) {
  static const double kSpecials[] = {
      -0.0,
      0.0,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max() / 2,
      QZCommon_931::QZMV::Missing(),
      1.0,
      2.0,
      0.1,
  };
  return kSpecials[rng() % (sizeof(kSpecials) / sizeof(kSpecials[0]))];
}

// Takes 64 random bits as a double, so that the exponent is as random as the digits and tiny and
// huge values are equally likely. Infinities and NaNs, about one draw in 2048, and the missing
// marker are thrown away and drawn again, hence the loop.
double WideValue(std::mt19937_64& rng) {
  for (;;) {
    std::uint64_t bits = rng();
    double value;
    // Copies the bytes, since reading the integer through a double pointer would break the
    // aliasing rules.
    std::memcpy(&value, &bits, sizeof(value));
    if (std::isfinite(value) && !QZCommon_931::QZMV::IsMissing(value)) return value;
  }
}

// Builds the records row by row from a generator seeded by the caller. The same arguments give the
// same records on each run, so a failure can be repeated. Adding or reordering rng() calls changes
// the data of the tests that use it.
Records MakeRecords(std::size_t count, unsigned width, Values kind, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Records records;
  records.width = width;
  records.values.reserve(count * width);
  for (std::size_t i = 0; i < count; ++i) {
    for (unsigned c = 0; c < width; ++c) {
      double value = 0;
      // With width 3 and small ints, record 7 gets two random values from 0 to 4 and then 7. The
      // wide and special kinds ignore this flag and draw the last column at random too.
      bool last = c + 1 == width;
      switch (kind) {
        case Values::kSmallInts:
          value = last ? static_cast<double>(i) : static_cast<double>(rng() % 5);
          break;
        case Values::kWide:
          value = WideValue(rng);
          break;
        case Values::kSpecial:
          value = SpecialValue(rng);
          break;
        case Values::kAllEqual:
          value = last ? static_cast<double>(i) : 1.0;
          break;
      }
      records.values.push_back(value);
    }
  }
  return records;
}

//! The files of one test: inputs and outputs, and the directory given as --temp-dir.
struct Workspace {
  // Kept apart from the temporary directory, so that listing the latter shows leftovers of the
  // sort and not the test's own inputs and outputs.
  TempDir files;
  TempDir temp;
  std::vector<std::string> TempArgs() const { return {"--temp-dir", temp.Path()}; }
};

// Takes the first list by value and extends that copy. The caller's list stays as it was, and
// calls can be nested to chain several groups of arguments.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------------------------
// Round trips

struct RoundTripCase {
  const char* name;
  bool csvIn;
  bool csvOut;
  unsigned width;
  std::size_t count;
  Values values;
  // States the same order as the keys below, in the tool's notation. The two must be changed
  // together: columns here count from 1, in a SortKey from 0, and descending is -1 there, so
  // "2:desc" pairs with {1, -1}.
  std::vector<std::string> keyArgs;
  std::vector<SortKey> keys;
};

// Each case writes generated records, sorts them with the tool and compares the parsed output with
// ReferenceSort on the same records. With 2000 records and five possible key values, some 400
// records share a key, so stability is tested as much as order. An empty key list expects the
// input order back.
TEST(QzsortTool, RoundTripsEqualStableSort) {
  const RoundTripCase cases[] = {
      {"BinaryOneKey", false, false, 3, 2000, Values::kSmallInts, {"-k", "1"}, {{0, 1}}},
      {"BinaryNoKeyKeepsOrder", false, false, 2, 500, Values::kWide, {}, {}},
      {"BinaryDescending", false, false, 3, 2000, Values::kSmallInts, {"-k", "2:desc"}, {{1, -1}}},
      {"BinaryMultipleKeys",
       false,
       false,
       4,
       3000,
       Values::kSmallInts,
       {"-k", "3", "-k", "1:desc", "-k", "2:asc"},
       {{2, 1}, {0, -1}, {1, 1}}},
      {"BinaryWideValues", false, false, 2, 3000, Values::kWide, {"-k", "1"}, {{0, 1}}},
      {"BinarySpecialValues",
       false,
       false,
       3,
       3000,
       Values::kSpecial,
       {"-k", "2", "-k", "1:desc"},
       {{1, 1}, {0, -1}}},
      {"BinaryAllKeysEqualIsStable",
       false,
       false,
       3,
       2000,
       Values::kAllEqual,
       {"-k", "1", "-k", "2"},
       {{0, 1}, {1, 1}}},
      {"BinaryEveryColumnAKey",
       false,
       false,
       2,
       1000,
       Values::kSmallInts,
       {"-k", "2:desc", "-k", "1"},
       {{1, -1}, {0, 1}}},
      {"CsvOneKey", true, true, 3, 2000, Values::kSmallInts, {"-k", "1"}, {{0, 1}}},
      {"CsvDescendingMultipleKeys",
       true,
       true,
       4,
       2000,
       Values::kSmallInts,
       {"-k", "2:desc", "-k", "4"},
       {{1, -1}, {3, 1}}},
      {"CsvWideValuesBitForBit", true, true, 3, 2000, Values::kWide, {"-k", "2"}, {{1, 1}}},
      {"CsvSpecialValues",
       true,
       true,
       3,
       2000,
       Values::kSpecial,
       {"-k", "1", "-k", "3:desc"},
       {{0, 1}, {2, -1}}},
      {"CsvToBinary", true, false, 3, 1000, Values::kWide, {"-k", "3"}, {{2, 1}}},
      {"BinaryToCsv", false, true, 3, 1000, Values::kSpecial, {"-k", "3"}, {{2, 1}}},
      {"CsvNoKeyKeepsOrder", true, true, 2, 300, Values::kSmallInts, {}, {}},
      {"CsvOneColumn", true, true, 1, 500, Values::kSpecial, {"-k", "1:desc"}, {{0, -1}}},
      {"BinaryEmpty", false, false, 3, 0, Values::kSmallInts, {"-k", "1"}, {{0, 1}}},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    // The seed follows from the case's shape, for example 2003 for 2000 records of width 3, so a
    // case's data does not depend on its place in the table.
    Records input = MakeRecords(c.count, c.width, c.values, c.count + c.width);
    std::string in = ws.files.File(c.csvIn ? "in.csv" : "in.bin");
    std::string out = ws.files.File(c.csvOut ? "out.csv" : "out.bin");
    WriteFile(in, c.csvIn ? ToCsv(input, "") : ToBinary(input));
    // The output format is spelled out in each case, which lets the same loop cover the
    // conversions between CSV and binary.
    std::vector<std::string> args = {in, "-o", out, "--output-format", c.csvOut ? "csv" : "binary"};
    // Binary records carry no column count, so the tool must be told; for CSV it is left to find
    // the width itself.
    if (!c.csvIn) args = Concat(args, {"--width", std::to_string(c.width)});
    args = Concat(Concat(args, c.keyArgs), ws.TempArgs());
    ToolRun run = RunQzsort(args);
    // A failed ASSERT returns from the whole test, so the cases after it are not run. The checks
    // below would make no sense without an output file.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(ws.temp.List().empty());
    Records output;
    if (c.csvOut) {
      // Parsing can fail on malformed CSV, in which case the records are not fit to compare.
      ASSERT_TRUE(FromCsv(ReadFile(out), c.width, &output));
    } else {
      output = FromBinary(ReadFile(out), c.width);
    }
    EXPECT_TRUE(SameBits(output, ReferenceSort(input, c.keys)));
  }
}

TEST(QzsortTool, StandardInputToStandardOutput) {
  Records input = MakeRecords(1500, 3, Values::kSmallInts, 7);
  // The SortKey form of "-k 2:desc -k 1", which all four cases pass in one spelling or another.
  // Because they also carry the same records, one reference result serves them all.
  std::vector<SortKey> keys = {{1, -1}, {0, 1}};
  Records expected = ReferenceSort(input, keys);
  struct Case {
    const char* name;
    // No case names an output, and the input is either left out or given as "-". The format
    // options are needed because there is no file name to judge by.
    std::vector<std::string> args;
    std::string stdinBytes;
    bool csv;
  } cases[] = {
      {"Binary", {"--width", "3", "-k", "2:desc", "-k", "1"}, ToBinary(input), false},
      {"BinaryDash", {"-", "--width", "3", "-k", "2:desc", "-k", "1"}, ToBinary(input), false},
      {"Csv", {"--format", "csv", "-k", "2:desc", "-k", "1"}, ToCsv(input, ""), true},
      {"CsvWithHeader",
       {"--format", "csv", "-k", "b:desc", "-k", "a"},
       ToCsv(input, "a,b,c"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ToolRun run = RunQzsort(Concat(c.args, ws.TempArgs()), c.stdinBytes);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(ws.temp.List().empty());
    Records output;
    if (c.csv) {
      std::string header;
      // The header case is recognised by its name, so renaming it in the table means changing this
      // string as well. With a null pointer FromCsv is asked for records alone.
      bool hasHeader = std::string(c.name) == "CsvWithHeader";
      ASSERT_TRUE(FromCsv(run.out, 3, &output, hasHeader ? &header : nullptr));
      if (hasHeader) {
        EXPECT_EQ(header, "a,b,c");
      }
    } else {
      output = FromBinary(run.out, 3);
    }
    EXPECT_TRUE(SameBits(output, expected));
  }
}

//! The reference of a CSV sort: the lines of `text` (split at '\n', no quotes), the first one
//! a header when `header`, the others stably sorted by the numbers of their `keys` cells (an
//! empty cell is missing), each written as it stands with its line break; a last line without
//! one gets the first line's.
std::string SortLines(const std::string& text, bool header, const std::vector<SortKey>& keys) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t newline = text.find('\n', start);
    // Keeps the line break with its line, so that lines can be written back untouched. "3,1\n1,2"
    // is cut into "3,1\n" and "1,2"; the latter has no break and ends at the text's end.
    std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  // The code below reads the first and last line, which an empty text does not have.
  if (lines.empty()) return "";
  // The first line decides for the whole text: a '\r' just before its last character means CRLF.
  // The size test keeps the index from running below zero on a line of one character.
  const std::string lineEnd =
      lines[0].size() >= 2 && lines[0][lines[0].size() - 2] == '\r' ? "\r\n" : "\n";
  // A last line that already ends in '\r' has half of its break and gets just the '\n'; adding the
  // full CRLF would double the '\r'. Lines cut above hold at least one character, so the inner
  // back() is valid.
  if (lines.back().back() != '\n') lines.back() += lines.back().back() == '\r' ? "\n" : lineEnd;
  std::string out;
  // The header goes out first and leaves the list, so it takes no part in the sort and the indices
  // below count data lines from 0.
  if (header) {
    out = lines.front();
    lines.erase(lines.begin());
  }
  Records keyValues;
  // One column for each key plus a last one for the line's index. The sort moves these small rows
  // instead of the text, and the index leads back to the line afterwards.
  keyValues.width = static_cast<unsigned>(keys.size()) + 1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> cells;
    // Cuts the line break off the copy used for parsing, not off the stored line. On a blank line
    // find_last_not_of returns npos, and npos + 1 wraps to 0, which gives an empty string and so
    // one empty cell.
    std::string line = lines[i].substr(0, lines[i].find_last_not_of("\r\n") + 1);
    for (std::size_t start = 0;;) {
      std::size_t comma = line.find(',', start);
      // Without a further comma the count is npos, which takes the rest of the line. For "1," the
      // second round starts at the line's end and yields an empty cell, so a trailing comma still
      // counts as a column.
      cells.push_back(line.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    for (const SortKey& key : keys) {
      // at() throws if a line has fewer cells than the key's column, instead of reading past the
      // end.
      const std::string& cell = cells.at(key.column);
      double value = QZCommon_931::QZMV::Missing();
      // from_chars takes neither leading blanks nor a plus sign, and it leaves the value alone
      // when it cannot parse. Such a cell would silently count as missing here, so the lines
      // passed in must hold plainly written numbers.
      if (!cell.empty()) std::from_chars(cell.data(), cell.data() + cell.size(), value);
      keyValues.values.push_back(value);
    }
    // The line's index as a double, exact for any count a test could hold in memory.
    keyValues.values.push_back(static_cast<double>(i));
  }
  std::vector<SortKey> slots;
  // Renumbers the keys for the small rows: the first key's values are in column 0, the second's in
  // column 1. Keys {1, 1} and {3, -1} thus become {0, 1} and {1, -1}, with their directions kept.
  for (unsigned k = 0; k < keys.size(); ++k) slots.push_back({k, keys[k].direction});
  Records sorted = ReferenceSort(keyValues, slots);
  for (std::size_t i = 0; i < sorted.Count(); ++i) {
    // The last column of a sorted row is the index of the line to write next. It is not among the
    // keys, so lines with equal keys stay in input order.
    out += lines[static_cast<std::size_t>(sorted.Row(i)[keys.size()])];
  }
  return out;
}

TEST(QzsortTool, CsvAcrossManyBlocksEqualsTheLineByLineResult) {
  // Some 16 MB of text: many of the reader's blocks and of the writer's batches.
  Records input = MakeRecords(400000, 4, Values::kSpecial, 21);
  // Must describe the same order as the options on the next line: columns 2 and 4 there are 1 and
  // 3 here.
  const std::vector<SortKey> keys = {{1, 1}, {3, -1}};
  const std::vector<std::string> keyArgs = {"-k", "2", "-k", "4:desc"};
  std::string plain = ToCsv(input, "");
  std::string crlf;
  for (char ch : plain) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // Drops the final "\r\n", so the last line has no break. The tool and the reference must both
  // supply the CRLF once that line is sorted elsewhere.
  crlf.resize(crlf.size() - 2);
  struct Case {
    const char* name;
    std::string text;
    // Just its being empty or not is used, to tell the reference whether the first line is a
    // header; the header's text is already part of the input.
    std::string header;
    bool fromStdin;
    std::vector<std::string> args;
  } cases[] = {
      {"File", plain, "", false, {"--threads", "1"}},
      {"FileWithHeader", "a,b,c,d\n" + plain, "a,b,c,d", false, {"--threads", "4"}},
      {"StandardInput", plain, "", true, {"--format", "csv"}},
      {"CrLfWithoutFinalLineEnd", crlf, "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    std::vector<std::string> args = Concat(c.args, keyArgs);
    // The standard input case writes no file and names no output, so its result is read from
    // standard output below.
    if (!c.fromStdin) {
      WriteFile(ws.files.File("in.csv"), c.text);
      args = Concat(args, {ws.files.File("in.csv"), "-o", ws.files.File("out.csv")});
    }
    ToolRun run = RunQzsort(Concat(args, ws.TempArgs()), c.fromStdin ? c.text : "");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::string output = c.fromStdin ? run.out : ReadFile(ws.files.File("out.csv"));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text, as EXPECT_EQ
    // on the two strings would.
    EXPECT_TRUE(output == SortLines(c.text, !c.header.empty(), keys));
    EXPECT_TRUE(ws.temp.List().empty());
  }
}

TEST(QzsortTool, CsvFailureInAnyBlockNamesTheFirstBadLine) {
  Records input = MakeRecords(300000, 3, Values::kWide, 23);
  std::string text = ToCsv(input, "");
  auto replaceLine = [](std::string lines, std::size_t line, const std::string& with) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < line; ++i) start = lines.find('\n', start) + 1;
    return lines.replace(start, lines.find('\n', start) - start, with);
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> args;
    std::string message;  // after "qzsort: <input>: "
  } cases[] = {
      {"LateBlock",
       replaceLine(text, 290001, "1,x,3"),
       {"-k", "2"},
       "line 290001, column 2: 'x' is not a number"},
      {"FirstBlockLaterBlocksFine",
       replaceLine(text, 5, "1,2"),
       {},
       "line 5: 2 columns, expected 3"},
      {"FirstOfTwoLateBadLines",
       replaceLine(replaceLine(text, 299000, "1,2,3,4"), 200000, "1,,nan"),
       {"-k", "3"},
       "line 200000, column 3: NaN in a key column cannot be ordered"},
      {"LastLineWithoutLineEnd",
       text + "1,2,\"3",
       {"--threads", "4"},
       "line 300001, column 3: a quoted cell is not closed"},
      {"TextInAKeyColumnOfAConversion",
       replaceLine(text, 150000, "1,2,three"),
       {"--output-format", "binary", "-k", "1"},
       "line 150000, column 3: 'three' is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    std::string in = ws.files.File("in.csv");
    WriteFile(in, c.text);
    ToolRun run =
        RunQzsort(Concat(Concat({in, "-o", ws.files.File("out.csv")}, c.args), ws.TempArgs()));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "qzsort: " + in + ": " + c.message + "\n");
    EXPECT_FALSE(FileExists(ws.files.File("out.csv")));
    EXPECT_TRUE(ws.temp.List().empty());
  }
}

TEST(QzsortTool, HeaderNamesAsKeysAndHeaderWrittenBack) {
  Records input = MakeRecords(1000, 4, Values::kSmallInts, 11);
  // Blanks around a quoted name do not belong to it, and a comma inside quotes does not split it:
  // the four names are id, unit price, a,b and seq. The output must still carry the line exactly
  // as spelled here.
  const std::string header = "id, \"unit price\" ,\"a,b\",seq";
  struct Case {
    const char* name;
    std::vector<std::string> keyArgs;
    // A name and a number can mean the same column: "a,b" and "3" both stand for index 2.
    std::vector<SortKey> keys;
  } cases[] = {
      {"PlainName", {"-k", "id"}, {{0, 1}}},
      {"QuotedNameWithSpace", {"-k", "unit price:desc"}, {{1, -1}}},
      {"QuotedNameWithComma", {"-k", "a,b", "-k", "2"}, {{2, 1}, {1, 1}}},
      {"NamesAndNumbersMixed", {"-k", "3:desc", "-k", "id:asc"}, {{2, -1}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    WriteFile(ws.files.File("in.csv"), ToCsv(input, header));
    ToolRun run = RunQzsort(
        Concat(Concat({ws.files.File("in.csv"), "-o", ws.files.File("out.csv")}, c.keyArgs),
               ws.TempArgs()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Records output;
    std::string writtenHeader;
    ASSERT_TRUE(FromCsv(ReadFile(ws.files.File("out.csv")), 4, &output, &writtenHeader));
    EXPECT_EQ(writtenHeader, header);
    EXPECT_TRUE(SameBits(output, ReferenceSort(input, c.keys)));
  }
}

// The first line counts as data when it is numeric, as "3,1" is, and as a header when it holds
// names. "9,8" would be data too, so --header has to hold it in first place. The cells are
// compared as numbers but written as they came: -Infinity, +3 and 1e2 sort as minus infinity, 3
// and 100. The NaN passes because its column is not a key.
TEST(QzsortTool, HeaderDetectionAndOverrides) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"NumericFirstLineIsData", "3,1\n1,2\n2,3\n", {"-k", "1"}, "1,2\n2,3\n3,1\n"},
      {"NamedFirstLineIsHeader", "x,y\n3,1\n1,2\n", {"-k", "1"}, "x,y\n1,2\n3,1\n"},
      {"HeaderForced", "9,8\n3,1\n1,2\n", {"--header", "-k", "1"}, "9,8\n1,2\n3,1\n"},
      {"HeaderOnly", "x,y\n", {"-k", "y"}, "x,y\n"},
      {"EmptyInput", "", {}, ""},
      {"CrLfLineEnds", "x,y\r\n3,1\r\n1,2\r\n", {"-k", "x"}, "x,y\r\n1,2\r\n3,1\r\n"},
      {"NoFinalLineEnd", "3,1\n1,2", {"-k", "1"}, "1,2\n3,1\n"},
      {"SpacesAroundCells", " 3 , 1\n1,\t2 \n", {"-k", "1"}, "1,\t2 \n 3 , 1\n"},
      {"PlusSignAndSpellings",
       "+3,inf\n-Infinity,NaN\n1e2,-0\n",
       {"-k", "1"},
       "-Infinity,NaN\n+3,inf\n1e2,-0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    WriteFile(ws.files.File("in.csv"), c.text);
    // No output is named, so the sorted lines arrive on standard output.
    ToolRun run = RunQzsort(Concat(Concat({ws.files.File("in.csv")}, c.args), ws.TempArgs()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
  }
}

TEST(QzsortTool, MissingValues) {
  const double kMissing = QZCommon_931::QZMV::Missing();
  Records input;
  input.width = 3;
  // Five records of three values. Missing sorts below finite numbers, so with p ascending and q
  // descending the two records without p come first, the one with q = 5 ahead of the one without
  // q, followed by p = 0, 1 and 2. The last column then reads 1, 3, 4, 2, 0.
  input.values = {2, kMissing, 0, kMissing, 5, 1, 1, 7, 2, kMissing, kMissing, 3, 0, 3, 4};
  struct Case {
    const char* name;
    // Given to ToCsv to write the input, whereas the output cell below is what FromCsv must accept
    // as missing when reading the result.
    std::string inCell;  // how the input writes a missing value
    std::vector<std::string> args;
    std::string outCell;  // how the output must write it
  } cases[] = {
      {"EmptyCells", "", {}, ""},
      {"TokenIn", "NA", {"--missing", "NA"}, "NA"},
      {"TokenAndEmptyCellsBothMissing", "", {"--missing", "?"}, "?"},
  };
  std::vector<SortKey> keys = {{0, 1}, {1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    std::string text = ToCsv(input, "p,q,r", c.inCell);
    // Chosen by name, so the string must match the table above.
    if (std::string(c.name) == "TokenAndEmptyCellsBothMissing") {
      // One missing cell spelled with the token, the others empty.
      text.replace(text.find(",,"), 2, ",?,");
    }
    WriteFile(ws.files.File("in.csv"), text);
    ToolRun run = RunQzsort(Concat(
        Concat({ws.files.File("in.csv"), "-k", "p", "-k", "q:desc"}, c.args), ws.TempArgs()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Records output;
    std::string header;
    ASSERT_TRUE(FromCsv(run.out, 3, &output, &header, c.outCell));
    // The lines come back as written, so each missing cell keeps its own spelling.
    if (c.inCell == c.outCell) {
      // A byte comparison works just when input and output spell missing values alike; the mixed
      // case is left to the comparison of parsed values below.
      EXPECT_EQ(run.out, ToCsv(ReferenceSort(input, keys), "p,q,r", c.outCell));
    }
    EXPECT_TRUE(SameBits(output, ReferenceSort(input, keys)));
  }
}

// The input holds NaNs in columns 2 and 3 but none in column 1. Sorting by column 1 must carry
// them along, while naming column 2 as a key must fail.
TEST(QzsortTool, NanInAKeyIsRefusedAndPassesElsewhere) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t payloadBits = 0x7FF8DEADBEEF0001ull;
  double payloadNan;
  // Builds the NaN from its bits, so that the binary case can tell whether the payload survives
  // the sort.
  std::memcpy(&payloadNan, &payloadBits, sizeof(payloadNan));
  Records input;
  input.width = 3;
  input.values = {3, payloadNan, 1, 1, 2, -kNan, 2, kNan, 3};

  struct Case {
    const char* name;
    bool csv;
    std::vector<std::string> keyArgs;
    std::vector<SortKey> keys;
    int exitCode;
    std::string message;
  } cases[] = {
      {"BinaryNanPayloadKeepsItsBits", false, {"-k", "1"}, {{0, 1}}, 0, ""},
      {"CsvNanPayload", true, {"-k", "1:desc"}, {{0, -1}}, 0, ""},
      {"BinaryNanKey",
       false,
       {"-k", "1", "-k", "2"},
       {},
       1,
       "in.bin: record 1, column 2: NaN in a key column cannot be ordered"},
      {"CsvNanKey",
       true,
       {"-k", "2:desc"},
       {},
       1,
       "in.csv: line 1, column 2: NaN in a key column cannot be ordered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    std::string in = ws.files.File(c.csv ? "in.csv" : "in.bin");
    // The name has no extension and no output format is given; the checks below expect the output
    // in the input's format.
    std::string out = ws.files.File("out");
    WriteFile(in, c.csv ? ToCsv(input, "") : ToBinary(input));
    // The width is passed for CSV as well, where it agrees with the three columns found and so
    // changes nothing.
    std::vector<std::string> args = {in, "-o", out, "--width", "3"};
    ToolRun run = RunQzsort(Concat(Concat(args, c.keyArgs), ws.TempArgs()));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE(ws.temp.List().empty());
    if (c.exitCode != 0) {
      // The table's messages start with the bare file name, so the directory is put in front here.
      EXPECT_EQ(run.err, "qzsort: " + ws.files.Path() + "/" + c.message + "\n");
      EXPECT_FALSE(FileExists(out));
      continue;
    }
    Records output;
    if (c.csv) {
      ASSERT_TRUE(FromCsv(ReadFile(out), 3, &output));
      Records expected = ReferenceSort(input, c.keys);
      // Must hold before the loop, which uses one index for both lists.
      ASSERT_EQ(output.values.size(), expected.values.size());
      // Goes value by value because a NaN is not equal to itself, so EXPECT_EQ on the lists would
      // fail even for a correct result.
      for (std::size_t i = 0; i < expected.values.size(); ++i) {
        // CSV keeps a NaN a NaN, with its sign, but not its payload bits.
        if (std::isnan(expected.values[i])) {
          EXPECT_TRUE(std::isnan(output.values[i]));
          EXPECT_EQ(std::signbit(output.values[i]), std::signbit(expected.values[i]));
        } else {
          EXPECT_EQ(output.values[i], expected.values[i]);
        }
      }
    } else {
      output = FromBinary(ReadFile(out), 3);
      EXPECT_TRUE(SameBits(output, ReferenceSort(input, c.keys)));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Errors

struct ErrorCase {
  const char* name;
  // These names are also the directory listing expected after the run, so an input the tool
  // removed shows up as well as a file it left.
  std::vector<std::pair<std::string, std::string>> files;  // written into the workspace
  std::vector<std::string> args;                           // "{dir}" stands for the workspace
  std::string stdinBytes;
  // Also fixes the length of the error output: 2, for a request that makes no sense, comes with
  // one extra line, while 1, for bad data or a failed file operation, does not.
  int exitCode;
  std::string message;  // the first line of standard error, after "qzsort: "; "{dir}" as above
};

// Used on arguments and on messages, since the workspace's path is known only at run time. The
// search restarts from the front after each replacement, so the path must not contain "{dir}".
std::string Expand(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) {
    text.replace(at, 5, dir);
  }
  return text;
}

TEST(QzsortTool, ErrorsNameTheirCauseAndLeaveNoOutput) {
  const std::string csv = "a,b,c\n1,2,3\n4,5,6\n";
  // 24 bytes are one record of three 8-byte values, which fits the width of 3 used with it.
  const std::string binary24(24, '\0');
  const ErrorCase cases[] = {
      {"UnknownKeyName",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "-k", "nope"},
       "",
       2,
       "{dir}/in.csv: unknown key column 'nope'"},
      {"KeyNameWithoutHeader",
       {{"in.csv", "1,2\n"}},
       {"{dir}/in.csv", "-k", "x"},
       "",
       2,
       "{dir}/in.csv: key 'x' names a column, but the input has no header row"},
      {"AmbiguousKeyName",
       {{"in.csv", "a,b,a\n1,2,3\n"}},
       {"{dir}/in.csv", "-k", "a"},
       "",
       2,
       "{dir}/in.csv: key column name 'a' is ambiguous: it names columns 1 and 3"},
      {"KeyBeyondWidth",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "-k", "4"},
       "",
       2,
       "{dir}/in.csv: key column 4 is beyond the 3 columns of a record"},
      {"KeyBeyondBinaryWidth",
       {{"in.bin", binary24}},
       {"{dir}/in.bin", "-w", "3", "-k", "9"},
       "",
       2,
       "{dir}/in.bin: key column 9 is beyond the 3 columns of a record"},
      {"KeyColumnZero",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "-k", "0"},
       "",
       2,
       "--key: key '0': columns are numbered from 1 up to 4294967295"},
      {"KeyWithoutColumn",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "-k", ":desc"},
       "",
       2,
       "--key: key ':desc' names no column"},
      {"TextInAKeyColumn",
       {{"in.csv", "a,b,c\n1,2,3\n4,x5,6\n"}},
       {"{dir}/in.csv", "-k", "2"},
       "",
       1,
       "{dir}/in.csv: line 3, column 2: 'x5' is not a number"},
      {"TextInAQuotedKeyCellAfterAQuotedLineBreak",
       {{"in.csv", "a,b,c\n1,\"x\ny\",\" 2\"\n\"t\"\"\",\"p\nq\",\"General\nMotors\"\n"}},
       {"{dir}/in.csv", "-k", "c"},
       "",
       1,
       "{dir}/in.csv: line 5, column 3: 'General\\nMotors' is not a number"},
      {"BinaryBytesAsKeysAreEscaped",
       {{"in.csv", std::string("x\n1\n\x1b[2J\xff\n")}},
       {"{dir}/in.csv", "-k", "1"},
       "",
       1,
       "{dir}/in.csv: line 3, column 1: '\\x1b[2J\\xff' is not a number"},
      {"NamesWithNoHeaderAreText",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "--no-header", "-k", "1"},
       "",
       1,
       "{dir}/in.csv: line 1, column 1: 'a' is not a number"},
      {"BadDirection",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "-k", "1:down"},
       "",
       2,
       "--key: key '1:down': the direction after ':' is asc or desc"},
      {"UnknownNameWithADirection",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "-k", "b:down"},
       "",
       2,
       "{dir}/in.csv: unknown key column 'b:down' (a direction after ':' is asc or desc)"},
      {"BadDelimiter",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "-d", "x"},
       "",
       2,
       "--delimiter: --delimiter 'x': expected comma, semicolon, tab, pipe or space (or , ; | "
       "or a tab)"},
      {"BinaryOnStandardInputWithoutAFormat",
       {},
       {"-k", "1"},
       std::string("\x00\x01\x02\x03", 4),
       2,
       "cannot tell the format of standard input: it is not CSV text; give --width N for "
       "binary records, or --format csv"},
      {"RaggedShortRow",
       {{"in.csv", "1,2,3\n4,5\n"}},
       {"{dir}/in.csv", "-k", "1"},
       "",
       1,
       "{dir}/in.csv: line 2: 2 columns, expected 3"},
      {"RaggedLongRow",
       {{"in.csv", "a,b\n1,2\n3,4,5\n"}},
       {"{dir}/in.csv", "-k", "1"},
       "",
       1,
       "{dir}/in.csv: line 3: 3 columns, expected 2"},
      {"CsvWidthDisagrees",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "-w", "2"},
       "",
       1,
       "{dir}/in.csv: line 1: 3 columns, but --width is 2"},
      {"BinarySizeNotAMultiple",
       {{"in.bin", std::string(20, '\0')}},
       {"{dir}/in.bin", "--width", "2"},
       "",
       1,
       "{dir}/in.bin: size of 20 bytes is not a multiple of 16 (8 bytes x width 2)"},
      {"BinaryPipeSizeNotAMultiple",
       {},
       {"--width", "2", "-k", "1"},
       std::string(40, '\0'),
       1,
       "standard input: size of 40 bytes is not a multiple of 16 (8 bytes x width 2)"},
      {"MissingInput",
       {},
       {"{dir}/absent.csv"},
       "",
       1,
       "{dir}/absent.csv: cannot open: No such file or directory"},
      {"InputIsADirectory", {}, {"{dir}", "--format", "csv"}, "", 1, "{dir}: is a directory"},
      {"OutputDirectoryMissing",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "-o", "{dir}/no/out.csv"},
       "",
       1,
       "{dir}/no/out.csv: cannot create a file in {dir}/no/: No such file or directory"},
      {"OutputDeviceFull",
       {{"in.bin", binary24}},
       {"{dir}/in.bin", "-w", "3", "-o", "/dev/full"},
       "",
       1,
       "/dev/full: write error: No space left on device"},
      {"TempDirMissing",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "--temp-dir", "{dir}/none"},
       "",
       1,
       "cannot make a private directory in {dir}/none: No such file or directory"},
      {"FormatUnknown",
       {{"in.txt", csv}},
       {"{dir}/in.txt"},
       "",
       2,
       "cannot tell the format of {dir}/in.txt: give --format csv, or --width N for binary "
       "records"},
      {"BinaryWithoutWidth",
       {{"in.bin", binary24}},
       {"{dir}/in.bin", "--format", "binary"},
       "",
       2,
       "binary input needs --width N, the values per record"},
      {"HeaderOptionOnBinary",
       {{"in.bin", binary24}},
       {"{dir}/in.bin", "-w", "3", "--header"},
       "",
       2,
       "--header and --no-header apply to CSV input only"},
      {"BadFormatName",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "--format", "json"},
       "",
       2,
       "--format: json not in {binary,csv}"},
      {"BadMemory",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "--memory", "12Q"},
       "",
       2,
       "--memory: --memory '12Q': expected a size such as 512M, 2G or 1073741824"},
      {"ThreadsZero",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "--threads", "0"},
       "",
       2,
       "--threads: Value 0 not in range 1 to 1024"},
      {"BadStatsMode",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "--stats=xml"},
       "",
       2,
       "--stats: xml not in {text,json}"},
      {"TwoInputs",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "{dir}/in.csv"},
       "",
       2,
       "The following argument was not expected: {dir}/in.csv"},
      {"HeaderAndNoHeader",
       {{"in.csv", csv}},
       {"{dir}/in.csv", "--header", "--no-header"},
       "",
       2,
       "--header and --no-header exclude each other"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    for (const auto& [name, content] : c.files) WriteFile(ws.files.File(name), content);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(Expand(arg, ws.files.Path()));
    // The defaults are added just where a case has not set its own, so a case about /dev/full or
    // an absent directory keeps the path it is testing.
    bool hasOutput = std::find(args.begin(), args.end(), "-o") != args.end();
    if (!hasOutput) args = Concat(args, {"-o", ws.files.File("out")});
    bool hasTempDir = std::find(args.begin(), args.end(), "--temp-dir") != args.end();
    if (!hasTempDir) args = Concat(args, ws.TempArgs());
    ToolRun run = RunQzsort(args, c.stdinBytes);
    EXPECT_EQ(run.exitCode, c.exitCode);
    std::string firstLine = run.err.substr(0, run.err.find('\n'));
    EXPECT_EQ(firstLine, "qzsort: " + Expand(c.message, ws.files.Path()));
    std::size_t lines = std::count(run.err.begin(), run.err.end(), '\n');
    EXPECT_EQ(lines, c.exitCode == 2 ? 2u : 1u) << run.err;
    EXPECT_EQ(run.out, "");
    // Nothing but the inputs is left in the workspace, and no temporary file anywhere.
    std::vector<std::string> expected;
    for (const auto& file : c.files) expected.push_back(file.first);
    // The lists are compared element by element, so the order in which a case names its files must
    // not matter.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ws.files.List(), expected);
    EXPECT_TRUE(ws.temp.List().empty());
  }
}

TEST(QzsortTool, FailedSortLeavesAnExistingOutputAlone) {
  Workspace ws;
  WriteFile(ws.files.File("in.csv"), "1,2\n3,x\n");
  WriteFile(ws.files.File("out.csv"), "keep me\n");
  ToolRun run = RunQzsort(
      Concat({ws.files.File("in.csv"), "-k", "2", "-o", ws.files.File("out.csv")}, ws.TempArgs()));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(ReadFile(ws.files.File("out.csv")), "keep me\n");
  // The exact listing also rules out a half-written file under another name beside the target.
  EXPECT_EQ(ws.files.List(), (std::vector<std::string>{"in.csv", "out.csv"}));
}

TEST(QzsortTool, OutputThatCannotBeWrittenFailsTheSortAndLeavesNoFile) {
  // Binary records into a file are written by the sort itself, from the chunk that held the
  // whole input or from the final merge. A file size limit below the output's size (but above
  // the runs') makes those writes fail: the tool must name the output, exit 1 and leave
  // neither the target nor a temporary file, and an existing target unchanged.
  struct Case {
    const char* name;
    std::size_t records;
    std::vector<std::string> extra;
    // Must stay below the output's size for the write to fail. One chunk: 20000 records of 32
    // bytes are 640000 bytes against 262144. Merged runs: 300000 records are 9600000 bytes against
    // 4194304.
    rlim_t limitBytes;
  };
  const Case cases[] = {
      {"one chunk", 20000, {}, 256 << 10},
      {"merged runs", 300000, {"--threads", "64"}, 4 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run with and without a file at the target, as a failure must neither create one nor change
    // one.
    for (bool existing : {false, true}) {
      Workspace ws;
      Records input = MakeRecords(c.records, 4, Values::kSmallInts, 21);
      // Written before the limit is lowered, because the input is as large as the output and would
      // hit the limit itself.
      WriteFile(ws.files.File("in.bin"), ToBinary(input));
      if (existing) WriteFile(ws.files.File("out"), "keep me\n");
      struct rlimit old;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
      struct rlimit limited = old;
      // Only the soft limit changes, so the old value can be restored below without privileges.
      limited.rlim_cur = c.limitBytes;
      // Ignored, SIGXFSZ stays ignored in the tool, whose write then fails with EFBIG.
      sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
      ToolRun run = RunQzsort(
          Concat(Concat({ws.files.File("in.bin"), "-w", "4", "-k", "2", "-o", ws.files.File("out")},
                        c.extra),
                 ws.TempArgs()));
      // Restored ahead of the checks: the limit and the signal setting hold for the whole process,
      // and an early return would pass them on to later tests.
      setrlimit(RLIMIT_FSIZE, &old);
      signal(SIGXFSZ, oldHandler);
      EXPECT_EQ(run.exitCode, 1) << run.err;
      // Compares the prefix alone and leaves the system's error text open.
      EXPECT_EQ(run.err.rfind("qzsort: " + ws.files.File("out") + ": write error: ", 0), 0u)
          << run.err;
      std::vector<std::string> left = {"in.bin"};
      if (existing) left.push_back("out");
      EXPECT_EQ(ws.files.List(), left);
      if (existing) {
        EXPECT_EQ(ReadFile(ws.files.File("out")), "keep me\n");
      }
      EXPECT_TRUE(ws.temp.List().empty());
    }
  }
}

// Input and output are the same path, so the tool may not truncate the target before it has read
// the input to its end.
TEST(QzsortTool, OutputMayReplaceItsInputAndGetsOrdinaryPermissions) {
  Workspace ws;
  std::string path = ws.files.File("data.csv");
  WriteFile(path, "3\n1\n2\n");
  // The expected mode depends on the umask, so it is fixed for the run: 0666 without 022 is 0644.
  // It is a process-wide setting and is put back right after the tool ends.
  mode_t old = umask(022);
  ToolRun run = RunQzsort(Concat({path, "-k", "1", "-o", path}, ws.TempArgs()));
  umask(old);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(path), "1\n2\n3\n");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(ws.files.List(), std::vector<std::string>{"data.csv"});
}

// ---------------------------------------------------------------------------------------------
// Options, statistics, merging

TEST(QzsortTool, HelpVersionAndMemoryFloor) {
  ToolRun help = RunQzsort({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: qzsort"), std::string::npos);
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
  ToolRun version = RunQzsort({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Looks at the prefix alone, so a new version number does not break the test.
  EXPECT_EQ(version.out.rfind("qzsort ", 0), 0u);

  Workspace ws;
  // A budget that is too small is raised with a notice rather than refused: the status stays 0 and
  // the sorted lines are complete, with the notice on standard error.
  ToolRun low =
      RunQzsort(Concat({"--format", "csv", "-m", "64M", "-k", "1"}, ws.TempArgs()), "2\n1\n");
  EXPECT_EQ(low.exitCode, 0);
  EXPECT_EQ(low.out, "1\n2\n");
  EXPECT_EQ(low.err, "qzsort: --memory 64M is below the library's minimum of 512M; using 512M\n");
}

//! Runs python3 over `json` to check that it parses and has the Statistics fields; false when
//! python3 is not there (`*ran` false).
bool PythonAcceptsStats(const TempDir& dir, const std::string& json, bool* ran) {
  WriteFile(dir.File("stats.json"), json);
  // Comparing sets makes an unknown field fail as surely as an absent one, so a field added to the
  // statistics must be added here too. The last line checks that the rows of the chunks add up to
  // the total.
  WriteFile(dir.File("check.py"),
            "import json, sys\n"
            "d = json.load(open(sys.argv[1]))\n"
            "assert set(d) == {'totalRecords', 'runBytes', 'recordBytes', "
            "'runGenerationTicks', 'threadsUsed', 'mergeFanIn', 'chunks', 'merges'}, d\n"
            "for c in d['chunks']:\n"
            "    assert set(c) == {'memoryBytes', 'rowCapacity', 'rows', 'loadTicks', "
            "'sortTicks', 'writeTicks'}, c\n"
            "for m in d['merges']:\n"
            "    assert set(m) == {'outputBytes', 'runsMerged', 'mergeTicks'}, m\n"
            "assert sum(c['rows'] for c in d['chunks']) == d['totalRecords']\n");
  // Tries an empty program with its output discarded, which tells a machine without python3 apart
  // from JSON that fails the check.
  if (std::system("python3 -c 'pass' >/dev/null 2>&1") != 0) {
    *ran = false;
    return false;
  }
  *ran = true;
  std::string command = "python3 " + dir.File("check.py") + " " + dir.File("stats.json");
  // A failed parse or assert ends python3 with a nonzero status, so 0 means that the script ran to
  // its end.
  return std::system(command.c_str()) == 0;
}

TEST(QzsortTool, StatsJsonParsesAndTextSummarises) {
  Workspace ws;
  Records input = MakeRecords(2000, 2, Values::kSmallInts, 3);
  WriteFile(ws.files.File("in.bin"), ToBinary(input));
  ToolRun json = RunQzsort(Concat(
      {ws.files.File("in.bin"), "-w", "2", "-k", "1", "--stats=json", "-o", ws.files.File("o")},
      ws.TempArgs()));
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.err.rfind("{\"totalRecords\":2000,", 0), 0u) << json.err;
  // The whole object is on a single line, and nothing else is written to standard error.
  EXPECT_EQ(std::count(json.err.begin(), json.err.end(), '\n'), 1);
  bool ran = false;
  bool accepted = PythonAcceptsStats(ws.files, json.err, &ran);
  // Without python3 the structural check is skipped and the test rests on the prefix and line
  // count above.
  if (ran) {
    EXPECT_TRUE(accepted) << json.err;
  }

  ToolRun text = RunQzsort(
      Concat({ws.files.File("in.bin"), "-w", "2", "-k", "1", "--stats", "-o", ws.files.File("o")},
             ws.TempArgs()));
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // Two values of 8 bytes make the 16 bytes per record. The time that follows varies and is left
  // out of the comparison.
  EXPECT_EQ(text.err.rfind("qzsort: 2000 records of 16 bytes sorted in ", 0), 0u) << text.err;
  EXPECT_NE(text.err.find("no merge"), std::string::npos);
}

TEST(QzsortTool, LargeInputIsMergedFromRunsAtEveryFanIn) {
  // 1024 threads give each worker 512 KiB of the 512 MiB budget, so 300000 records of 4 small
  // values make 16 runs: the default fan-in (128 at 512M) merges them in one group, 2 and 5 in
  // several.
  Workspace ws;
  Records input = MakeRecords(300000, 4, Values::kSmallInts, 5);
  WriteFile(ws.files.File("in.bin"), ToBinary(input));
  // Computed once, because the fan-in may change how the runs are merged but not the result.
  const Records want = ReferenceSort(input, {{1, 1}, {0, -1}});
  struct Case {
    // The two cases that set it use both spellings, "--fan-in 2" and "--fan-in=5".
    std::vector<std::string> fanIn;  // the option, or none for the default
    std::string shownFanIn;          // as --stats=json shows it
    bool oneGroup;                   // every run in one group
  };
  for (const Case& c : {Case{{}, "128", true}, Case{{"--fan-in", "2"}, "2", false},
                        Case{{"--fan-in=5"}, "5", false}}) {
    ToolRun run =
        RunQzsort(Concat({ws.files.File("in.bin"), "-w", "4", "-k", "2", "-k", "1:desc",
                          "--threads", "1024", "--stats=json", "-o", ws.files.File("out")},
                         Concat(c.fanIn, ws.TempArgs())));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("\"mergeFanIn\":" + c.shownFanIn + ","), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\"threadsUsed\":1024"), std::string::npos) << run.err;
    // One group: one entry in merges, the final one (outputBytes 0).
    std::size_t groups = 0;
    // Counts the merge groups by how often their field name occurs in the JSON; starting again at
    // at + 1 moves past the match just found.
    for (std::size_t at = run.err.find("\"runsMerged\":"); at != std::string::npos;
         at = run.err.find("\"runsMerged\":", at + 1)) {
      ++groups;
    }
    // Compares two truth values, so it also fails when a small fan-in produces a single group.
    // With 16 runs and a fan-in of 5, one group could not take them all.
    EXPECT_EQ(groups == 1, c.oneGroup) << run.err;
    EXPECT_TRUE(ws.temp.List().empty());
    Records output = FromBinary(ReadFile(ws.files.File("out")), 4);
    EXPECT_TRUE(SameBits(output, want)) << c.shownFanIn;
  }
  // A merge of one run at a time would make no progress, so a fan-in of 1 is refused as a usage
  // error with status 2.
  ToolRun refused = RunQzsort(Concat(
      {ws.files.File("in.bin"), "-w", "4", "-k", "2", "--fan-in", "1", "-o", ws.files.File("out2")},
      ws.TempArgs()));
  EXPECT_EQ(refused.exitCode, 2) << refused.err;
  EXPECT_NE(refused.err.find("--fan-in"), std::string::npos) << refused.err;
}

TEST(QzsortTool, ProgressLineIsDrawnWhenAsked) {
  Workspace ws;
  Records input = MakeRecords(50000, 2, Values::kSmallInts, 9);
  WriteFile(ws.files.File("in.bin"), ToBinary(input));
  ToolRun run = RunQzsort(Concat(
      {ws.files.File("in.bin"), "-w", "2", "-k", "1", "--progress", "-o", ws.files.File("out")},
      ws.TempArgs()));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("qzsort: "), std::string::npos);
  // The line is cleared at the end.
  EXPECT_EQ(run.err.substr(run.err.size() - 4), "\r\033[K");
  EXPECT_TRUE(
      SameBits(FromBinary(ReadFile(ws.files.File("out")), 2), ReferenceSort(input, {{0, 1}})));
}

TEST(QzsortTool, SmallDemoVerifiesItsSort) {
  Workspace ws;
  // The smaller record count keeps the demo short, and the check for "merge: " below makes sure
  // that it still went through a merge.
  ToolRun run = RunQzsort(Concat({"--demo=120000", "--threads", "64"}, ws.TempArgs()));
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("verified: 120000 records in key order"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("merge: "), std::string::npos) << run.out;
  EXPECT_TRUE(ws.temp.List().empty());
}

TEST(QzsortTool, DemoSlow) {
  Workspace ws;
  ToolRun run = RunQzsort(Concat({"--demo"}, ws.TempArgs()));
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  // 3000000 is the count used when --demo has no value. The check after this one makes sure that
  // the input did not fit one chunk.
  EXPECT_NE(run.out.find("verified: 3000000 records in key order"), std::string::npos);
  EXPECT_EQ(run.out.find("note: the input fitted one chunk"), std::string::npos);
  EXPECT_TRUE(ws.temp.List().empty());
}

// ---------------------------------------------------------------------------------------------
// Signals

TEST(QzsortTool, SignalsRemoveEveryTemporaryFile) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  Records input = MakeRecords(400000, 4, Values::kWide, 13);
  std::string bytes = ToBinary(input);
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    Workspace ws;
    std::string fifo = ws.files.File("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened read-write before the spawn: the child's blocking open of the pipe for reading
    // then returns at once instead of waiting for a writer the spawning parent cannot open.
    int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    // Starts the tool without waiting for it, so the test can feed the pipe and send the signal
    // while it runs.
    pid_t pid = SpawnQzsort(
        Concat({"-w", "4", "-k", "1", "--threads", "64", "-o", ws.files.File("out.bin")},
               ws.TempArgs()),
        fifo, ws.files.File("stdout"), ws.files.File("stderr"));
    // Feed most of the input and hold the pipe open: the sort writes runs and waits for more.
    std::size_t fed = 0;
    // Three quarters of 12800000 bytes are 9600000, which is exactly 300000 records of 32 bytes.
    std::size_t toFeed = bytes.size() * 3 / 4;
    while (fed < toFeed) {
      // A write to a pipe may take part of the data and blocks while the pipe is full. The loop
      // therefore advances by what was taken and ends once the tool has read nearly all of it.
      ssize_t wrote = write(writer, bytes.data() + fed, toFeed - fed);
      ASSERT_GT(wrote, 0);
      fed += static_cast<std::size_t>(wrote);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The runs appear some time after the input was read, so the directory is polled; the deadline
    // keeps a tool that writes none from hanging the test.
    while (ws.temp.List().size() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without files on disk at this moment, the empty directory checked after the signal would
    // prove nothing.
    ASSERT_GE(ws.temp.List().size(), 3u) << "no runs were written";
    ASSERT_EQ(kill(pid, sig), 0);
    ToolRun run;
    WaitForTool(pid, &run);
    // Closed after the tool has ended. Closing it sooner would signal the end of the input, and
    // the sort could finish normally with the whole records it had.
    close(writer);
    // The tool must be seen to die of the signal itself, not to exit with a status of its own, so
    // that a calling shell can tell it was interrupted.
    EXPECT_EQ(run.signal, sig);
    EXPECT_TRUE(ws.temp.List().empty());
    // The pipe and the two captured streams belong to the test; the absence of out.bin shows that
    // no partial output was left.
    EXPECT_EQ(ws.files.List(), (std::vector<std::string>{"in.fifo", "stderr", "stdout"}));
  }
}

}  // namespace
}  // namespace QZSortToolTest
