// End-to-end tests of qzsort on CSV dialects and faults, one small fixture per case: the
// output of CSV to CSV is the input's lines in sorted order, byte for byte; every bad input
// gives exit status 1 or 2, one line naming the file, line and column, and no output file.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "ToolTestUtil.h"

namespace QZSortToolTest {
namespace {

// The exit code decides how a case is read: with 0, the expected text is the whole output file;
// otherwise it is the first line of standard error without its prefix.
struct CsvCase {
  const char* name;
  std::string file;               // the input's name in the workspace; "" for standard input
  std::string text;               // the input
  std::vector<std::string> args;  // besides the input and -o
  int exitCode;
  std::string expected;  // exit 0: the output; else the error after "qzsort: " ("{in}": path)
};

// Replaces one placeholder per pass and searches again from the front until none is left. The path
// put in must not contain "{in}" itself, or the loop would not end.
std::string Expand(std::string text, const std::string& input) {
  for (std::size_t at; (at = text.find("{in}")) != std::string::npos;) text.replace(at, 4, input);
  return text;
}

// Gives each case two new directories, so a file left behind by one case cannot satisfy or upset
// the checks of the next. RunOnInput hands back the input's path, which the fault messages need
// and which is known only at run time.
void RunCases(const std::vector<CsvCase>& cases) {
  for (const CsvCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir files, temp;
    std::string input;
    ToolRun run = RunOnInput(c.args, c.file, c.text, files, temp, &input);
    const std::string out = files.File("out.csv");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // Checked ahead of the branch, so that success and failure alike must leave the temporary
    // directory empty.
    EXPECT_TRUE(temp.List().empty());
    if (c.exitCode == 0) {
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(ReadFile(out), c.expected);
      continue;
    }
    std::string firstLine = run.err.substr(0, run.err.find('\n'));
    EXPECT_EQ(firstLine, "qzsort: " + Expand(c.expected, input));
    // Counts line ends, so the last line has to be terminated as well. Status 2 expects a second
    // line after the error, status 1 the error alone.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.exitCode == 2 ? 2 : 1);
    EXPECT_FALSE(FileExists(out));
  }
}

TEST(QzsortCsv, DialectsKeepEveryLineAsWritten) {
  const std::string bom = "\xEF\xBB\xBF";
  // Some orders are not plain from the text. 1e400 and -1e400 read as infinities, while 1e-400 and
  // -1e-400 read as zeros, which tie and keep their input order ahead of 4.9e-324. An empty key
  // cell counts as missing and sorts after -inf but before the lowest finite number, as does NA
  // once --missing names it.
  RunCases({
      {"TextLongIntegersZerosAndNanSpellingsCarried",
       "in.csv",
       "name,price,id,ratio\nGeneral Motors,3.50,9007199254740993,NaN\n"
       "Ford,1.250,12,-1.7976931348623157e308\nAcme,2e0,1.51e+02,nan\n",
       {"-k", "price"},
       0,
       "name,price,id,ratio\nFord,1.250,12,-1.7976931348623157e308\n"
       "Acme,2e0,1.51e+02,nan\nGeneral Motors,3.50,9007199254740993,NaN\n"},
      {"NoKeyKeepsTheLines", "in.csv", "b,a\n2, x \n1,\"y\"\n", {}, 0, "b,a\n2, x \n1,\"y\"\n"},
      {"CrLfKeptAndTheLastLineGetsOne",
       "in.csv",
       "a,b\r\n2,x\r\n3,z\r\n1,y",
       {"-k", "a"},
       0,
       "a,b\r\n1,y\r\n2,x\r\n3,z\r\n"},
      {"LastLineEndingInACarriageReturnGetsALineFeed",
       "in.csv",
       "a\r\n2\r\n1\r",
       {"-k", "a"},
       0,
       "a\r\n1\r\n2\r\n"},
      {"QuotedNumbersInAKeyColumn",
       "in.csv",
       "k,v\n\"1.5\",a\n\" 0.5 \",b\n\"\",c\n",
       {"-k", "k"},
       0,
       "k,v\n\"\",c\n\" 0.5 \",b\n\"1.5\",a\n"},
      {"QuotedDelimitersQuotesAndLineBreaksCarried",
       "in.csv",
       "k,v\n2,\"a,b\"\n1,\"say \"\"hi\"\"\nthere\"\n0,\"x\"y\n",
       {"-k", "k"},
       0,
       "k,v\n0,\"x\"y\n1,\"say \"\"hi\"\"\nthere\"\n2,\"a,b\"\n"},
      {"SemicolonDetected",
       "in.csv",
       "x;y\n3;1,5\n1;2,5\n2;\"a;b\"\n",
       {"-k", "x:desc"},
       0,
       "x;y\n3;1,5\n2;\"a;b\"\n1;2,5\n"},
      {"TabForATsvName", "in.tsv", "x\ty\n2\ta b\n1\t,\n", {"-k", "1"}, 0, "x\ty\n1\t,\n2\ta b\n"},
      {"TabDetected", "in.csv", "2\ta,b\n1\tc;d\n", {"-k", "1"}, 0, "1\tc;d\n2\ta,b\n"},
      {"PipeGivenByName", "in.csv", "2|a\n1|b\n", {"-d", "pipe", "-k", "1"}, 0, "1|b\n2|a\n"},
      {"PipeGivenAsCharacter", "in.csv", "2|a\n1|b\n", {"-d", "|", "-k", "1"}, 0, "1|b\n2|a\n"},
      {"SpaceRunsSeparateOnce",
       "in.csv",
       "3 a\n 1   b\n2 c \n",
       {"-d", "space", "-k", "1"},
       0,
       " 1   b\n2 c \n3 a\n"},
      {"BomWithHeaderIsNotPartOfTheFirstName",
       "in.csv",
       bom + "lrm,x\n2,a\n1,b\n",
       {"-k", "lrm"},
       0,
       bom + "lrm,x\n1,b\n2,a\n"},
      {"BomWithoutHeaderStaysFirst",
       "in.csv",
       bom + "3,a\n1,b\n2,c\n",
       {"-k", "1"},
       0,
       bom + "1,b\n2,c\n3,a\n"},
      {"BlankLinesSkipped",
       "in.csv",
       "\nx,y\n\n2,a\n\r\n1,b\n\n",
       {"-k", "x"},
       0,
       "x,y\n1,b\n2,a\n"},
      {"OneColumnEmptyLinesAreMissing", "in.csv", "v\n2\n\n1\n", {"-k", "v"}, 0, "v\n\n1\n2\n"},
      {"IntegerNamesOverDecimalsAreAHeader",
       "in.csv",
       "1960,1961\n0.5,2.25\n0.25,1.5\n,3.75\n",
       {"-k", "\"1961\":desc"},
       0,
       "1960,1961\n,3.75\n0.5,2.25\n0.25,1.5\n"},
      {"IntegersOverIntegersAreData",
       "in.csv",
       "3,4\n2,1\n1,9\n",
       {"-k", "1"},
       0,
       "1,9\n2,1\n3,4\n"},
      {"NumericNamesWithHeaderByQuotedName",
       "in.csv",
       "3,4\n2,1\n1,9\n",
       {"--header", "-k", "\"4\""},
       0,
       "3,4\n2,1\n1,9\n"},
      {"NumericNamesWithHeaderByNumber",
       "in.csv",
       "3,4\n2,1\n1,9\n",
       {"--header", "-k", "1"},
       0,
       "3,4\n1,9\n2,1\n"},
      {"TextColumnUnderTextNameOverNumbersIsAHeader",
       "in.csv",
       "city,t\nOslo,3\nRome,1\n",
       {"-k", "2"},
       0,
       "city,t\nRome,1\nOslo,3\n"},
      {"TextColumnsWithoutHeaderAreData",
       "in.csv",
       "Oslo,3\nRome,1\n",
       {"-k", "2"},
       0,
       "Rome,1\nOslo,3\n"},
      {"UnderflowAndOverflowAsStrtod",
       "in.csv",
       "v\n1e400\n1e-400\n-1e-400\n-1e400\n4.9e-324\n",
       {"-k", "v"},
       0,
       "v\n-1e400\n1e-400\n-1e-400\n4.9e-324\n1e400\n"},
      {"MissingSortsAfterMinusInfinity",
       "in.csv",
       "v,w\n1,a\n,b\n-inf,c\nNA,d\n-1.7976931348623157e308,e\n",
       {"--missing", "NA", "-k", "v"},
       0,
       "v,w\n-inf,c\n,b\nNA,d\n-1.7976931348623157e308,e\n1,a\n"},
      {"StandardInputIsSniffedAsCsv", "", "2,a\n1,b\n", {"-k", "1"}, 0, "1,b\n2,a\n"},
      {"HeaderOnly", "in.csv", "x,y\r\n", {"-k", "y"}, 0, "x,y\r\n"},
      {"BomOnly", "in.csv", bom, {"-k", "1"}, 0, bom},
  });
}

TEST(QzsortCsv, FaultsNameFileLineAndColumn) {
  RunCases({
      {"RowTooShort",
       "in.csv",
       "a,b\n1,2\n3\n",
       {"-k", "a"},
       1,
       "{in}: line 3: 1 column, expected 2"},
      {"RowTooLongAfterAQuotedLineBreak",
       "in.csv",
       "a,b\n\"x\ny\",1\n2,3,4\n",
       {"-k", "b"},
       1,
       "{in}: line 4: 3 columns, expected 2"},
      {"TextKeyOnTheSecondLineOfARecord",
       "in.csv",
       "a,b\n\"x\ny\",z\n",
       {"-k", "b"},
       1,
       "{in}: line 3, column 2: 'z' is not a number"},
      {"QuoteNotClosed",
       "in.csv",
       "a,b\n1,\"x\n2,3\n",
       {"-k", "a"},
       1,
       "{in}: line 2, column 2: a quoted cell is not closed"},
      {"NanKey",
       "in.csv",
       "a;b\n1;nan\n",
       {"-k", "b"},
       1,
       "{in}: line 2, column 2: NaN in a key column cannot be ordered"},
      {"HeaderOfAnEmptyInput",
       "in.csv",
       "",
       {"--header"},
       1,
       "{in}: no header row: the input is empty"},
      {"DelimiterOnBinary",
       "in.bin",
       "",
       {"-w", "1", "-d", ";"},
       2,
       "--delimiter applies to CSV input only"},
      {"QuotedNameNotClosed",
       "in.csv",
       "a\n1\n",
       {"-k", "\"a"},
       2,
       "--key: key '\"a': the quoted name is not closed"},
  });
}

TEST(QzsortCsv, FullTemporaryDirectoryIsNamedWithTheSpaceNeeded) {
  // A file size limit makes the sort's temporary runs fail with EFBIG; the output (to standard
  // output) is written only after the sort, so only the runs hit the limit.
  TempDir files, temp;
  std::string text = "a,b\n";
  // Since 7919 and 1000 share no factor, the keys run through all of 0 to 999 in a scattered order
  // (0, 919, 838, ...), with 300 rows for each.
  for (long i = 0; i < 300000; ++i) text += std::to_string((i * 7919) % 1000) + ",x\n";
  // The text comes to 1767004 bytes, more than the 1 MiB limit set below, so it has to be on disk
  // before that limit applies to this process.
  WriteFile(files.File("in.csv"), text);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit limited = old;
  // Lowers the soft limit alone; the untouched hard limit is what lets an unprivileged process
  // raise the soft one again afterwards.
  limited.rlim_cur = 1 << 20;
  // By default SIGXFSZ kills a process that writes past the limit. Ignored, it leaves a failed
  // write that the tool can report.
  sighandler_t oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  ToolRun run = RunQzsort({files.File("in.csv"), "-k", "1", "--threads", "64", "--temp-dir",
                           temp.Path(), "-o", files.File("out.csv")});
  // Put back before the checks, because the limit and the signal's disposition belong to the whole
  // test process and would carry over to later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(run.exitCode, 1);
  // rfind at position 0 tests for a prefix, which leaves the amount of space after "need about"
  // open.
  EXPECT_EQ(run.err.rfind(
                "qzsort: temporary directory " + temp.Path() + ": File too large (need about ", 0),
            0u)
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  EXPECT_FALSE(FileExists(files.File("out.csv")));
  EXPECT_TRUE(temp.List().empty());
}

}  // namespace
}  // namespace QZSortToolTest
