// The extension module qzsort._qzsort: the thin layer between Python and the library. The
// package qzsort (qzsort/__init__.py) checks and normalises the arguments, makes the output
// array and raises the exceptions; this module runs the sorts with the GIL released and turns
// their results into Python values. What the package shares with the qzsort command comes from
// the command's own code: the reading of memory sizes, the default thread rule, the smallest
// budget and the statistics' JSON.
//
// Waiting: an array sort runs on a thread of its own (with every signal blocked, so that
// signals reach the interpreter's threads) while the calling thread waits in short slices,
// taking the GIL between them to run the interpreter's signal handlers. When a handler raises
// (Ctrl-C), the sort is cancelled, waited for, its temporary files are removed, and the exception
// goes on.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ArraySort.h"
#include "ToolProcess.h"
#include "base/LargeBufferMapping.h"
#include "base/MemorySize.h"
#include "command/FanInChoice.h"
#include "command/StatsReport.h"
#include "command/ThreadChoice.h"
#include "command/ToolOptions.h"
#include "qzfilesort931r/QZCommon.h"

namespace py = pybind11;

namespace QZPython {

namespace {

//! How long the caller waits between two looks at the interpreter's signals.
constexpr std::chrono::milliseconds kWaitSlice{20};

//! Runs `work` on a new thread that blocks every signal (as do the threads it starts), and
//! waits for it with the GIL released, running the interpreter's signal handlers between
//! slices. When a handler raises, `cancel` is called once and the wait goes on to the end of
//! `work`; then the handler's exception is thrown. REQUIRES: the GIL is held.
template <typename Work, typename Cancel>
void RunInterruptibly(Work work, Cancel cancel) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;           // guarded by mutex
  std::exception_ptr failure;  // written by the worker before done
  bool interrupted = false;
  {
    py::gil_scoped_release release;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread worker;
    try {
      worker = std::thread([&] {
        try {
          work();
        } catch (...) {
          failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_all();
      });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (finished.wait_for(lock, kWaitSlice, [&] { return done; })) break;
      }
      if (interrupted) continue;
      py::gil_scoped_acquire acquire;
      if (PyErr_CheckSignals() != 0) {
        // The exception stays set in this thread's state until it is thrown below.
        interrupted = true;
        cancel();
      }
    }
    worker.join();
  }
  // A signal of the last slice counts too (Ctrl-C may also have ended the work).
  if (interrupted || PyErr_CheckSignals() != 0) throw py::error_already_set();
  if (failure) std::rethrow_exception(failure);
}

//! Where a 2-D float64 array lies in memory. Raises TypeError or ValueError naming `name`.
template <typename View>
View ViewOf(const py::array& array, const char* name, bool writable) {
  if (!array.dtype().is(py::dtype::of<double>())) {
    throw py::type_error(std::string(name) + ": expected a float64 array");
  }
  if (array.ndim() != 2) throw py::value_error(std::string(name) + ": expected a 2-D array");
  if (writable && !array.writeable()) {
    throw py::value_error(std::string(name) + ": the array is read-only");
  }
  View view;
  view.base = static_cast<decltype(view.base)>(const_cast<void*>(array.data()));
  view.rows = static_cast<std::uint64_t>(array.shape(0));
  view.columns = static_cast<std::uint32_t>(array.shape(1));
  view.rowStride = array.strides(0);
  view.columnStride = array.strides(1);
  return view;
}

const char* OutcomeName(ArraySortResult::Outcome outcome) {
  switch (outcome) {
    case ArraySortResult::Outcome::kSorted:
      return "sorted";
    case ArraySortResult::Outcome::kNoTempDirectory:
      return "no_temp_dir";
    case ArraySortResult::Outcome::kNanKey:
      return "nan_key";
    case ArraySortResult::Outcome::kCancelled:
      return "cancelled";
    case ArraySortResult::Outcome::kFailed:
      break;
  }
  return "failed";
}

py::dict SortArray(const py::array& a, const py::array& out,
                   const std::vector<std::uint32_t>& columns, const std::vector<bool>& ascending,
                   std::uint64_t memory, int threads, const std::string& tempDir,
                   std::optional<unsigned> fanIn, bool nanMissing) {
  ArraySortJob job;
  job.input = ViewOf<ArrayView>(a, "a", false);
  job.output = ViewOf<OutputView>(out, "out", true);
  if (job.output.rows != job.input.rows || job.output.columns != job.input.columns) {
    throw py::value_error("out: expected the shape of a");
  }
  if (columns.size() != ascending.size()) {
    throw py::value_error("ascending: expected one entry per key");
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] >= job.input.columns) throw py::value_error("by: column out of range");
    job.keys.push_back({columns[i], ascending[i] ? 1 : -1});
  }
  job.nanKeys = nanMissing ? NanKeys::kMissing : NanKeys::kRefuse;
  job.memoryBytes = memory;
  job.threads = threads;
  job.tempDirectory = tempDir;
  // No fan-in: the tool's default rule, from the budget.
  job.fanIn = fanIn.has_value() ? *fanIn : QZSortTool::ChooseMergeFanIn(memory);

  // The sort's chunk buffers in mappings of their own, as in the qzsort executable: without it
  // the workers' freed buffers fragment in glibc's arenas and the peak goes past the budget.
  QZSortTool::KeepLargeBuffersMapped();
  std::atomic<bool> cancel{false};
  ArraySortResult result;
  RunInterruptibly([&] { RunArraySort(job, cancel, &result); }, [&] { cancel = true; });

  py::dict outcome;
  outcome["outcome"] = OutcomeName(result.outcome);
  outcome["status"] = result.status;
  outcome["errno"] = result.errorNumber;
  outcome["message"] = result.message;
  outcome["nan_row"] = result.nanRow;
  outcome["nan_column"] = result.nanColumn;
  // The statistics as the tool prints them with --stats=json; the package parses the JSON.
  outcome["stats"] = QZSortTool::FormatStatsJson(result.stats, job.fanIn);
  return outcome;
}

//! The bytes of a size such as "512M", read as the tool reads --memory; None when the tool
//! would refuse it.
std::optional<std::uint64_t> ParseMemory(const std::string& text) {
  std::uint64_t bytes = 0;
  if (!QZSortTool::ParseMemorySize(text, &bytes)) return std::nullopt;
  return bytes;
}

//! The tool's default thread number for `rows` records of `width` values within `memory`
//! bytes, on the cores this process may use.
int ChooseThreads(std::uint64_t rows, unsigned width, std::uint64_t memory) {
  return QZSortTool::ChooseThreadCount(rows, width, memory, QZSortTool::AvailableCores());
}

py::tuple RunTool(const std::vector<std::string>& arguments) {
  ToolProcess tool;
  if (!tool.Start(arguments)) {
    errno = tool.ErrorNumber();
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  // The child runs on its own: this thread waits for it in slices with the GIL released and
  // runs the interpreter's signal handlers between them.
  bool interrupted = false;
  for (;;) {
    bool ended;
    {
      py::gil_scoped_release release;
      ended = tool.Poll(static_cast<int>(kWaitSlice.count()));
    }
    if (ended) break;
    if (!interrupted && PyErr_CheckSignals() != 0) {
      // The exception stays set in this thread's state until it is thrown below.
      interrupted = true;
      tool.Interrupt();
    }
  }
  // A signal of the last slice counts too: Ctrl-C at a terminal ends the child as well.
  if (interrupted || PyErr_CheckSignals() != 0) throw py::error_already_set();
  return py::make_tuple(tool.ExitCode(), tool.Signal(), py::bytes(tool.Errors()));
}

}  // namespace

}  // namespace QZPython

PYBIND11_MODULE(_qzsort, m) {
  m.doc() = "The extension module of qzsort; use the package qzsort.";
  m.attr("MISSING") = QZCommon_931::QZMV::Missing();
  m.attr("MEMORY_MINIMUM") = QZSortTool::kMinimumMemoryBytes;
  m.def("sort_array", &QZPython::SortArray, py::arg("a"), py::arg("out"), py::arg("columns"),
        py::arg("ascending"), py::arg("memory"), py::arg("threads"), py::arg("temp_dir"),
        py::arg("fan_in"), py::arg("nan_missing"),
        "Sorts the rows of `a` into `out` (float64, 2-D, same shape) with the GIL released; "
        "returns a dict of the outcome and the library's statistics (as the JSON text of "
        "qzsort --stats=json). Checked arguments only: use qzsort.sort.");
  m.def("_parse_memory", &QZPython::ParseMemory, py::arg("text"),
        "The bytes of a memory size such as '512M' as the qzsort command reads --memory, or "
        "None when it is no size.");
  m.def("_choose_threads", &QZPython::ChooseThreads, py::arg("rows"), py::arg("width"),
        py::arg("memory"),
        "The qzsort command's default thread number for `rows` records of `width` values "
        "within `memory` bytes on the cores of this process.");
  m.def("run_tool", &QZPython::RunTool, py::arg("arguments"),
        "Runs the qzsort command with `arguments` (argv[0] first) in a child process; returns "
        "(exit code or -1, ending signal or 0, standard error as bytes). Use qzsort.sort_file.");
}
