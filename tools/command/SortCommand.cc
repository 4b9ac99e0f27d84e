// The qzsort command: from the command line to the sorted output.
#include "command/SortCommand.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <iostream>
#include <memory>

#include "base/MemorySize.h"
#include "base/SignalCleanup.h"
#include "command/Demo.h"
#include "command/LibrarySort.h"
#include "command/ProgressMeter.h"
#include "command/StatsReport.h"
#include "command/ThreadChoice.h"
#include "command/ToolOptions.h"
#include "command/ToolStorageFactory.h"
#include "csv/CsvFormatter.h"
#include "csv/CsvParser.h"
#include "csv/CsvRecordIter.h"
#include "input/BinaryRecordIter.h"
#include "input/InputFile.h"
#include "output/DirectOutput.h"
#include "output/OutputFile.h"
#include "output/RecordWriter.h"

namespace QZSortTool {

namespace {

//! The most helper threads for CSV parsing and for CSV formatting, each.
constexpr unsigned kMaxCsvHelpers = 4;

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

bool EndsWithCsv(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return end == ".csv";
}

//! The input format from the options and the input's name.
ToolStatus ChooseInputFormat(const ToolOptions& options, Format* format) {
  *format = options.format;
  if (*format == Format::kUnset) {
    if (EndsWithCsv(options.input)) {
      *format = Format::kCsv;
    } else if (options.width != 0) {
      *format = Format::kBinary;
    } else {
      std::string name = options.input == "-" ? "standard input" : options.input;
      return ToolStatus::Usage("cannot tell the format of " + name +
                               ": give --format csv, or --width N for binary records");
    }
  }
  if (*format == Format::kBinary && options.width == 0) {
    return ToolStatus::Usage("binary input needs --width N, the values per record");
  }
  if (*format == Format::kBinary && options.header != HeaderMode::kDetect) {
    return ToolStatus::Usage("--header and --no-header apply to CSV input only");
  }
  return ToolStatus::OK();
}

bool ProgressWanted(const ToolOptions& options) {
  if (options.progress == ProgressMode::kAuto) return isatty(STDERR_FILENO) == 1;
  return options.progress == ProgressMode::kOn;
}

void PrintStats(const ToolOptions& options, const SortOutcome& outcome) {
  if (options.stats == StatsMode::kText) {
    std::fputs(FormatStatsText(outcome.Stats(), outcome.Seconds()).c_str(), stderr);
  } else if (options.stats == StatsMode::kJson) {
    std::fputs(FormatStatsJson(outcome.Stats()).c_str(), stderr);
  }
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

//! Sorts the input file into the output file as the options say.
ToolStatus SortFile(const ToolOptions& options) {
  Format inputFormat;
  ToolStatus status = ChooseInputFormat(options, &inputFormat);
  if (!status.IsOK()) return status;
  Format outputFormat = options.outputFormat == Format::kUnset ? inputFormat : options.outputFormat;

  InputFile file;
  status = file.Open(options.input);
  if (!status.IsOK()) return status;

  CsvParser parser(options.missingToken);
  // Threads that parse CSV ahead of the sort and format it after: enough to keep up with the
  // sort's reading and the merge's output, more only add blocks in flight.
  const unsigned csvHelpers = std::min(kMaxCsvHelpers, AvailableCores());
  std::unique_ptr<InputRecordIter> input;
  std::vector<std::string> headerNames;
  std::string headerLine;
  bool hasHeader = false;
  std::optional<std::uint64_t> estimatedRecords;
  if (inputFormat == Format::kBinary) {
    auto binary = std::make_unique<BinaryRecordIter>(&file, options.width);
    status = binary->CheckSize();
    if (!status.IsOK()) return status;
    estimatedRecords = binary->RecordCount();
    input = std::move(binary);
  } else {
    auto csv = std::make_unique<CsvRecordIter>(&file, &parser, csvHelpers);
    status = csv->Start(options.header, options.width);
    if (!status.IsOK()) return status;
    hasHeader = csv->HasHeader();
    headerNames = csv->HeaderNames();
    headerLine = csv->HeaderLine();
    estimatedRecords = csv->EstimatedRecords();
    input = std::move(csv);
  }
  unsigned width = input->Width();

  SortSettings settings;
  settings.width = width;
  settings.memoryBytes = options.memoryBytes;
  status = ResolveKeys(options.keys, headerNames, hasHeader, width, file.Name(), &settings.keys);
  if (!status.IsOK()) return status;
  std::vector<unsigned> keyColumns;
  for (const auto& key : settings.keys) keyColumns.push_back(key.column);
  input->SetKeyColumns(keyColumns);
  settings.threads =
      options.threads != 0
          ? options.threads
          : ChooseThreadCount(estimatedRecords, width, options.memoryBytes, AvailableCores());

  OutputFile output;
  status = output.Open(options.output);
  if (!status.IsOK()) return status;
  CsvFormatter formatter(options.missingToken);
  std::unique_ptr<RecordWriter> writer;
  if (outputFormat == Format::kCsv) {
    writer = std::make_unique<CsvRecordWriter>(&output, &formatter, width, headerLine, csvHelpers);
  } else {
    writer = std::make_unique<BinaryRecordWriter>(&output, width);
  }

  if (width == 0) {
    // An empty CSV input: nothing to sort, and no header to write back.
    status = writer->Begin();
    if (!status.IsOK()) return status;
    status = writer->Finish();
    if (!status.IsOK()) return status;
    return output.Commit();
  }

  std::unique_ptr<ToolStorageFactory> storages;
  status = ToolStorageFactory::Create(options.tempDir, &storages);
  if (!status.IsOK()) return status;
  // Binary records into a file that is renamed into place after the sort: the sort writes them
  // there itself. Standard output and devices keep the copy after the sort, so that a failed
  // sort writes nothing to them.
  std::unique_ptr<DirectOutputFactory> direct;
  if (outputFormat == Format::kBinary && std::endian::native == std::endian::little &&
      !output.TempPath().empty()) {
    direct = std::make_unique<DirectOutputFactory>(&output, &storages->Factory());
    settings.storageFactory = direct.get();
  }
  {
    std::optional<std::uint64_t> inputBytes = file.Size();
    std::unique_ptr<ProgressMeter> progress;
    if (ProgressWanted(options)) {
      progress = std::make_unique<ProgressMeter>(
          stderr, input.get(),
          [&file, inputBytes]() -> std::optional<double> {
            if (!inputBytes.has_value() || *inputBytes == 0) return std::nullopt;
            return static_cast<double>(file.BytesConsumed()) / static_cast<double>(*inputBytes);
          },
          &storages->Factory());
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
      status =
          WriteSortedRecords(*outcome.Sorted(), *writer, outcome.Stats().totalRecords, &written);
    }
    if (progress) progress->Stop();
    if (!status.IsOK()) return status;
    status = output.Commit();
    if (!status.IsOK()) return status;
    PrintStats(options, outcome);
  }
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
