// Tests of the tool's parallel CSV paths with tiny blocks and batches: CsvRecordIter reading
// through CsvBlockReader against a line-by-line parse of the same text (values bit for bit,
// the first failure with its line and column, rewinds, files and pipes), and CsvRecordWriter
// formatting through CsvBatchWriter against one record formatted after the other.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "ToolTestUtil.h"
#include "csv/CsvFormatter.h"
#include "csv/CsvLayout.h"
#include "csv/CsvParser.h"
#include "csv/CsvRecordIter.h"
#include "input/InputFile.h"
#include "output/OutputFile.h"
#include "output/RecordWriter.h"
#include "qzfilesort931r/QZCommon.h"

namespace QZSortToolTest {
namespace {

using QZSortTool::CsvFormatter;
using QZSortTool::CsvParser;
using QZSortTool::CsvRecordIter;
using QZSortTool::HeaderMode;
using QZSortTool::InputFile;

//! What reading an input gives: the records, and the failure message or "" at a clean end.
struct ReadResult {
  // With a failure, the records read before it, so a test can compare how far reading got as well
  // as the message.
  Records records;
  std::string error;
};

//! The reference: `text` split at '\n' (a last line without one counts when not empty), the
//! first line a header when `header`, every other line parsed on its own (blank lines of more
//! than one column skipped), stopping at the first bad line or NaN in a key column, with the
//! messages the tool gives for them.
ReadResult ParseLineByLine(const std::string& text, const std::string& name, bool header,
                           unsigned width, const CsvParser& parser,
                           const std::vector<unsigned>& keyColumns) {
  ReadResult result;
  result.records.width = width;
  std::vector<double> values(width);
  const QZSortTool::CsvLayout layout = QZSortTool::CsvLayout::AllColumns(width);
  CsvParser::Parsed parsed;
  std::size_t start = 0;
  std::uint64_t line = 0;
  // A final '\n' leaves start at text.size(), so no empty last line is invented: "1,2\n3,4\n"
  // gives two lines, while a tail such as "1,2" with no line end gives one more.
  while (start < text.size()) {
    std::size_t newline = text.find('\n', start);
    std::size_t end = newline == std::string::npos ? text.size() : newline;
    std::string_view cells(text.data() + start, end - start);
    start = newline == std::string::npos ? text.size() : newline + 1;
    ++line;
    if (header && line == 1) continue;
    std::string at = name + ": line " + std::to_string(line);
    // The parser sees one line at a time, without its '\n'. A quoted cell holding a line break
    // would therefore count as unclosed here, so this reference suits only texts without such
    // cells.
    CsvParser::Outcome outcome =
        parser.ParseRecord(cells.data(), cells.data() + cells.size(), layout.slots.data(), width,
                           values.data(), &parsed);
    if (outcome == CsvParser::Outcome::kBlank) continue;
    if (outcome == CsvParser::Outcome::kBad) {
      result.error = at + (parsed.what.rfind("column ", 0) == 0 ? ", " : ": ") + parsed.what;
      return result;
    }
    // Runs before the record is stored, so a record with a NaN key is not counted. Missing cells
    // must pass: the Header case has empty and NA cells in its key columns and expects no failure.
    // Columns count from 0 here and from 1 in the message.
    for (unsigned column : keyColumns) {
      if (std::isnan(values[column])) {
        result.error = at + ", column " + std::to_string(column + 1) +
                       ": NaN in a key column cannot be ordered";
        return result;
      }
    }
    result.records.values.insert(result.records.values.end(), values.begin(), values.end());
  }
  return result;
}

//! Reads one pass of `iter` as the sort does: a rewind, then every record.
ReadResult ReadPass(CsvRecordIter& iter,
                    std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  ReadResult result;
  result.records.width = iter.Width();
  iter.Rewind();
  // The limit is tested first, so a limited pass stops without asking for another record. It
  // leaves the iterator in the middle of the input, and the next pass has to recover from that
  // with its Rewind().
  for (std::size_t n = 0; n < limit && iter.IsValid(); ++n) {
    QZCommon_931::Record* record = iter.Next();
    // The values are copied before the next call of Next(), so nothing here relies on the returned
    // record staying unchanged.
    result.records.values.insert(result.records.values.end(), record->GetAll(),
                                 record->GetAll() + iter.Width());
  }
  // Only an unlimited pass is sure to have reached the end or a failure. A limited one may stop
  // while more records are waiting.
  if (limit == std::numeric_limits<std::size_t>::max()) {
    EXPECT_NE(iter.GetStatus(), CsvRecordIter::kValid);
  }
  result.error = iter.Error().Message();
  return result;
}

//! Lines of `width` cells of every kind the parser reads: integers, full-precision doubles,
//! exponents, empty and token cells, spaces, signs, and now and then a long padded cell.
std::string MakeCsv(std::size_t lines, unsigned width, std::uint64_t seed,
                    const std::string& lineEnd = "\n") {
  // The seed makes the text repeatable within a build. Two cases of the reader test call
  // MakeCsv(2000, 3, 6) and start from the same lines.
  std::mt19937_64 rng(seed);
  std::string text;
  char cell[64];
  for (std::size_t i = 0; i < lines; ++i) {
    for (unsigned c = 0; c < width; ++c) {
      if (c != 0) text += ',';
      switch (rng() % 8) {
        case 0:
          text += std::to_string(rng() % 16);
          break;
        case 1:
          break;  // empty: missing
        case 2:
          text += "NA";
          break;
        case 3:
          text += " +" + std::to_string(rng() % 100) + "\t";
          break;
        case 4:
          // Up to 299 spaces of padding, so one cell can stretch over several of the small blocks,
          // for example more than four of 64 bytes.
          text += std::string(rng() % 300, ' ') + "-1e-3";
          break;
        default: {
          // The shift leaves 53 random bits, which a double holds exactly, and scaling by a power
          // of two from 2^0 down to 2^-79 loses none of them. Printed with 17 significant digits,
          // the value reads back bit for bit.
          double value =
              std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80));
          std::snprintf(cell, sizeof(cell), "%.17g", (rng() & 1) ? value : -value);
          text += cell;
        }
      }
    }
    text += lineEnd;
  }
  return text;
}

//! Replaces line `line` (1-based) of `text` with `replacement`.
std::string ReplaceLine(std::string text, std::size_t line, const std::string& replacement) {
  std::size_t start = 0;
  // Steps over line - 1 line ends. The line must exist: past the last '\n', npos + 1 wraps to 0
  // and the search starts again at the top.
  for (std::size_t i = 1; i < line; ++i) start = text.find('\n', start) + 1;
  std::size_t end = text.find('\n', start);
  // The '\n' itself stays, so the following lines keep their numbers. A '\r' before it would be
  // replaced with the line.
  return text.replace(start, end - start, replacement);
}

//! Writes `text` into the FIFO `path` from a thread of its own, then closes it. A reader that
//! stops early closes the pipe: the feeder then stops at the write error instead of a SIGPIPE.
class PipeFeeder {
 public:
  // The members are initialized in the order of their declaration, so SIGPIPE is already ignored
  // when the thread starts to write.
  PipeFeeder(const std::string& path, std::string text)
      : ignorePipe_(signal(SIGPIPE, SIG_IGN)), thread_([path, text = std::move(text)] {
          // Opening a FIFO for writing blocks until a reader opens it. On the test's own thread
          // this would wait forever, because the test opens the reading end only afterwards.
          int fd = open(path.c_str(), O_WRONLY);
          std::size_t done = 0;
          while (fd >= 0 && done < text.size()) {
            // A pipe may take only part of the bytes, so `done` keeps the place for the next
            // write. Once the reader has closed its end, write() returns -1 and the loop ends.
            ssize_t wrote = write(fd, text.data() + done, text.size() - done);
            if (wrote <= 0) break;
            done += static_cast<std::size_t>(wrote);
          }
          // Closing the writing end is what gives the reader its end of input.
          if (fd >= 0) close(fd);
        }) {}
  ~PipeFeeder() {
    // The thread is joined before the old handler returns, since a write still running could
    // otherwise raise SIGPIPE and end the test process.
    thread_.join();
    signal(SIGPIPE, ignorePipe_);
  }

 private:
  sighandler_t ignorePipe_;  //!< the SIGPIPE handler before
  std::thread thread_;
};

// One input and the settings it is read under. blockBytes and helpers only change how the work is
// divided, so the expected result is computed without them.
struct ReaderCase {
  const char* name;
  std::string text;
  HeaderMode mode;
  bool header;  // the first line is a header (the reference needs to know)
  unsigned width;
  std::size_t blockBytes;
  unsigned helpers;
  // Counted from 0, as SetKeyColumns() and the reference take them.
  std::vector<unsigned> keyColumns;
  bool pipe;
  std::string failure;  // the end of the failure message, after the input's name; "" for none
};

TEST(CsvBlocks, RecordsAndFirstFailureMatchALineByLineParse) {
  // Shared by most cases, which then differ in block size, helpers, keys or a replaced line. Its
  // padded cells make some lines longer than the blocks.
  const std::string wide = MakeCsv(3000, 4, 1);
  const ReaderCase cases[] = {
      {"OneByteBlocks", MakeCsv(300, 3, 2), HeaderMode::kDetect, false, 3, 1, 4, {}, false, ""},
      {"SevenByteBlocksTwoHelpers",
       MakeCsv(1000, 3, 3),
       HeaderMode::kAbsent,
       false,
       3,
       7,
       2,
       {},
       false,
       ""},
      {"LinesLongerThanTheBlocks", wide, HeaderMode::kDetect, false, 4, 64, 4, {}, false, ""},
      {"OneHelper", wide, HeaderMode::kDetect, false, 4, 256, 1, {}, false, ""},
      {"DefaultBlocks",
       wide,
       HeaderMode::kDetect,
       false,
       4,
       QZSortTool::CsvBlockReader::kDefaultBlockBytes,
       3,
       {},
       false,
       ""},
      {"Header", "a,b,c,d\n" + wide, HeaderMode::kDetect, true, 4, 100, 4, {0, 2}, false, ""},
      {"CrLfWithoutFinalLineEnd",
       MakeCsv(2000, 2, 4, "\r\n") + "7,8\r",
       HeaderMode::kDetect,
       false,
       2,
       33,
       3,
       {},
       false,
       ""},
      {"NoFinalLineEnd",
       MakeCsv(2000, 2, 5) + "1,2",
       HeaderMode::kDetect,
       false,
       2,
       50,
       4,
       {},
       false,
       ""},
      {"FinalLineEndsAtABlockEnd",
       "1,2\n3,4\n",
       HeaderMode::kDetect,
       false,
       2,
       4,
       2,
       {},
       false,
       ""},
      {"EmptyLinesOfOneColumnAreMissing",
       "1\n\n2\n\n\n3\n",
       HeaderMode::kDetect,
       false,
       1,
       2,
       3,
       {},
       false,
       ""},
      {"EmptyLinesOfThreeColumnsAreSkipped",
       ReplaceLine(ReplaceLine(MakeCsv(2000, 3, 6), 1500, ""), 1700, "\r"),
       HeaderMode::kDetect,
       false,
       3,
       40,
       4,
       {},
       false,
       ""},
      {"LineNumbersCountTheSkippedLines",
       ReplaceLine(ReplaceLine(MakeCsv(2000, 3, 6), 1500, ""), 1900, "1,2"),
       HeaderMode::kDetect,
       false,
       3,
       40,
       4,
       {},
       false,
       ": line 1900: 2 columns, expected 3"},
      {"BadCellInALateBlock",
       ReplaceLine(wide, 2900, "1,2,x3,4"),
       HeaderMode::kDetect,
       false,
       4,
       128,
       4,
       {},
       false,
       ": line 2900, column 3: 'x3' is not a number"},
      {"FirstOfTwoBadLinesIsReported",
       ReplaceLine(ReplaceLine(wide, 2500, "1,2,3,4,5"), 1700, "1,2,3"),
       HeaderMode::kDetect,
       false,
       4,
       128,
       4,
       {},
       false,
       ": line 1700: 3 columns, expected 4"},
      {"BadLineInTheFirstBlockLaterBlocksFine",
       ReplaceLine(wide, 3, "1,,\"1e999,"),
       HeaderMode::kDetect,
       false,
       4,
       512,
       4,
       {},
       false,
       ": line 3, column 3: a quoted cell is not closed"},
      {"BadLastLineWithoutLineEnd",
       MakeCsv(1000, 2, 7) + "1,?",
       HeaderMode::kDetect,
       false,
       2,
       64,
       3,
       {},
       false,
       ": line 1001, column 2: '?' is not a number"},
      {"NanInAKeyLate",
       ReplaceLine(wide, 2999, "1,nan,3,4"),
       HeaderMode::kDetect,
       false,
       4,
       90,
       4,
       {1},
       false,
       ": line 2999, column 2: NaN in a key column cannot be ordered"},
      {"NanOutsideTheKeysPasses",
       ReplaceLine(wide, 2999, "1,nan,3,4"),
       HeaderMode::kDetect,
       false,
       4,
       90,
       4,
       {0},
       false,
       ""},
      {"Pipe", wide, HeaderMode::kDetect, false, 4, 200, 4, {3}, true, ""},
      {"PipeWithHeaderAndLateBadLine",
       ReplaceLine("x,y,z,w\n" + wide, 2000, "1,2,3"),
       HeaderMode::kPresent,
       true,
       4,
       200,
       4,
       {},
       true,
       ": line 2000: 3 columns, expected 4"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File(c.pipe ? "in.fifo" : "in.csv");
    // Declared before the InputFile, so it is destroyed after it. The feeder's join could
    // otherwise wait on a write into a full pipe that nobody reads any more.
    std::optional<PipeFeeder> feeder;
    if (c.pipe) {
      // The FIFO has to exist before the feeder's thread opens it, since open() without O_CREAT
      // fails on a missing path and the feeder would write nothing.
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      feeder.emplace(path, c.text);
    } else {
      WriteFile(path, c.text);
    }
    CsvParser parser(',', "NA");
    InputFile file;
    ASSERT_TRUE(file.Open(path).IsOK());
    CsvRecordIter iter(&file, "NA", c.helpers, c.blockBytes);
    // Start() comes first because the header and the column count are asked for next, and the
    // layout is built from that width. Layout and key columns are set before the first record is
    // read.
    ASSERT_TRUE(iter.Start(',', c.mode, 0).IsOK());
    ASSERT_EQ(iter.HasHeader(), c.header);
    ASSERT_EQ(iter.Columns(), c.width);
    iter.SetLayout(QZSortTool::CsvLayout::AllColumns(c.width));
    iter.SetKeyColumns(c.keyColumns);
    // The reference uses the same CsvParser as a building block, so this comparison checks how
    // blocks are cut, ordered and numbered rather than how a single cell is read.
    ReadResult expected = ParseLineByLine(c.text, path, c.header, c.width, parser, c.keyColumns);
    ReadResult got = ReadPass(iter);
    // Holds the reference itself to the message written in the table, so a mistake shared by both
    // readers still shows.
    EXPECT_EQ(expected.error, c.failure.empty() ? "" : path + c.failure);
    EXPECT_EQ(got.error, expected.error);
    EXPECT_EQ(iter.RecordsRead(), expected.records.Count());
    EXPECT_TRUE(SameBits(got.records, expected.records))
        << got.records.Count() << " records read, " << expected.records.Count() << " expected";
  }
}

TEST(CsvBlocks, RewindReadsAFileAgainButNotAPipe) {
  const std::string text = "p,q,r\n" + MakeCsv(2000, 3, 8);
  CsvParser parser(',', "NA");
  ReadResult expected = ParseLineByLine(text, "", true, 3, parser, {});
  ASSERT_EQ(expected.error, "");
  TempDir dir;
  {
    WriteFile(dir.File("in.csv"), text);
    InputFile file;
    ASSERT_TRUE(file.Open(dir.File("in.csv")).IsOK());
    CsvRecordIter iter(&file, "NA", 3, 64);
    ASSERT_TRUE(iter.Start(',', HeaderMode::kDetect, 0).IsOK());
    iter.SetLayout(QZSortTool::CsvLayout::AllColumns(iter.Columns()));
    // A pass broken off after a few blocks, then two whole passes.
    ReadResult part = ReadPass(iter, 500);
    EXPECT_EQ(part.records.Count(), 500u);
    // Compares only the start of the reference: 500 records of 3 columns, or 1500 doubles.
    EXPECT_EQ(std::memcmp(part.records.values.data(), expected.records.values.data(),
                          part.records.values.size() * sizeof(double)),
              0);
    // The first pass follows one that was broken off, the second follows one that ran to the end.
    for (int pass = 0; pass < 2; ++pass) {
      ReadResult whole = ReadPass(iter);
      EXPECT_EQ(whole.error, "");
      EXPECT_TRUE(SameBits(whole.records, expected.records));
    }
  }
  {
    std::string fifo = dir.File("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    PipeFeeder feeder(fifo, text);
    InputFile file;
    ASSERT_TRUE(file.Open(fifo).IsOK());
    CsvRecordIter iter(&file, "NA", 2, 64);
    ASSERT_TRUE(iter.Start(',', HeaderMode::kDetect, 0).IsOK());
    iter.SetLayout(QZSortTool::CsvLayout::AllColumns(iter.Columns()));
    // ReadPass() rewinds before it reads, so the first Rewind() on a pipe has to succeed although
    // Start() has already looked at the input to detect the header.
    ReadResult whole = ReadPass(iter);
    EXPECT_EQ(whole.error, "");
    EXPECT_TRUE(SameBits(whole.records, expected.records));
    ReadResult again = ReadPass(iter);
    EXPECT_EQ(again.records.Count(), 0u);
    // rfind() from position 0 is a test for a prefix, which leaves the reason after it open.
    EXPECT_EQ(again.error.rfind(fifo + ": cannot read the input a second time: ", 0), 0u)
        << again.error;
  }
}

// One set of records and writer settings. batchRecords and helpers must not show in the output, so
// the expected text is built without them.
struct WriterCase {
  const char* name;
  unsigned width;
  std::size_t records;
  std::size_t batchRecords;
  unsigned helpers;
  std::string missingToken;
  std::string header;
};

TEST(CsvBlocks, BatchedFormattingEqualsOneLineAfterTheOther) {
  // PartialLastBatch leaves 3 of its 1003 records after 100 full batches of 10, and OneBatch never
  // fills its batch of 64. In both, the remaining records have to come out without a full batch to
  // trigger them.
  const WriterCase cases[] = {
      {"NoRecords", 3, 0, 4, 3, "", ""},
      {"NoRecordsWithHeader", 3, 0, 4, 3, "", "a,b,c"},
      {"OneRecordABatch", 3, 1000, 1, 4, "", ""},
      {"PartialLastBatch", 5, 1003, 10, 2, "NA", "a,b,c,d,e"},
      {"OneBatch", 2, 50, 64, 4, "", ""},
      {"CallersThreadOnly", 4, 777, 16, 0, "?", ""},
      {"DefaultBatches", 10, 20000, 0, 4, "", "h"},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.records + c.width);
    std::vector<double> values(c.records * c.width);
    for (double& value : values) {
      switch (rng() % 5) {
        case 0:
          value = QZCommon_931::QZMV::Missing();
          break;
        case 1:
          value = static_cast<double>(rng() % 16);
          break;
        case 2:
          value = (rng() & 1) ? -0.0 : std::numeric_limits<double>::infinity();
          break;
        default: {
          std::uint64_t bits = rng();
          // Random bits reach subnormal and huge values that arithmetic on small integers would
          // not. The few patterns that are NaN become the smallest subnormal instead.
          std::memcpy(&value, &bits, sizeof(value));
          if (std::isnan(value)) value = std::numeric_limits<double>::denorm_min();
        }
      }
    }
    CsvFormatter formatter(c.missingToken);
    std::string expected = c.header.empty() ? "" : c.header + "\n";
    std::vector<char> line(formatter.MaxLineBytes(c.width));
    for (std::size_t i = 0; i < c.records; ++i) {
      // No line end is added here, unlike after the header, so Format() has to supply it. The
      // buffer is sized by MaxLineBytes() for the longest line of this width.
      char* end = formatter.Format(values.data() + i * c.width, c.width, line.data());
      expected.append(line.data(), end);
    }

    TempDir dir;
    QZSortTool::OutputFile output;
    ASSERT_TRUE(output.Open(dir.File("out.csv")).IsOK());
    QZSortTool::CsvRecordWriter writer(&output, &formatter, c.width, c.header, c.helpers,
                                       c.batchRecords);
    ASSERT_TRUE(writer.Begin().IsOK());
    for (std::size_t i = 0; i < c.records; ++i) {
      ASSERT_TRUE(writer.Write(values.data() + i * c.width));
    }
    // Finish() comes before Commit(), and the file is read only after both, when the last partial
    // batch must be in it.
    ASSERT_TRUE(writer.Finish().IsOK());
    ASSERT_TRUE(output.Commit().IsOK());
    EXPECT_EQ(ReadFile(dir.File("out.csv")), expected);
  }
}

TEST(CsvBlocks, BatchedWritingReportsAFullDevice) {
  CsvFormatter formatter;
  QZSortTool::OutputFile output;
  // On Linux this device opens normally and fails each write with ENOSPC, so the error can appear
  // only once a batch is written.
  ASSERT_TRUE(output.Open("/dev/full").IsOK());
  QZSortTool::CsvRecordWriter writer(&output, &formatter, 2, "", 3, 8);
  ASSERT_TRUE(writer.Begin().IsOK());
  const double values[2] = {1.5, -2};
  bool refused = false;
  // Write() may accept records before the failure of an earlier batch is known, so the test keeps
  // writing until one is refused. The bound keeps the loop finite if that never happens.
  for (int i = 0; i < 1000000 && !refused; ++i) refused = !writer.Write(values);
  EXPECT_TRUE(refused);
  // The cause must still be available from Finish() after Write() has returned only false.
  EXPECT_EQ(writer.Finish().Message(), "/dev/full: write error: No space left on device");
}

}  // namespace
}  // namespace QZSortToolTest
