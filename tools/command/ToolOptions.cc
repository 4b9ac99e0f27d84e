// The command line of qzsort.
#include "command/ToolOptions.h"

#include <CLI/CLI.hpp>
#include <limits>

#include "base/MemorySize.h"
#include "command/ThreadChoice.h"
#include "csv/CsvDialect.h"

#ifndef QZSORT_VERSION
// Used when the build defines no version. A definition from the build must be a quoted string
// literal, since it is appended to a std::string and streamed as text.
#define QZSORT_VERSION "unknown"
#endif

namespace QZSortTool {

namespace {

const char kDescription[] =
    "qzsort sorts files of records by numeric key columns, stably and out of core: what does\n"
    "not fit the memory budget is sorted in chunks, written to temporary runs and merged.\n"
    "Records are CSV records (any cells; the keys must be numbers) or raw little-endian\n"
    "doubles (--width values each).";

// A raw string, so quotes and line breaks stand as typed, but a closing parenthesis directly
// followed by a double quote would end it early. The rules and figures told here, such as at most
// 16 threads, are plain text and must be changed along with the code that sets them.
const char kFooter[] =
    R"(Input and output:
  The format is --format, else CSV for a file named *.csv or *.tsv (also *.csv.gz, *.tsv.zst),
  else binary when --width is given; standard input without either is taken as CSV when it
  looks like text. CSV input that is not text (a binary file, UTF-16) is refused.
  gzip and zstd input, files or standard input, CSV or binary, is decompressed on the fly,
  told by its first bytes rather than its name; xz, bzip2 and zip are refused. -o FILE.gz
  writes gzip (level 1), -o FILE.zst zstd (level 1, on two worker threads given more than two
  cores; several times as fast as gzip); standard output is never compressed.
  CSV to CSV writes the input's own lines in sorted order, each byte for byte with its line
  break (a last line without one gets the first line's): only the key cells are read, every
  other cell may hold anything. The header and a UTF-8 BOM come first, unchanged. Cells may be
  quoted as in RFC 4180 ("1.5", "a,b", "say ""hi""", line breaks inside quotes). Blank lines
  are skipped. The delimiter is -d, else tab for *.tsv, else detected from the first records
  (comma, semicolon, tab, pipe or space); --stats says which was taken.
  The first record holds names when --header says so, or, by default, when the data tell it
  apart: a column of numbers under a text cell, or integer names over decimal data.
  A key cell must be a number (as strtod reads it: 1e-400 is 0, 1e400 is inf) or missing: an
  empty cell, or one equal to --missing. The missing value is the library's, the lowest
  finite double: ascending it sorts after -inf and before every other number. NaN is refused
  in a key column, since it has no place in the order.
  CSV to binary reads every cell as a number; binary to CSV writes numbers in the shortest
  form that reads back to the same double, missing values as empty cells or the --missing
  token. The output replaces -o FILE only once the sort has succeeded; uncompressed, it is
  written with direct I/O where the file system allows it, bypassing the page cache (fresh
  page-cache pages cost more than the disk on many VMs), so reading it back right after the
  sort comes from the disk.

Keys:
  -k COLUMN[:asc|:desc], repeated; COLUMN counts from 1 as in sort(1) and cut(1), or is a
  header name; a name in double quotes is always a name, so -k '"1961":desc' names the
  column headed 1961 (with --header), not column 1961. The first key is the most
  significant; records with equal keys keep their input order. Without a key the records
  keep the input order.

Threads:
  By default 1 thread when the input is expected to fit the first chunk of a one-thread sort
  (it is then sorted in memory, with no run or merge) or when its size is unknown (a pipe);
  otherwise every core, at most 16. The threads share the budget, load, sort and write the
  chunks side by side, and merge the runs together: groups of runs at once, and one group
  split into key ranges.

Merging:
  Runs that do not fit in memory together are merged in groups of up to --fan-in runs. By
  default the fan-in is one run for every 4 MiB of the memory budget (128 at 512M), at least
  2, so that the runs of most sorts are merged in one pass; each run being merged holds about
  2 MiB of read buffers. With --fan-in 2 runs are merged two at a time, as the library does by
  default. The output is the same for every fan-in; a wider one writes fewer intermediate runs.

Exit status:
  0 success, 1 a failure of the input, the output or the sort, 2 a usage error.

Examples:
  qzsort --demo
  qzsort -k 2 -k price:desc sales.csv -o sorted.csv
  qzsort --width 8 -k 1 -k 3:desc --memory 2G --stats data.bin -o sorted.bin
  some-producer | qzsort --format csv -k 1 > sorted.csv)";

//! The help layout: flags that take a value show it as their option text ("--stats [=json]"),
//! not as CLI11 spells their defaults.
class HelpFormatter : public CLI::Formatter {
 public:
  // Cuts each "{...}" part out of the name CLI11 builds. For "--stats{text}" the braces are at 7
  // and 12, so 6 characters go and "--stats" remains. A brace that is never closed cuts the rest
  // of the name, so every pass removes a '{' and the loop ends.
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(option, positional);
    for (std::size_t open; (open = name.find('{')) != std::string::npos;) {
      std::size_t close = name.find('}', open);
      name.erase(open, close == std::string::npos ? std::string::npos : close - open + 1);
    }
    return name;
  }
};

//! CLI11 check of a -k argument.
std::string CheckKey(const std::string& text) {
  KeySpec keySpec;
  ToolStatus status = ParseKeySpec(text, &keySpec);
  return status.IsOK() ? std::string() : status.Message();
}

//! CLI11 check of a --delimiter argument.
std::string CheckDelimiter(const std::string& text) {
  char delimiter;
  if (ParseDelimiterName(text, &delimiter)) return std::string();
  return "--delimiter '" + text +
         "': expected comma, semicolon, tab, pipe or space (or , ; | or a tab)";
}

//! CLI11 check of a --memory argument.
std::string CheckMemory(const std::string& text) {
  std::uint64_t bytes;
  if (ParseMemorySize(text, &bytes)) return std::string();
  return "--memory '" + text + "': expected a size such as 512M, 2G or 1073741824";
}

// Text other than the two names gives kUnset. That is the case of an option not given, whose
// string stays empty; the IsMember checks refuse other words before this runs.
Format ParseFormat(const std::string& text) {
  return text == "csv" ? Format::kCsv : text == "binary" ? Format::kBinary : Format::kUnset;
}

}  // namespace

// The switch has no default label, so a compiler can warn when a new Format lacks a case. kUnset
// leaves the switch and shares the final return.
const char* FormatName(Format format) {
  switch (format) {
    case Format::kBinary:
      return "binary";
    case Format::kCsv:
      return "CSV";
    case Format::kUnset:
      break;
  }
  return "unset";
}

// Works in three steps: declare the options, let CLI11 parse and check them, then translate the
// raw strings and flags into enums and numbers. On a request for help or version the status is OK
// too, so the caller must look at `*exitNow` before using `*options`, which is written only at the
// very end.
ToolStatus ParseToolOptions(int argc, const char* const* argv, ToolOptions* options,
                            std::ostream& out, std::optional<int>* exitNow) {
  CLI::App app(kDescription, "qzsort");
  app.footer(kFooter);
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->column_width(30);
  app.formatter(formatter);
  app.set_version_flag("--version", std::string("qzsort ") + QZSORT_VERSION);

  // CLI11 writes straight into the variables bound below. Options that need no translation go into
  // `parsed`, whose defaults stay when an option is absent; the others go into the locals and are
  // converted after the parse.
  ToolOptions parsed;
  std::string format, outputFormat, stats, memory, delimiter;
  std::vector<std::string> keys;
  std::uint64_t demo = 0;
  bool header = false, noHeader = false, progress = false, noProgress = false;

  app.add_option("input", parsed.input,
                 "Input file, plain, gzip or zstd; - or none reads standard input")
      ->type_name("FILE");
  app.add_option("-o,--output", parsed.output,
                 "Output file; *.gz and *.zst are compressed; - or none writes standard output")
      ->type_name("FILE");
  // An option bound to a vector would otherwise take all the values that follow it. With
  // allow_extra_args(false) each -k takes one, so in "-k 2 sales.csv" the file name is left for
  // the positional input.
  app.add_option("-k,--key", keys,
                 "Key column: 1-based, a header name, or a name in double quotes; :desc sorts it "
                 "descending; repeat for more keys")
      ->type_name("COLUMN[:asc|:desc]")
      ->allow_extra_args(false)
      ->check(CheckKey);
  app.add_option("--format", format, "Input format (default: from the name, or --width)")
      ->check(CLI::IsMember({"binary", "csv"}))
      ->option_text("binary|csv");
  app.add_option("--output-format", outputFormat, "Output format (default: the input format)")
      ->check(CLI::IsMember({"binary", "csv"}))
      ->option_text("binary|csv");
  // The range starts at 1, so a width of 0 can only mean that the option was not given. --threads
  // and --fan-in keep 0 free in the same way.
  app.add_option("-w,--width", parsed.width, "Values per record; needed for binary input")
      ->check(CLI::Range(1u, (1u << 28) - 1))
      ->option_text("N");
  app.add_option("-d,--delimiter", delimiter,
                 "CSV cell delimiter: comma, semicolon, tab, pipe, space (default: tab for "
                 "*.tsv, else detected)")
      ->type_name("NAME")
      ->check(CheckDelimiter);
  app.add_flag("--header", header, "The CSV input's first record holds names, even numbers");
  app.add_flag("--no-header", noHeader, "The CSV input's first record is data");
  app.add_option("--missing", parsed.missingToken,
                 "CSV cell meaning a missing value, besides an empty cell; also written")
      ->type_name("TOKEN");
  app.add_option("-m,--memory", memory,
                 "Memory budget, K/M/G/T powers of 1024 (default, minimum 512M)")
      ->type_name("SIZE")
      ->check(CheckMemory);
  app.add_option("-t,--threads", parsed.threads, "Sort threads (default: see Threads below)")
      ->check(CLI::Range(1, 1024))
      ->option_text("N");
  // A group of one run would merge nothing, so 2 is the least value accepted.
  app.add_option("--fan-in", parsed.fanIn,
                 "Most runs one merge group takes (default: see Merging below); 2 merges two "
                 "at a time")
      ->check(CLI::Range(2u, std::numeric_limits<unsigned>::max()))
      ->option_text("N");
  app.add_option("-T,--temp-dir", parsed.tempDir,
                 "Directory for the temporary runs (default: $TMPDIR)")
      ->type_name("DIR");
  // The text in braces is the value a bare --stats stores. Being a flag, it takes another value
  // only after an equals sign: "--stats=json" works, while in "--stats json" the second word is
  // read as the input file.
  app.add_flag("--stats{text}", stats,
               "Print the sort's figures on standard error, as text or JSON")
      ->check(CLI::IsMember({"text", "json"}))
      ->option_text("[=json]");
  app.add_flag("--progress", progress,
               "Draw a progress line on standard error (default: on a terminal)");
  app.add_flag("--no-progress", noProgress, "Draw no progress line");
  // A bare --demo stores the number in braces, which has to agree with kDefaultDemoRecords and the
  // help text. The range excludes 0, which is kept for "no demo", and ends at 4294967296.
  app.add_flag("--demo{3000000}", demo,
               "Sort and verify a generated data set of N records (default 3000000)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 32))
      ->option_text("[=N]");

  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers must come before the general one, or they would end as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    *exitNow = kExitSuccess;
    return ToolStatus::OK();
  } catch (const CLI::CallForVersion&) {
    out << "qzsort " << QZSORT_VERSION << "\n";
    *exitNow = kExitSuccess;
    return ToolStatus::OK();
  } catch (const CLI::ParseError& e) {
    // The message includes what the check functions above returned, so their wording reaches the
    // user.
    return ToolStatus::Usage(e.what());
  }

  // Either flag is valid alone, so the contradiction can be seen only after the whole command line
  // is parsed.
  if (header && noHeader) return ToolStatus::Usage("--header and --no-header exclude each other");
  if (progress && noProgress) {
    return ToolStatus::Usage("--progress and --no-progress exclude each other");
  }
  parsed.format = ParseFormat(format);
  parsed.outputFormat = ParseFormat(outputFormat);
  // Keeps the order of the command line, which matters because the first key is the most
  // significant. CheckKey has already accepted each text; the status is still passed on should the
  // two ever disagree.
  for (const std::string& text : keys) {
    KeySpec keySpec;
    ToolStatus status = ParseKeySpec(text, &keySpec);
    if (!status.IsOK()) return status;
    parsed.keys.push_back(std::move(keySpec));
  }
  parsed.header = header     ? HeaderMode::kPresent
                  : noHeader ? HeaderMode::kAbsent
                             : HeaderMode::kDetect;
  // The result needs no test, since CheckDelimiter accepted the same text. Without the option the
  // field stays 0, which asks for detection.
  if (!delimiter.empty()) ParseDelimiterName(delimiter, &parsed.delimiter);
  // Without --memory, memoryBytes keeps its default and memoryText stays empty, which lets later
  // code tell a default from a size the user typed.
  if (!memory.empty()) {
    ParseMemorySize(memory, &parsed.memoryBytes);
    parsed.memoryText = memory;
  }
  // An absent flag leaves the string empty and gives kNone; a bare --stats has stored "text".
  parsed.stats = stats == "json"   ? StatsMode::kJson
                 : stats == "text" ? StatsMode::kText
                                   : StatsMode::kNone;
  parsed.progress = progress     ? ProgressMode::kOn
                    : noProgress ? ProgressMode::kOff
                                 : ProgressMode::kAuto;
  // Stays 0 unless --demo was given.
  parsed.demoRecords = demo;
  *options = std::move(parsed);
  return ToolStatus::OK();
}

}  // namespace QZSortTool
