// End-to-end tests of qzsort on compressed input and output and on input that is not what it
// is given as: gzip and zstd input, named or on standard input and recognised by its bytes,
// sorts exactly like the plain file; compressed output reads back to the plain output; formats
// the tool does not read, corrupt and truncated streams and binary files given as CSV fail
// with one line that names the file and quotes no raw byte, and leave no output; a failed
// compressed write leaves no file. The fixtures are compressed here with the tool's Compressor.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ToolTestUtil.h"
#include "output/Compressor.h"

namespace QZSortToolTest {
namespace {

using QZSortTool::Compression;
using SortKey = QZMath_931::QZFileSort::SortKey;

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Compress(Compression compression, const std::string& data) {
  std::string out;
  QZSortTool::Compressor compressor(compression, [&out](const char* bytes, std::size_t n) {
    out.append(bytes, n);
    return true;
  });
  EXPECT_TRUE(compressor.Write(data.data(), data.size()));
  EXPECT_TRUE(compressor.Finish()) << compressor.Error();
  return out;
}

//! CSV with a header, a text column, quoted cells and ties, over several of the reader's
//! blocks and the decoder's buffers.
std::string MakeCsv(std::size_t lines, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text = "id,price,name,qty\n";
  char line[128];
  for (std::size_t i = 0; i < lines; ++i) {
    const int n =
        std::snprintf(line, sizeof line, "%zu,%u.%02u,\"item, %u\",%u\r\n", i,
                      static_cast<unsigned>(rng() % 500), static_cast<unsigned>(rng() % 100),
                      static_cast<unsigned>(rng() % 9000), static_cast<unsigned>(rng() % 7));
    text.append(line, static_cast<std::size_t>(n));
  }
  return text;
}

//! Arbitrary finite doubles, NaNs in the last (payload) column.
Records MakeRecords(std::size_t count, unsigned width, unsigned seed) {
  std::mt19937_64 rng(seed);
  Records records;
  records.width = width;
  for (std::size_t i = 0; i < count * width; ++i) {
    double value;
    std::uint64_t bits = rng();
    if (i % width != width - 1) bits &= ~(std::uint64_t{1} << 62);  // finite: exponent < max
    std::memcpy(&value, &bits, sizeof value);
    records.values.push_back(value);
  }
  return records;
}

//! Lines of random hex digits, which compress to about half: more compressed bytes per line
//! than the sort's output store holds for it (its key, offset and length).
std::string MakeHexCsv(std::size_t lines, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += std::to_string(rng() % 1000) + ",";
    for (int k = 0; k < 100; ++k) text += "0123456789abcdef"[rng() % 16];
    text += "\n";
  }
  return text;
}

struct InputCase {
  const char* name;
  std::string file;  // the compressed input's name; "" for standard input
  Compression compression;
  std::vector<std::string> args;  // besides the input and -o
};

TEST(QzsortCompressed, CompressedCsvSortsLikeThePlainFileByteForByte) {
  const std::string csv = MakeCsv(150000, 3);  // about 4 MiB
  const std::vector<std::string> keys = {"-k", "price:desc", "-k", "qty"};
  const InputCase cases[] = {
      {"GzipNamedCsvGz", "data.csv.gz", Compression::kGzip, keys},
      {"ZstdNamedCsvZst", "data.csv.zst", Compression::kZstd, keys},
      {"GzipNamedCsvIsToldByItsBytes", "data.csv", Compression::kGzip, keys},
      {"ZstdNamedTsvZstIsTabSeparated", "data.tsv.zst", Compression::kZstd, {"-k", "2"}},
      {"GzipOnStandardInputIsSniffedAsCsv", "", Compression::kGzip, keys},
      {"ZstdOnStandardInputAsCsv", "", Compression::kZstd, {"--format", "csv", "-k", "1:desc"}},
      {"GzipWithManyThreads", "data.csv.gz", Compression::kGzip, {"-k", "4", "--threads", "7"}},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir files, temp;
    const bool tsv = c.file.find(".tsv") != std::string::npos;
    std::string text = csv;
    if (tsv) std::replace(text.begin(), text.end(), ',', '\t');
    const std::string plain = files.File(tsv ? "plain.tsv" : "plain.csv");
    WriteFile(plain, text);
    ToolRun expected = RunQzsort(Concat(c.args, {plain, "--temp-dir", temp.Path()}));
    ASSERT_EQ(expected.exitCode, 0) << expected.err;

    const std::string compressed = Compress(c.compression, text);
    std::vector<std::string> args = c.args;
    if (!c.file.empty()) {
      WriteFile(files.File(c.file), compressed);
      args.push_back(files.File(c.file));
    }
    const std::string out = files.File("out.csv");
    args.insert(args.end(), {"-o", out, "--temp-dir", temp.Path()});
    ToolRun run = RunQzsort(args, c.file.empty() ? compressed : "");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ReadFile(out) == expected.out) << "the output differs from the plain file's";
    EXPECT_TRUE(temp.List().empty());
  }
}

TEST(QzsortCompressed, CompressedBinaryInputAndOutputEqualStableSort) {
  struct Case {
    const char* name;
    Compression input;     // the input's compression
    bool standardInput;    // the input comes on standard input
    std::string output;    // the output's name; "" for standard output
    Compression expected;  // the output's compression
  };
  const Case cases[] = {
      {"GzipFileToPlainFile", Compression::kGzip, false, "out.bin", Compression::kNone},
      {"ZstdPipeToStandardOutput", Compression::kZstd, true, "", Compression::kNone},
      {"PlainToZstdFile", Compression::kNone, false, "out.bin.zst", Compression::kZstd},
      {"GzipToGzipFile", Compression::kGzip, false, "out.gz", Compression::kGzip},
      {"ZstdPipeToZstdFile", Compression::kZstd, true, "out.zst", Compression::kZstd},
  };
  const Records records = MakeRecords(60000, 3, 11);
  const std::vector<SortKey> keys = {{1, -1}, {0, 1}};
  const Records sorted = ReferenceSort(records, keys);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir files, temp;
    const std::string input =
        c.input == Compression::kNone ? ToBinary(records) : Compress(c.input, ToBinary(records));
    std::vector<std::string> args = {"-w", "3",         "-k", "2:desc",     "-k",
                                     "1",  "--threads", "3",  "--temp-dir", temp.Path()};
    if (!c.standardInput) {
      WriteFile(files.File("in.data"), input);
      args.push_back(files.File("in.data"));
    }
    if (!c.output.empty()) args.insert(args.end(), {"-o", files.File(c.output)});
    ToolRun run = RunQzsort(args, c.standardInput ? input : "");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string bytes = c.output.empty() ? run.out : ReadFile(files.File(c.output));
    if (c.expected != Compression::kNone) {
      std::string error;
      bytes = DecompressWhole(c.expected, bytes, &error);
      EXPECT_EQ(error, "");
    }
    EXPECT_TRUE(SameBits(FromBinary(bytes, 3), sorted));
    EXPECT_TRUE(temp.List().empty());
  }
}

TEST(QzsortCompressed, CsvOutputNamedGzOrZstReadsBackToThePlainOutput) {
  const std::string csv = MakeCsv(40000, 5);
  for (const auto& [name, compression] : {std::pair{"out.csv.gz", Compression::kGzip},
                                          std::pair{"out.csv.zst", Compression::kZstd}}) {
    SCOPED_TRACE(name);
    TempDir files, temp;
    WriteFile(files.File("in.csv"), csv);
    ToolRun plain = RunQzsort({files.File("in.csv"), "-k", "price", "--temp-dir", temp.Path()});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    // Into a file and from standard input (a spooled copy): both end their stream.
    for (bool pipe : {false, true}) {
      std::vector<std::string> args = {"-k",         "price",    "-o", files.File(name),
                                       "--temp-dir", temp.Path()};
      if (!pipe) args.push_back(files.File("in.csv"));
      ToolRun run = RunQzsort(args, pipe ? csv : "");
      ASSERT_EQ(run.exitCode, 0) << run.err;
      std::string error;
      const std::string decoded = DecompressWhole(compression, ReadFile(files.File(name)), &error);
      EXPECT_EQ(error, "");
      EXPECT_TRUE(decoded == plain.out) << "pipe " << pipe;
      EXPECT_EQ(files.List(), (std::vector<std::string>{"in.csv", name}));
    }
  }
}

struct RefusalCase {
  const char* name;
  std::string file;  // the input's name; "" for standard input
  std::string bytes;
  std::vector<std::string> args;  // besides the input and -o
  int exitCode;
  std::string message;  // the start of the one line after "qzsort: "; "{in}" is the input
};

TEST(QzsortCompressed, BadInputIsOneLineWithoutRawBytesAndLeavesNoOutput) {
  using namespace std::string_literals;
  const std::string csv = MakeCsv(2000, 7);
  const std::string gzip = Compress(Compression::kGzip, csv);
  const std::string zstd = Compress(Compression::kZstd, csv);
  // A big input fails after the first blocks, while the sort reads.
  const std::string big = MakeCsv(200000, 8);
  const std::string bigGzip = Compress(Compression::kGzip, big);
  std::string badCheck = gzip;
  badCheck[badCheck.size() - 6] ^= 0x55;  // the CRC-32 of the member's trailer
  // A second member whose first deflate block has the reserved block type.
  const std::string badMember = bigGzip + "\x1f\x8b\x08\0\0\0\0\0\0\x03\xff\xff\xff"s;
  const std::string binary =
      "\x7f"
      "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0\x01\0\0\0"s +
      std::string(200, '\0') + "\x1b[2J\x9b\xc2\x9b\xe2\x80\xae"s;
  std::string program = ReadFile("/bin/ls").substr(0, 1024);
  if (program.empty()) program = binary;
  const RefusalCase cases[] = {
      {"XzByItsBytes",
       "data.csv",
       "\xfd\x37\x7a\x58\x5a\x00\x00\x04\xe6\xd6\xb4\x46rest"s,
       {"-k", "1"},
       1,
       "{in}: xz-compressed input is not supported (decompress it first)"},
      {"XzWithoutAFormatIsNamedToo",
       "data.csv.xz",
       "\xfd\x37\x7a\x58\x5a\x00\x00\x04\xe6\xd6\xb4\x46rest"s,
       {},
       1,
       "{in}: xz-compressed input is not supported (decompress it first)"},
      {"Bzip2AsBinary",
       "data.bin",
       "BZh91AY&SY\x01\x02\x03\x04\x05\x06"s,
       {"-w", "1"},
       1,
       "{in}: bzip2-compressed input is not supported (decompress it first)"},
      {"ZipOnStandardInput",
       "",
       "PK\x03\x04\x14\x00\x00\x00\x08\x00"s,
       {"-k", "1"},
       1,
       "standard input: zip archives are not supported (extract the file first)"},
      {"GzipCutShort",
       "data.csv.gz",
       gzip.substr(0, gzip.size() / 2),
       {"-k", "1"},
       1,
       "{in}: gzip stream ends early"},
      {"GzipCutShortWhileTheSortReads",
       "data.csv.gz",
       bigGzip.substr(0, bigGzip.size() * 3 / 4),
       {"-k", "1", "--threads", "4"},
       1,
       "{in}: gzip stream ends early"},
      {"GzipWithABadCheck",
       "data.csv",
       badCheck,
       {"-k", "1"},
       1,
       "{in}: corrupt gzip data: incorrect data check"},
      {"GzipCorruptAfterTheFirstMember",
       "data.csv.gz",
       badMember,
       {"-k", "1"},
       1,
       "{in}: corrupt gzip data: invalid block type"},
      {"GzipCutShortOnStandardInput",
       "",
       gzip.substr(0, gzip.size() - 3),
       {"-k", "1"},
       1,
       "standard input: gzip stream ends early"},
      {"ZstdCutShort",
       "data.csv.zst",
       zstd.substr(0, zstd.size() - 5),
       {"-k", "1"},
       1,
       "{in}: zstd stream ends early"},
      {"ZstdBinaryCutShort",
       "data.bin",
       Compress(Compression::kZstd, std::string(8000, '\x01')).substr(0, 12),
       {"-w", "1"},
       1,
       "{in}: zstd stream ends early"},
      {"ProgramNamedCsv",
       "ls.csv",
       program,
       {"-k", "1"},
       1,
       "{in}: this looks like a binary file, not CSV (for binary records use --format binary "
       "--width N)"},
      {"BinaryGivenAsCsv",
       "data.bin",
       binary,
       {"--format", "csv"},
       1,
       "{in}: this looks like a binary file, not CSV"},
      {"GzipOfBinaryNamedCsv",
       "data.csv.gz",
       Compress(Compression::kGzip, binary),
       {},
       1,
       "{in}: this looks like a binary file, not CSV"},
      {"BinaryPipeAsCsv",
       "",
       binary,
       {"--format", "csv"},
       1,
       "standard input: this looks like a binary file, not CSV"},
      {"BinaryPipeWithoutAFormat",
       "",
       binary,
       {},
       2,
       "cannot tell the format of standard input: it is not CSV text"},
      {"GzipInsideGzip",
       "data.csv.gz",
       Compress(Compression::kGzip, gzip),
       {},
       1,
       "{in}: this looks like gzip-compressed data, not CSV"},
      {"Utf16",
       "data.csv",
       "\xff\xfe"
       "a\0,\0b\0\n\0"s,
       {},
       1,
       "{in}: this looks like UTF-16 or UTF-32 text"},
      {"ControlsAndHiddenCharactersInAKeyCellAreEscaped",
       "data.csv",
       "k\n1\n\x1b]0;t\x07\xc2\x9b"
       "2J\xe2\x80\xae\xef\xbb\xbf\n"s,
       {"-k", "1"},
       1,
       "{in}: line 3, column 1: '\\x1b]0;t\\x07\\u009b2J\\u202e\\ufeff' is not a number"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir files, temp;
    std::string input;
    ToolRun run = RunOnInput(c.args, c.file, c.bytes, files, temp, &input);
    const std::string out = files.File("out.csv");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    std::string message = c.message;
    if (const std::size_t at = message.find("{in}"); at != std::string::npos) {
      message.replace(at, 4, input);
    }
    EXPECT_EQ(run.err.rfind("qzsort: " + message, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.exitCode == 2 ? 2 : 1) << run.err;
    // Printable ASCII and line feeds only: no byte of the input reached the terminal raw.
    for (const char byte : run.err) {
      EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7f))
          << "byte " << static_cast<int>(static_cast<unsigned char>(byte)) << " in " << run.err;
    }
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(FileExists(out));
    EXPECT_TRUE(temp.List().empty());
  }
}

TEST(QzsortCompressed, ZstdWindowBeyondTheBudgetsShareIsRefused) {
  // zstd --long=26 on a pipe asks for a 64 MiB window: more than a 16th of the smallest
  // budget, within a 16th of 1 GiB.
  if (std::system("zstd --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no zstd command";
  TempDir files, temp;
  WriteFile(files.File("plain"), "k\n2\n1\n");
  const std::string input = files.File("in.csv.zst");
  ASSERT_EQ(std::system(("zstd --long=26 -q -c < " + files.File("plain") + " > " + input).c_str()),
            0);
  const std::string out = files.File("out.csv");
  ToolRun refused = RunQzsort({input, "-k", "1", "-o", out, "--temp-dir", temp.Path()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "qzsort: " + input +
                             ": zstd data needs a window larger than 32 MiB (made with --long or "
                             "--ultra?)\n");
  EXPECT_FALSE(FileExists(out));
  ToolRun run =
      RunQzsort({input, "-k", "1", "--memory", "1G", "-o", out, "--temp-dir", temp.Path()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(out), "k\n1\n2\n");
}

TEST(QzsortCompressed, FailedCompressedWriteLeavesNoFile) {
  // A file size limit makes the output's writes fail with EFBIG: while records stream out
  // (incompressible doubles through the encoder), or only when Commit ends the stream (an
  // output smaller than the encoder's buffer, held until then, but larger than the sort's
  // temporary output store). The limit leaves room for the message.
  struct Case {
    const char* name;
    std::string input;  // the input's name
    std::string bytes;
    std::vector<std::string> args;
    std::string output;
    rlim_t limitBytes;
  };
  const Case cases[] = {
      {"BinaryStreamingIntoZstd",
       "in.bin",
       ToBinary(MakeRecords(30000, 4, 13)),
       {"-w", "4", "-k", "2"},
       "out.bin.zst",
       256 << 10},
      {"BinaryStreamingIntoGzip",
       "in.bin",
       ToBinary(MakeRecords(30000, 4, 13)),
       {"-w", "4", "-k", "2"},
       "out.bin.gz",
       256 << 10},
      {"CsvAtTheEndOfTheGzipStream",
       "in.csv",
       MakeHexCsv(3000, 17),
       {"-k", "1"},
       "out.csv.gz",
       100 << 10},
      {"CsvAtTheEndOfTheZstdStream",
       "in.csv",
       MakeHexCsv(3000, 17),
       {"-k", "1"},
       "out.csv.zst",
       100 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool existing : {false, true}) {
      TempDir files, temp;
      WriteFile(files.File(c.input), c.bytes);
      if (existing) WriteFile(files.File(c.output), "keep me\n");
      std::vector<std::string> args = c.args;
      args.insert(args.end(),
                  {files.File(c.input), "-o", files.File(c.output), "--temp-dir", temp.Path()});
      struct rlimit old;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
      struct rlimit limited = old;
      limited.rlim_cur = c.limitBytes;
      // Ignored, SIGXFSZ stays ignored in the tool, whose write then fails with EFBIG.
      sighandler_t oldHandler = std::signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
      ToolRun run = RunQzsort(args);
      setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, oldHandler);
      EXPECT_EQ(run.exitCode, 1) << run.err;
      EXPECT_EQ(run.err, "qzsort: " + files.File(c.output) + ": write error: File too large\n");
      std::vector<std::string> left = {c.input};
      if (existing) left.push_back(c.output);
      std::sort(left.begin(), left.end());
      EXPECT_EQ(files.List(), left);
      if (existing) {
        EXPECT_EQ(ReadFile(files.File(c.output)), "keep me\n");
      }
      EXPECT_TRUE(temp.List().empty());
    }
  }
}

TEST(QzsortCompressed, FullTemporaryDirectoryNeedsAnEstimateFromTheDecodedSize) {
  // The runs of a sort of compressed input hit a file size limit: the message estimates the
  // space needed from the file's size scaled by the decompression ratio seen, as it does from
  // the size of the plain file, to within a tenth. Binary output to standard output keeps the
  // spool and the output out of the limit's way.
  std::string text = "a,b\n";
  for (long i = 0; i < 300000; ++i) {
    text += std::to_string((i * 7919) % 1000) + "," + std::to_string(i) + "\n";
  }
  double plainFigure = 0;
  std::string plainUnit;
  for (const auto& [name, compression] :
       {std::pair{"in.csv", Compression::kNone}, std::pair{"in.csv.gz", Compression::kGzip},
        std::pair{"in.csv.zst", Compression::kZstd}}) {
    SCOPED_TRACE(name);
    TempDir files, temp;
    WriteFile(files.File(name),
              compression == Compression::kNone ? text : Compress(compression, text));
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit limited = old;
    limited.rlim_cur = 1 << 20;
    sighandler_t oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    ToolRun run = RunQzsort({files.File(name), "-k", "1", "--threads", "64", "--output-format",
                             "binary", "--temp-dir", temp.Path()});
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(
        run.err.rfind(
            "qzsort: temporary directory " + temp.Path() + ": File too large (need about ", 0),
        0u)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    EXPECT_TRUE(temp.List().empty());
    // "need about 21.5 MiB)": the figure and its unit.
    const std::size_t at = run.err.find("need about ");
    ASSERT_NE(at, std::string::npos);
    char* unit = nullptr;
    const double figure = std::strtod(run.err.c_str() + at + 11, &unit);
    const std::size_t unitAt = static_cast<std::size_t>(unit - run.err.c_str());
    const std::string need = run.err.substr(unitAt, run.err.find(')') - unitAt);
    if (compression == Compression::kNone) {
      plainFigure = figure;
      plainUnit = need;
    } else {
      EXPECT_EQ(need, plainUnit);
      EXPECT_NEAR(figure, plainFigure, plainFigure / 10);
    }
  }
}

}  // namespace
}  // namespace QZSortToolTest
