// Helpers of the tool's tests.
#include "ToolTestUtil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "input/Decompressor.h"
#include "qzfilesort931r/QZCommon.h"

// Runs the sort tool as a child process and checks its results against a simple in-memory model. A
// run puts its input in files, starts the child with its standard streams redirected, waits for
// it, then reads back output, errors and exit state. Records pass through conversions to and from
// raw doubles or CSV, so tool output can be compared with a reference sort. Temporary directories
// are removed when their owner goes out of scope, so results must be read before then.
extern char** environ;

namespace QZSortToolTest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qzsort-test-XXXXXX";
  // mkdtemp overwrites the trailing X characters in place, so it needs a writable, null-terminated
  // buffer, and the final name is read back from it.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Paths are relative to the directory and include subdirectories as well as files. They are sorted
// because directory iteration has no specified order.
std::vector<std::string> TempDir::List() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(path_)) {
    names.push_back(fs::relative(entry.path(), path_).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool FileExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Returns without waiting, so a caller can act on the running child; the pid must later be passed
// to WaitForTool to reap it.
pid_t SpawnQzsort(const std::vector<std::string>& args, const std::string& stdinPath,
                  const std::string& outPath, const std::string& errPath) {
  std::vector<std::string> argvStrings = {QZSORT_PATH};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argvStrings, which must be complete before this loop and must
  // outlive the spawn call.
  for (std::string& arg : argvStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty path gives the child immediate end of input rather than the test's own standard
  // input.
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  // posix_spawn returns its error number directly. argv[0] is used as a path, with no PATH search,
  // and the child inherits the test's environment.
  int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + argvStrings[0]);
  return pid;
}

void WaitForTool(pid_t pid, ToolRun* run) {
  int status = 0;
  // A signal delivered to the test can interrupt the wait, which is then repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run->exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run->signal = WTERMSIG(status);
  }
}

// Streams go through files rather than pipes, so a child that writes a lot cannot block on a full
// pipe while the test is waiting for it.
ToolRun RunQzsort(const std::vector<std::string>& args, const std::string& stdinBytes) {
  TempDir streams;
  WriteFile(streams.File("in"), stdinBytes);
  ToolRun run;
  pid_t pid = SpawnQzsort(args, streams.File("in"), streams.File("out"), streams.File("err"));
  WaitForTool(pid, &run);
  run.out = ReadFile(streams.File("out"));
  run.err = ReadFile(streams.File("err"));
  return run;
}

// Sorts row indices, then copies whole rows. Stability keeps rows with equal keys in input order.
Records ReferenceSort(const Records& records,
                      const std::vector<QZMath_931::QZFileSort::SortKey>& keys) {
  std::vector<std::size_t> order(records.Count());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    for (const auto& key : keys) {
      double x = records.Row(a)[key.column];
      double y = records.Row(b)[key.column];
      int r = x < y ? -1 : x > y ? 1 : 0;
      // A negative direction reverses the order and zero disables the key. With direction -1,
      // values 1 and 2 give r = -1, flipped to 1, so the row holding 2 comes first.
      if (key.direction < 0) r = -r;
      if (key.direction == 0) r = 0;
      if (r != 0) return r < 0;
    }
    return false;
  });
  Records sorted;
  sorted.width = records.width;
  for (std::size_t i : order) {
    sorted.values.insert(sorted.values.end(), records.Row(i), records.Row(i) + records.width);
  }
  return sorted;
}

std::string ToBinary(const Records& records) {
  std::string bytes(records.values.size() * sizeof(double), '\0');
  if (!bytes.empty()) std::memcpy(bytes.data(), records.values.data(), bytes.size());
  return bytes;
}

Records FromBinary(const std::string& bytes, unsigned width) {
  Records records;
  records.width = width;
  records.values.resize(bytes.size() / sizeof(double));
  if (!bytes.empty()) std::memcpy(records.values.data(), bytes.data(), bytes.size());
  return records;
}

// An empty header writes no header line.
std::string ToCsv(const Records& records, const std::string& header,
                  const std::string& missingCell) {
  std::string text;
  if (!header.empty()) text += header + "\n";
  char cell[64];
  for (std::size_t i = 0; i < records.Count(); ++i) {
    for (unsigned c = 0; c < records.width; ++c) {
      if (c != 0) text += ',';
      double value = records.Row(i)[c];
      if (QZCommon_931::QZMV::IsMissing(value)) {
        text += missingCell;
      } else {
        // Seventeen significant digits are enough for any finite double to parse back to the same
        // value.
        std::snprintf(cell, sizeof(cell), "%.17g", value);
        text += cell;
      }
    }
    text += '\n';
  }
  return text;
}

// A null header means the first line is parsed as data. On false, records keeps the cells read
// before the bad one.
bool FromCsv(const std::string& text, unsigned width, Records* records, std::string* header,
             const std::string& missingCell) {
  records->width = width;
  records->values.clear();
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (first && header != nullptr) {
      *header = line;
      first = false;
      continue;
    }
    first = false;
    std::size_t start = 0;
    for (unsigned c = 0; c < width; ++c) {
      std::size_t comma = line.find(',', start);
      // A comma must follow every cell but the last. With width 3, "1,,2" passes and its empty
      // middle cell becomes missing, while "1,2" fails at the second cell and "1,2,3,4" at the
      // third.
      if ((comma == std::string::npos) != (c + 1 == width)) return false;
      std::string cell =
          line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      double value = 0;
      if (cell.empty() || cell == missingCell) {
        value = QZCommon_931::QZMV::Missing();
      } else {
        auto [ptr, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
        // The whole cell must be consumed, so "12x" is rejected.
        if (ec != std::errc() || ptr != cell.data() + cell.size()) return false;
      }
      records->values.push_back(value);
      start = comma + 1;
    }
  }
  return true;
}

// Compares representations, not numeric values: 0.0 and -0.0 differ, while NaNs with identical
// bits match.
bool SameBits(const Records& a, const Records& b) {
  return a.width == b.width && a.values.size() == b.values.size() &&
         (a.values.empty() ||
          std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(double)) == 0);
}

// An empty file name sends the bytes through standard input; otherwise they are written under
// files and the path is appended to the arguments. The output also goes to files, leaving temp to
// the tool's own temporary files.
ToolRun RunOnInput(std::vector<std::string> args, const std::string& file, const std::string& bytes,
                   const TempDir& files, const TempDir& temp, std::string* input) {
  *input = file.empty() ? "standard input" : files.File(file);
  if (!file.empty()) {
    WriteFile(*input, bytes);
    args.push_back(*input);
  }
  args.insert(args.end(), {"-o", files.File("out.csv"), "--temp-dir", temp.Path()});
  return RunQzsort(args, file.empty() ? bytes : "");
}

std::string DecompressWhole(QZSortTool::Compression compression, const std::string& stream,
                            std::string* error) {
  std::size_t at = 0;
  QZSortTool::Decompressor decompressor(compression, [&](char* into, std::size_t n) {
    // Hands out at most what is left, then 0 at the end: a 100-byte stream read 64 at a time gives
    // 64, 36, 0.
    const std::size_t k = std::min(n, stream.size() - at);
    std::memcpy(into, stream.data() + at, k);
    at += k;
    return k;
  });
  std::string out;
  std::vector<char> buffer(1 << 16);
  for (std::size_t got; (got = decompressor.Read(buffer.data(), buffer.size())) > 0;) {
    out.append(buffer.data(), got);
  }
  *error = decompressor.Error();
  // An error from the decompressor takes precedence; this catches input that ran out early without
  // one. The bytes decoded so far are returned either way.
  if (error->empty() && !decompressor.AtEnd()) *error = "the stream does not end cleanly";
  return out;
}

}  // namespace QZSortToolTest
