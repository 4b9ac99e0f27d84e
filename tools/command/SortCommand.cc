// The qzsort command: from the command line to the sorted output.
#include "command/SortCommand.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>

#include "base/MemorySize.h"
#include "base/SignalCleanup.h"
#include "command/Demo.h"
#include "command/FanInChoice.h"
#include "command/LibrarySort.h"
#include "command/ProgressMeter.h"
#include "command/StatsReport.h"
#include "command/ThreadChoice.h"
#include "command/ToolOptions.h"
#include "command/ToolStorageFactory.h"
#include "csv/CsvDialect.h"
#include "csv/CsvFormatter.h"
#include "csv/CsvLayout.h"
#include "csv/CsvParser.h"
#include "csv/CsvRecordIter.h"
#include "input/BinaryRecordIter.h"
#include "input/BinarySniff.h"
#include "input/Compression.h"
#include "input/InputFile.h"
#include "input/InputSpool.h"
#include "output/Compressor.h"
#include "output/CsvLineWriter.h"
#include "output/DirectOutput.h"
#include "output/OutputFile.h"
#include "output/RecordWriter.h"

namespace QZSortTool {

namespace {

//! The most helper threads for CSV parsing and for CSV formatting, each.
constexpr unsigned kMaxCsvHelpers = 4;
//! The most threads that copy the lines of a batch out of the input: the copy is bound by
//! memory bandwidth, which a few more threads than the parsing needs still raise.
constexpr unsigned kMaxCopyThreads = 8;

//! Prints `status` (when it is a failure) and returns its exit code.
int Report(const ToolStatus& status) {
  if (!status.IsOK()) {
    std::fprintf(stderr, "qzsort: %s\n", status.Message().c_str());
    if (status.ExitCode() == kExitUsage) {
      std::fprintf(stderr, "Try 'qzsort --help' for more information.\n");
    }
  }
  return status.ExitCode();
}

//! True when `path` ends in `suffix`, in any case.
bool EndsWith(std::string_view path, const char* suffix) {
  const std::size_t length = std::strlen(suffix);
  if (path.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = path[path.size() - length + i];
    if (std::tolower(static_cast<unsigned char>(c)) != suffix[i]) return false;
  }
  return true;
}

//! The input format from the options and the input's name; kUnset when they do not tell
//! (CheckCsvInput settles it once the input is open).
ToolStatus ChooseInputFormat(const ToolOptions& options, Format* format) {
  *format = options.format;
  if (*format == Format::kUnset) {
    // The bytes tell a compression, not the name: "data.csv.gz" is named as CSV.
    const std::string_view named = StripCompressionSuffix(options.input);
    if (EndsWith(named, ".csv") || EndsWith(named, ".tsv")) {
      *format = Format::kCsv;
    } else if (options.width != 0) {
      *format = Format::kBinary;
    }
  }
  if (*format == Format::kBinary && options.width == 0) {
    return ToolStatus::Usage("binary input needs --width N, the values per record");
  }
  if (*format == Format::kBinary &&
      (options.header != HeaderMode::kDetect || options.delimiter != 0)) {
    return ToolStatus::Usage(options.delimiter != 0
                                 ? "--delimiter applies to CSV input only"
                                 : "--header and --no-header apply to CSV input only");
  }
  return ToolStatus::OK();
}

//! Settles the format of standard input from its first bytes, and refuses CSV input whose
//! first bytes (decoded, when compressed) are not text, with a message that quotes none of them.
//! A named file of no known format is a usage error here, after Open had its say on the file
//! (it may not exist, or be compressed in a format the tool does not read).
ToolStatus CheckCsvInput(InputFile& file, const ToolOptions& options, Format* format) {
  if (*format == Format::kBinary) return ToolStatus::OK();
  const bool standardInput = options.input.empty() || options.input == "-";
  if (*format == Format::kUnset && !standardInput) {
    return ToolStatus::Usage("cannot tell the format of " + options.input +
                             ": give --format csv, or --width N for binary records");
  }
  const std::string_view head = file.Peek(kSniffBytes);
  if (!file.Status().IsOK()) return file.Status();
  const SniffResult sniff = SniffInput(head);
  if (*format == Format::kUnset) {
    if (!sniff.IsText()) {
      return ToolStatus::Usage("cannot tell the format of " + file.Name() +
                               ": it is not CSV text; give --width N for binary records, or "
                               "--format csv");
    }
    *format = Format::kCsv;
    return ToolStatus::OK();
  }
  if (!sniff.IsText()) return ToolStatus::Failure(file.Name() + ": " + sniff.message);
  return ToolStatus::OK();
}

//! The largest zstd window a compressed input may need: a 16th of the budget, 32 MiB at the
//! smallest budget, so that the decoder stays inside the budget's allowance; up to the 128 MiB
//! of --long and --ultra with a budget of 2 GiB.
std::size_t DecoderWindowBytes(std::uint64_t memoryBytes) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(memoryBytes / 16, Decompressor::kMaxWindowBytes));
}

//! How compressed output is written: each format's fast default level (gzip 1, zstd 1), and
//! for zstd two workers of the library's own when there are cores to spare, which take about
//! 13 MiB beside the budget and about double the speed of one thread.
Compressor::Options OutputCompressorOptions() {
  Compressor::Options compressor;
  compressor.threads = AvailableCores() > 2 ? 2 : 0;
  return compressor;
}

bool ProgressWanted(const ToolOptions& options) {
  if (options.progress == ProgressMode::kAuto) return isatty(STDERR_FILENO) == 1;
  return options.progress == ProgressMode::kOn;
}

//! Checks that the sort wrote exactly its `records` records of `width` values to the output.
ToolStatus CheckDirectOutput(const DirectOutputFactory& direct, std::uint64_t records,
                             unsigned width, const OutputFile& output) {
  if (!output.Status().IsOK()) return output.Status();
  std::uint64_t expected = records * 8 * width;
  if (direct.OutputBytes() != expected) {
    return ToolStatus::Failure("the sort wrote " + std::to_string(direct.OutputBytes()) +
                               " bytes of output for " + std::to_string(records) + " records of " +
                               std::to_string(8 * width) + " bytes");
  }
  return ToolStatus::OK();
}

//! The --stats lines on a CSV input's dialect.
std::string DescribeDialect(const CsvRecordIter& csv) {
  const CsvDialect& dialect = csv.Dialect();
  std::string text = std::string("qzsort: CSV: delimiter ") + DelimiterName(dialect.delimiter) +
                     (dialect.delimiterDetected ? " (detected)" : " (given)");
  if (dialect.header) {
    text += ", header row";
    text += dialect.headerDetected ? " (detected: " + dialect.headerReason + ")" : " (given)";
  } else {
    text += dialect.headerDetected ? ", no header row (detected)" : ", no header row (given)";
  }
  text += ", " + std::to_string(csv.Columns()) + " columns, " + std::to_string(csv.BlankLines()) +
          " blank lines skipped";
  if (dialect.bom) text += ", UTF-8 BOM";
  return text + "\n";
}

//! The same as one JSON object.
std::string DescribeDialectJson(const CsvRecordIter& csv) {
  const CsvDialect& dialect = csv.Dialect();
  auto flag = [](bool value) { return value ? "true" : "false"; };
  return std::string("{\"delimiter\":\"") + DelimiterName(dialect.delimiter) +
         "\",\"delimiterDetected\":" + flag(dialect.delimiterDetected) +
         ",\"header\":" + flag(dialect.header) +
         ",\"headerDetected\":" + flag(dialect.headerDetected) +
         ",\"columns\":" + std::to_string(csv.Columns()) +
         ",\"blankLines\":" + std::to_string(csv.BlankLines()) + ",\"bom\":" + flag(dialect.bom) +
         "}";
}

void PrintStats(const ToolOptions& options, const SortOutcome& outcome, const CsvRecordIter* csv) {
  if (options.stats == StatsMode::kText) {
    std::string text = FormatStatsText(outcome.Stats(), outcome.Seconds(), outcome.FanIn());
    if (csv != nullptr) text += DescribeDialect(*csv);
    std::fputs(text.c_str(), stderr);
  } else if (options.stats == StatsMode::kJson) {
    std::string json = FormatStatsJson(outcome.Stats(), outcome.FanIn());
    if (csv != nullptr) json.insert(json.size() - 2, ",\"csv\":" + DescribeDialectJson(*csv));
    std::fputs(json.c_str(), stderr);
  }
}

//! The key list of a CSV sort that copies lines: each key column parsed once, into the slots
//! of `*layout` in the order of the keys, and the keys over those slots.
void LayoutLineKeys(unsigned columns, std::vector<QZMath_931::QZFileSort::SortKey>* keys,
                    CsvLayout* layout) {
  layout->columns = columns;
  layout->slots.assign(columns, CsvParser::kSkip);
  layout->parsed = 0;
  layout->lines = true;
  for (auto& key : *keys) {
    int& slot = layout->slots[key.column];
    if (slot == CsvParser::kSkip) slot = static_cast<int>(layout->parsed++);
    key.column = static_cast<unsigned>(slot);
  }
}

//! Sorts the input file into the output file as the options say.
ToolStatus SortFile(const ToolOptions& options) {
  Format inputFormat;
  ToolStatus status = ChooseInputFormat(options, &inputFormat);
  if (!status.IsOK()) return status;

  InputFile file;
  status = file.Open(options.input, DecoderWindowBytes(options.memoryBytes));
  if (!status.IsOK()) return status;
  status = CheckCsvInput(file, options, &inputFormat);
  if (!status.IsOK()) return status;
  const Format outputFormat =
      options.outputFormat == Format::kUnset ? inputFormat : options.outputFormat;
  // CSV into CSV: the sort orders the key cells with each line's place, and the lines are
  // then copied out of the input, or out of a spool of it when it cannot be read twice.
  const bool copyLines = inputFormat == Format::kCsv && outputFormat == Format::kCsv;

  std::unique_ptr<ToolStorageFactory> storages;
  status = ToolStorageFactory::Create(options.tempDir, &storages);
  if (!status.IsOK()) return status;
  InputSpool spool;
  if (copyLines && !file.RandomAccess()) {
    status = spool.Create(storages->Directory(), storages->ParentDirectory(), file.Name());
    if (!status.IsOK()) return status;
    if (!file.SetSpool(&spool)) return file.Status();
  }

  // Threads that parse CSV ahead of the sort and format it after: enough to keep up with the
  // sort's reading and the merge's output, more only add blocks in flight.
  const unsigned csvHelpers = std::min(kMaxCsvHelpers, AvailableCores());
  std::unique_ptr<InputRecordIter> input;
  CsvRecordIter* csv = nullptr;
  std::optional<std::uint64_t> estimatedRecords;
  SortSettings settings;
  settings.memoryBytes = options.memoryBytes;
  if (inputFormat == Format::kBinary) {
    auto binary = std::make_unique<BinaryRecordIter>(&file, options.width);
    status = binary->CheckSize();
    if (!status.IsOK()) return status;
    estimatedRecords = binary->EstimatedRecords();
    settings.estimateRecords = [iter = binary.get()] { return iter->EstimatedRecords(); };
    status = ResolveKeys(options.keys, {}, false, options.width, file.Name(), &settings.keys);
    if (!status.IsOK()) return status;
    std::vector<unsigned> keyColumns;
    for (const auto& key : settings.keys) keyColumns.push_back(key.column);
    binary->SetKeyColumns(keyColumns);
    input = std::move(binary);
  } else {
    auto reader = std::make_unique<CsvRecordIter>(&file, options.missingToken, csvHelpers);
    const bool tsvName = EndsWith(StripCompressionSuffix(options.input), ".tsv");
    const char delimiter = options.delimiter != 0 ? options.delimiter : tsvName ? '\t' : 0;
    status = reader->Start(delimiter, options.header, options.width);
    if (!status.IsOK()) return status;
    estimatedRecords = reader->EstimatedRecords();
    status = ResolveKeys(options.keys, reader->HeaderNames(), reader->HasHeader(),
                         reader->Columns(), file.Name(), &settings.keys);
    if (!status.IsOK()) return status;
    std::vector<unsigned> shown;
    for (const auto& key : settings.keys) shown.push_back(key.column + 1);
    // An input without a record has no columns: nothing is sorted, whatever the keys.
    if (reader->Columns() == 0) settings.keys.clear();
    CsvLayout layout = CsvLayout::AllColumns(reader->Columns());
    if (copyLines) LayoutLineKeys(reader->Columns(), &settings.keys, &layout);
    std::vector<unsigned> keyColumns;
    for (const auto& key : settings.keys) keyColumns.push_back(key.column);
    reader->SetKeyColumns(keyColumns, shown);
    reader->SetLayout(std::move(layout));
    settings.estimateRecords = [iter = reader.get()] { return iter->EstimatedRecords(); };
    csv = reader.get();
    input = std::move(reader);
  }
  const unsigned width = input->Width();
  settings.width = width;
  settings.expectedRecords = estimatedRecords;
  settings.threads =
      options.threads != 0
          ? options.threads
          : ChooseThreadCount(estimatedRecords, width, options.memoryBytes, AvailableCores());
  settings.fanIn = options.fanIn != 0 ? options.fanIn : ChooseMergeFanIn(options.memoryBytes);

  OutputFile output;
  status = output.Open(options.output, OutputCompressorOptions());
  if (!status.IsOK()) return status;

  if (width == 0) {
    // A CSV input without a record: nothing to sort; a BOM is written back.
    if (copyLines && !csv->Prefix().empty())
      output.Write(csv->Prefix().data(), csv->Prefix().size());
    return output.Commit();
  }

  // Binary records into a file that is renamed into place after the sort: the sort writes them
  // there itself. Standard output and devices keep the copy after the sort, so that a failed
  // sort writes nothing to them.
  std::unique_ptr<DirectOutputFactory> direct;
  if (outputFormat == Format::kBinary && std::endian::native == std::endian::little &&
      !output.TempPath().empty()) {
    direct = std::make_unique<DirectOutputFactory>(&output, &storages->SortFactory());
    settings.storageFactory = direct.get();
  }
  std::unique_ptr<ProgressMeter> progress;
  if (ProgressWanted(options)) {
    // A compressed input's progress is that of its compressed bytes against the file's size.
    progress = std::make_unique<ProgressMeter>(
        stderr, input.get(), [&file] { return file.ReadFraction(); }, &storages->Factory());
    progress->Start();
  }
  SortOutcome outcome;
  status = RunLibrarySort(*input, settings, *storages, &outcome);
  // A sort that failed because its output could not be written says so.
  if (!status.IsOK() && direct && !output.Status().IsOK()) return output.Status();
  if (!status.IsOK()) return status;
  std::atomic<std::uint64_t> written{0};
  if (progress) progress->StartWriting(outcome.Stats().totalRecords, &written);
  if (direct) {
    status = CheckDirectOutput(*direct, outcome.Stats().totalRecords, width, output);
    if (status.IsOK()) written = outcome.Stats().totalRecords;
  } else {
    CsvFormatter formatter(options.missingToken);
    std::unique_ptr<RecordWriter> writer;
    if (copyLines) {
      const bool spooled = !file.RandomAccess();
      writer = std::make_unique<CsvLineWriter>(
          &output, spooled ? spool.Descriptor() : file.Descriptor(),
          spooled ? "the copy of " + file.Name() + " in " + spool.Directory() : file.Name(),
          csv->Prefix(), csv->UnterminatedLineEnd(), csv->UnterminatedOffset(), width,
          options.memoryBytes, std::min(kMaxCopyThreads, AvailableCores()));
    } else if (outputFormat == Format::kCsv) {
      writer = std::make_unique<CsvRecordWriter>(&output, &formatter, width, "", csvHelpers);
    } else {
      writer = std::make_unique<BinaryRecordWriter>(&output, width);
    }
    status = WriteSortedRecords(*outcome.Sorted(), *writer, outcome.Stats().totalRecords, &written);
  }
  if (progress) progress->Stop();
  if (!status.IsOK()) return status;
  status = output.Commit();
  if (!status.IsOK()) return status;
  PrintStats(options, outcome, csv);
  return ToolStatus::OK();
}

}  // namespace

int RunQzsort(int argc, const char* const* argv) {
  ToolOptions options;
  std::optional<int> exitNow;
  ToolStatus status = ParseToolOptions(argc, argv, &options, std::cout, &exitNow);
  if (!status.IsOK()) return Report(status);
  if (exitNow.has_value()) return *exitNow;

  // A closed pipe on the output becomes a write error, so that the temporary files go.
  signal(SIGPIPE, SIG_IGN);
  if (!SignalCleanup::Instance().Install()) {
    return Report(ToolStatus::Failure("cannot start the thread that handles signals"));
  }
  if (options.memoryBytes < kMinimumMemoryBytes) {
    std::fprintf(stderr, "qzsort: --memory %s is below the library's minimum of %s; using %s\n",
                 options.memoryText.c_str(), FormatMemorySize(kMinimumMemoryBytes).c_str(),
                 FormatMemorySize(kMinimumMemoryBytes).c_str());
    options.memoryBytes = kMinimumMemoryBytes;
  }
  if (options.demoRecords != 0) return Report(RunDemo(options));
  return Report(SortFile(options));
}

}  // namespace QZSortTool
