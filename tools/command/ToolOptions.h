// ToolOptions: the command line of qzsort, parsed with CLI11 into one plain struct. Syntax and
// value checks happen here (a usage error, exit code 2); what depends on the input, such as
// whether a key column exists, is checked once the input is open.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/ToolStatus.h"
#include "command/KeySpec.h"
#include "csv/CsvDialect.h"

namespace QZSortTool {

//! The library's smallest memory target, 512 MiB; the default of --memory.
inline constexpr std::uint64_t kMinimumMemoryBytes = std::uint64_t{1} << 29;
//! Records the demo generates unless --demo=N says otherwise.
inline constexpr std::uint64_t kDefaultDemoRecords = 3000000;
//! Threads the demo sorts with unless --threads says otherwise: enough to make runs.
inline constexpr int kDemoThreads = 8;

//! A record format.
enum class Format { kUnset, kBinary, kCsv };

//! What --stats prints.
enum class StatsMode { kNone, kText, kJson };

//! Whether the progress line is drawn.
enum class ProgressMode { kAuto, kOn, kOff };

struct ToolOptions {
  std::string input = "-";                          //!< the input file; "-" is standard input
  std::string output = "-";                         //!< -o; "-" is standard output
  Format format = Format::kUnset;                   //!< --format
  Format outputFormat = Format::kUnset;             //!< --output-format
  unsigned width = 0;                               //!< --width; 0 when not given
  std::vector<KeySpec> keys;                        //!< -k, in order
  HeaderMode header = HeaderMode::kDetect;          //!< --header, --no-header
  std::string missingToken;                         //!< --missing; empty for none
  char delimiter = 0;                               //!< -d; 0 to detect it
  std::uint64_t memoryBytes = kMinimumMemoryBytes;  //!< --memory, raised to the minimum
  std::string memoryText;                           //!< --memory as given; empty when not given
  int threads = 0;                                  //!< --threads; 0 for the default rule
  unsigned fanIn = 0;                               //!< --fan-in; 0 for the default rule
  std::string tempDir;                              //!< --temp-dir; empty for $TMPDIR
  StatsMode stats = StatsMode::kNone;               //!< --stats
  ProgressMode progress = ProgressMode::kAuto;      //!< --progress, --no-progress
  std::uint64_t demoRecords = 0;                    //!< --demo; 0 when not asked for
};

//! Parses the command line into `*options`. Help and version requests are printed to `out`
//! and give the exit code kExitSuccess in `*exitNow`; errors come back as a usage status. When
//! neither happens `*exitNow` is left unset and the tool goes on.
ToolStatus ParseToolOptions(int argc, const char* const* argv, ToolOptions* options,
                            std::ostream& out, std::optional<int>* exitNow);

//! The name of a format for messages: "binary" or "CSV".
const char* FormatName(Format format);

}  // namespace QZSortTool
