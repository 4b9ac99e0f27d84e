// The tool's progress line.
#include "command/ProgressMeter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/MemorySize.h"

namespace QZSortTool {

namespace {

// Redraws one terminal line from a background thread, with text that follows the phase: reading,
// sorting or merging, then writing. Run asks Line for the text and prints it; Line looks first at
// the written_ pointer, then at whether the input is exhausted. The merge estimate lives in plain
// fields that the drawing thread alone uses, while the caller switches to writing through atomics
// and ends the loop through stop_ and wake_.
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
constexpr int kBarWidth = 30;

std::string Percent(double fraction) {
  char text[16];
  std::snprintf(text, sizeof(text), "%3d%%", static_cast<int>(fraction * 100.0));
  return text;
}

}  // namespace

ProgressMeter::ProgressMeter(std::FILE* out, const InputRecordIter* input,
                             ReadFraction readFraction,
                             const QZCommon_931::QZFileStorageFactory* storages)
    : out_(out), input_(input), readFraction_(std::move(readFraction)), storages_(storages) {}

ProgressMeter::~ProgressMeter() {
  Stop();
}

void ProgressMeter::Start() {
  thread_ = std::thread(&ProgressMeter::Run, this);
}

void ProgressMeter::StartWriting(std::uint64_t total, const std::atomic<std::uint64_t>* written) {
  // The total goes in before the pointer, because Line tests the pointer first; the other way
  // round it could see a total of 0 and draw a full bar.
  writeTotal_.store(total);
  written_.store(written);
}

void ProgressMeter::Stop() {
  // Not joinable before Start or after an earlier Stop, so the destructor may follow an explicit
  // Stop.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined before the line is cleared, or the thread could draw it again afterwards.
  thread_.join();
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
}

std::string ProgressMeter::Bar(double fraction, int width) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Rounds down: 0.55 of 30 gives 16 '#' and 14 '-'. The clamp keeps both counts from going
  // negative.
  int filled = static_cast<int>(fraction * width);
  return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

std::string ProgressMeter::Line() {
  if (const std::atomic<std::uint64_t>* written = written_.load()) {
    std::uint64_t done = written->load(std::memory_order_relaxed);
    std::uint64_t total = writeTotal_.load();
    double fraction = total == 0 ? 1.0 : static_cast<double>(done) / total;
    return "qzsort: writing " + Bar(fraction, kBarWidth) + " " + Percent(fraction) + "  " +
           std::to_string(done) + " records";
  }
  std::uint64_t records = input_->RecordsRead();
  if (!input_->Exhausted()) {
    std::optional<double> fraction = readFraction_();
    if (!fraction.has_value()) {
      return "qzsort: reading " + std::to_string(records) + " records";
    }
    return "qzsort: reading " + Bar(*fraction, kBarWidth) + " " + Percent(*fraction) + "  " +
           std::to_string(records) + " records";
  }
  QZCommon_931::QZStorageCounts counts = storages_->Counts();
  if (!mergeEstimated_) {
    mergeReadBase_ = counts.bytesRead;
    mergeEstimated_ = true;
  }
  // The estimate is redone at each draw until a read moves the count, then stays fixed: 9 storages
  // mean 8 runs, so 3 passes over the bytes written.
  if (counts.bytesRead == mergeReadBase_) {
    // Until the merge reads its first bytes, the last chunks may still be writing runs. One
    // storage is the output; the others hold a run each (or nothing, for a chunk that found
    // the input at its end).
    std::uint64_t runs = counts.created > 1 ? counts.created - 1 : 0;
    double passes = runs > 1 ? std::ceil(std::log2(static_cast<double>(runs))) : 0.0;
    mergeReadTotal_ = static_cast<std::uint64_t>(passes * counts.bytesWritten);
  }
  if (mergeReadTotal_ == 0) {
    return "qzsort: sorting " + std::to_string(records) + " records";
  }
  std::uint64_t read = counts.bytesRead - mergeReadBase_;
  double fraction = std::min(0.99, static_cast<double>(read) / mergeReadTotal_);
  return "qzsort: merging " + Bar(fraction, kBarWidth) + " " + Percent(fraction) + "  " +
         FormatByteCount(read) + " of runs read";
}

void ProgressMeter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // Unlocked while drawing, so that Stop need not wait for terminal output to set stop_.
    lock.unlock();
    std::string line = Line();
    std::fprintf(out_, "\r%s\033[K", line.c_str());
    std::fflush(out_);
    lock.lock();
    wake_.wait_for(lock, kRedrawInterval, [this] { return stop_; });
  }
}

}  // namespace QZSortTool
