// Copying the sorted CSV lines out of the input.
#include "output/CsvLineWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

namespace QZSortTool {

namespace {

//! Lines a window of the counting pass holds on average: windows are powers of two in bytes.
constexpr std::size_t kLinesPerWindow = 16;
//! Bytes per line of a window's span up to which one read takes the whole window unsorted.
constexpr std::uint64_t kDenseBytesPerLine = 16 << 10;
//! A gap between two lines up to which one read takes in both.
constexpr std::uint64_t kGapBytes = 16 << 10;
//! The longest span one read takes; the scratch buffer of a reader.
constexpr std::size_t kSpanBytes = std::size_t{4} << 20;
//! Lines a reader thread takes at least, so that small batches stay on one thread.
constexpr std::size_t kLinesPerThread = 64 << 10;

//! Reads source[offset, offset + bytes) into `into`: 0, or the errno of the failure (EIO for
//! an early end: the source is shorter than it was when its lines were taken).
int ReadFully(int fd, char* into, std::size_t bytes, std::uint64_t offset) {
  while (bytes > 0) {
    ssize_t got = pread(fd, into, bytes, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got < 0 ? errno : EIO;
    into += got;
    bytes -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return 0;
}

}  // namespace

std::size_t CsvLineWriter::BatchBytes(std::uint64_t memoryBytes) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(memoryBytes / 2, 1 << 20));
}

CsvLineWriter::CsvLineWriter(OutputFile* output, int sourceFd, std::string sourceName,
                             std::string prefix, std::string lineEnd,
                             std::optional<std::uint64_t> unterminatedOffset, unsigned width,
                             std::uint64_t memoryBytes, unsigned threads)
    : output_(output),
      sourceFd_(sourceFd),
      sourceName_(std::move(sourceName)),
      prefix_(std::move(prefix)),
      lineEnd_(std::move(lineEnd)),
      unterminatedOffset_(unterminatedOffset),
      width_(width),
      batchBytes_(BatchBytes(memoryBytes)),
      batchLines_(
          std::max<std::size_t>(batchBytes_ / 2 / (sizeof(Line) + sizeof(std::uint32_t)), 1)),
      threads_(std::max(threads, 1u)) {}

ToolStatus CsvLineWriter::Begin() {
  if (!prefix_.empty()) output_->Write(prefix_.data(), prefix_.size());
  return output_->Status();
}

bool CsvLineWriter::Write(const double* values) {
  if (!status_.IsOK()) return false;
  const std::uint64_t offset = static_cast<std::uint64_t>(values[width_ - 2]);
  const std::uint32_t length = static_cast<std::uint32_t>(values[width_ - 1]);
  const std::uint32_t extra = unterminatedOffset_.has_value() && *unterminatedOffset_ == offset
                                  ? static_cast<std::uint32_t>(lineEnd_.size())
                                  : 0;
  if (!lines_.empty() && (used_ + length + extra > batchBytes_ || lines_.size() == batchLines_)) {
    if (!Flush()) return false;
  }
  // Room for a whole batch at once: growing by doubling would hold the old and the new
  // array together, over the batch's share of the budget. Pages not yet used cost nothing.
  if (lines_.capacity() == 0) lines_.reserve(batchLines_);
  lines_.push_back({offset, used_, length, extra});
  used_ += length + extra;
  maxOffset_ = std::max(maxOffset_, offset);
  return true;
}

ToolStatus CsvLineWriter::Finish() {
  if (!lines_.empty()) Flush();
  lines_ = {};
  order_ = {};
  buffer_ = {};
  if (!status_.IsOK()) return status_;
  return output_->Status();
}

bool CsvLineWriter::Flush() {
  const std::size_t count = lines_.size();
  // Input order, window by window: a counting pass over windows of a power of two bytes,
  // about kLinesPerWindow lines each.
  unsigned shift = 6;
  while (shift < 40 && (maxOffset_ >> shift) > count / kLinesPerWindow) ++shift;
  const std::size_t windows = static_cast<std::size_t>(maxOffset_ >> shift) + 1;
  starts_.assign(windows + 1, 0);
  for (const Line& line : lines_) ++starts_[(line.offset >> shift) + 1];
  for (std::size_t w = 0; w < windows; ++w) starts_[w + 1] += starts_[w];
  order_.resize(count);
  {
    std::vector<std::uint32_t> next(starts_.begin(), starts_.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
      order_[next[lines_[i].offset >> shift]++] = static_cast<std::uint32_t>(i);
    }
  }
  if (buffer_.size() < used_) buffer_.resize(std::max(used_, std::min(batchBytes_, used_ * 2)));

  // The readers take runs of windows with about the same number of lines.
  const unsigned readers = static_cast<unsigned>(
      std::min<std::size_t>(threads_, std::max<std::size_t>(count / kLinesPerThread, 1)));
  std::vector<std::size_t> bounds = {0};
  for (unsigned r = 1; r < readers; ++r) {
    const std::uint32_t target = static_cast<std::uint32_t>(count * r / readers);
    bounds.push_back(static_cast<std::size_t>(
        std::lower_bound(starts_.begin() + bounds.back(), starts_.end() - 1, target) -
        starts_.begin()));
  }
  bounds.push_back(windows);
  std::vector<ToolStatus> results(readers);
  if (readers == 1) {
    std::vector<char> scratch;
    results[0] = ReadLines(0, windows, &scratch);
  } else {
    std::vector<std::thread> helpers;
    for (unsigned r = 0; r < readers; ++r) {
      helpers.emplace_back([this, r, &bounds, &results] {
        std::vector<char> scratch;
        results[r] = ReadLines(bounds[r], bounds[r + 1], &scratch);
      });
    }
    for (std::thread& helper : helpers) helper.join();
  }
  for (const ToolStatus& result : results) {
    if (!result.IsOK() && status_.IsOK()) status_ = result;
  }
  if (status_.IsOK() && !output_->Write(buffer_.data(), used_)) status_ = output_->Status();
  lines_.clear();
  used_ = 0;
  maxOffset_ = 0;
  return status_.IsOK();
}

void CsvLineWriter::Place(const Line& line, const char* text) {
  char* into = buffer_.data() + line.place;
  std::memcpy(into, text, line.length);
  if (line.extra != 0) std::memcpy(into + line.length, lineEnd_.data(), line.extra);
}

ToolStatus CsvLineWriter::ReadLines(std::size_t firstWindow, std::size_t endWindow,
                                    std::vector<char>* scratch) {
  auto failed = [this](int error) {
    return ToolStatus::Failure(sourceName_ + ": read error: " + std::strerror(error));
  };
  if (scratch->size() < kSpanBytes) scratch->resize(kSpanBytes);
  for (std::size_t w = firstWindow; w < endWindow; ++w) {
    const std::size_t begin = starts_[w];
    const std::size_t end = starts_[w + 1];
    if (begin == end) continue;
    std::uint64_t low = lines_[order_[begin]].offset;
    std::uint64_t high = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const Line& line = lines_[order_[i]];
      low = std::min(low, line.offset);
      high = std::max(high, line.offset + line.length);
    }
    if (high - low <= kSpanBytes && high - low <= (end - begin) * kDenseBytesPerLine) {
      // Dense: one read takes the window's lines in whatever order they came.
      if (int error = ReadFully(sourceFd_, scratch->data(), high - low, low); error != 0) {
        return failed(error);
      }
      for (std::size_t i = begin; i < end; ++i) {
        const Line& line = lines_[order_[i]];
        Place(line, scratch->data() + (line.offset - low));
      }
      continue;
    }
    // Sparse: in input order, in spans over lines that lie close behind each other.
    std::sort(
        order_.begin() + begin, order_.begin() + end,
        [this](std::uint32_t a, std::uint32_t b) { return lines_[a].offset < lines_[b].offset; });
    std::size_t i = begin;
    while (i < end) {
      const Line& first = lines_[order_[i]];
      if (first.length >= kSpanBytes) {
        char* into = buffer_.data() + first.place;
        if (int error = ReadFully(sourceFd_, into, first.length, first.offset); error != 0) {
          return failed(error);
        }
        if (first.extra != 0) std::memcpy(into + first.length, lineEnd_.data(), first.extra);
        ++i;
        continue;
      }
      const std::uint64_t spanBegin = first.offset;
      std::uint64_t spanEnd = first.offset + first.length;
      std::size_t j = i + 1;
      while (j < end) {
        const Line& line = lines_[order_[j]];
        const std::uint64_t lineEnd = line.offset + line.length;
        if (line.offset > spanEnd + kGapBytes || lineEnd - spanBegin > kSpanBytes) break;
        spanEnd = std::max(spanEnd, lineEnd);
        ++j;
      }
      if (int error = ReadFully(sourceFd_, scratch->data(), spanEnd - spanBegin, spanBegin);
          error != 0) {
        return failed(error);
      }
      for (std::size_t k = i; k < j; ++k) {
        const Line& line = lines_[order_[k]];
        Place(line, scratch->data() + (line.offset - spanBegin));
      }
      i = j;
    }
  }
  return ToolStatus::OK();
}

}  // namespace QZSortTool
