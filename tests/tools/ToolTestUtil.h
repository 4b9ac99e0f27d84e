// Helpers of the tool's tests: temporary directories, whole-file reads and writes, running the
// built qzsort binary with its standard streams on files, records and the reference sort
// (std::stable_sort under the library's order) that every sorted output is compared with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "input/Compression.h"
#include "qzfilesort931r/QZFileSort.h"

namespace QZSortToolTest {

//! A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  //! `name` inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  //! The names of the entries, recursively ("sub/file"), sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;  //!< the directory
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

//! The decoded bytes of a whole gzip or zstd stream; `error` gets the decoder's error, or a
//! note that the stream does not end cleanly, and is empty after a clean end.
std::string DecompressWhole(QZSortTool::Compression compression, const std::string& stream,
                            std::string* error);

//! The result of one run of the tool.
struct ToolRun {
  int exitCode = -1;  //!< the exit code, or -1 when a signal ended the process
  int signal = 0;     //!< the signal that ended it, or 0
  std::string out;    //!< standard output
  std::string err;    //!< standard error
};

//! Starts qzsort with `args`, standard input from `stdinPath` (or /dev/null when empty) and
//! standard output and error into the two files. Returns the process id.
pid_t SpawnQzsort(const std::vector<std::string>& args, const std::string& stdinPath,
                  const std::string& outPath, const std::string& errPath);
//! Waits for `pid` and fills the exit fields of `*run`.
void WaitForTool(pid_t pid, ToolRun* run);
//! Runs qzsort with `args`, feeding it `stdinBytes`, and collects its output.
ToolRun RunQzsort(const std::vector<std::string>& args, const std::string& stdinBytes = "");

//! Runs qzsort on `bytes` as a case of the tool's tables does: written to `file` in `files`
//! and named last, or on standard input when `file` is empty; the output goes to
//! files.File("out.csv") and the runs to `temp`. `input` gets the input's name as messages
//! give it.
ToolRun RunOnInput(std::vector<std::string> args, const std::string& file, const std::string& bytes,
                   const TempDir& files, const TempDir& temp, std::string* input);

//! Records of `width` doubles back to back.
struct Records {
  unsigned width = 0;
  std::vector<double> values;
  std::size_t Count() const { return width == 0 ? 0 : values.size() / width; }
  const double* Row(std::size_t i) const { return values.data() + i * width; }
};

//! std::stable_sort of the records by `keys`, comparing key values as the library does
//! (ordered comparisons, +0.0 equal to -0.0, the sign of the direction).
Records ReferenceSort(const Records& records,
                      const std::vector<QZMath_931::QZFileSort::SortKey>& keys);

//! Raw little-endian doubles.
std::string ToBinary(const Records& records);
Records FromBinary(const std::string& bytes, unsigned width);

//! A CSV text written independently of the tool ("%.17g", missing values as `missingCell`),
//! with `header` as its first line unless empty.
std::string ToCsv(const Records& records, const std::string& header,
                  const std::string& missingCell = "");
//! Parses CSV output with std::from_chars; empty cells and `missingCell` are missing. Returns
//! false on any cell that is not a number. The first line goes to `*header` when it is given.
bool FromCsv(const std::string& text, unsigned width, Records* records,
             std::string* header = nullptr, const std::string& missingCell = "");

//! True when both hold the same values bit for bit (NaNs included).
bool SameBits(const Records& a, const Records& b);

}  // namespace QZSortToolTest
