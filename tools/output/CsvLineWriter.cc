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

//! Input windows of the counting pass: 1 MiB.
constexpr unsigned kWindowShift = 20;
//! A gap between two lines up to which one read takes in both.
constexpr std::uint64_t kGapBytes = 32 << 10;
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
  return static_cast<std::size_t>(std::max<std::uint64_t>(memoryBytes / 4, 1 << 20));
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
      batchLines_(std::max<std::size_t>(batchBytes_ / (sizeof(Line) + sizeof(std::uint32_t)), 1)),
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
  // Input order: a counting pass by window, then a sort of each window's few lines.
  const std::size_t windows = static_cast<std::size_t>(maxOffset_ >> kWindowShift) + 1;
  std::vector<std::uint32_t> starts(windows + 1, 0);
  for (const Line& line : lines_) ++starts[(line.offset >> kWindowShift) + 1];
  for (std::size_t w = 0; w < windows; ++w) starts[w + 1] += starts[w];
  order_.resize(count);
  {
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
      order_[next[lines_[i].offset >> kWindowShift]++] = static_cast<std::uint32_t>(i);
    }
  }
  for (std::size_t w = 0; w < windows; ++w) {
    if (starts[w + 1] - starts[w] > 1) {
      std::sort(
          order_.begin() + starts[w], order_.begin() + starts[w + 1],
          [this](std::uint32_t a, std::uint32_t b) { return lines_[a].offset < lines_[b].offset; });
    }
  }
  if (buffer_.size() < used_) buffer_.resize(std::max(used_, std::min(batchBytes_, used_ * 2)));

  const unsigned readers = static_cast<unsigned>(
      std::min<std::size_t>(threads_, std::max<std::size_t>(count / kLinesPerThread, 1)));
  std::vector<ToolStatus> results(readers);
  if (readers == 1) {
    std::vector<char> scratch;
    results[0] = ReadLines(0, count, &scratch);
  } else {
    std::vector<std::thread> helpers;
    for (unsigned r = 0; r < readers; ++r) {
      helpers.emplace_back([this, r, readers, count, &results] {
        std::vector<char> scratch;
        results[r] = ReadLines(count * r / readers, count * (r + 1) / readers, &scratch);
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

ToolStatus CsvLineWriter::ReadLines(std::size_t begin, std::size_t end,
                                    std::vector<char>* scratch) {
  auto failed = [this](int error) {
    return ToolStatus::Failure(sourceName_ + ": read error: " + std::strerror(error));
  };
  auto place = [this](const Line& line, const char* text) {
    char* into = buffer_.data() + line.place;
    std::memcpy(into, text, line.length);
    if (line.extra != 0) std::memcpy(into + line.length, lineEnd_.data(), line.extra);
  };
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
    // A span from the first line on, over lines that lie close behind each other.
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
    const std::size_t spanBytes = static_cast<std::size_t>(spanEnd - spanBegin);
    if (scratch->size() < spanBytes) scratch->resize(kSpanBytes);
    if (int error = ReadFully(sourceFd_, scratch->data(), spanBytes, spanBegin); error != 0) {
      return failed(error);
    }
    for (std::size_t k = i; k < j; ++k) {
      const Line& line = lines_[order_[k]];
      place(line, scratch->data() + (line.offset - spanBegin));
    }
    i = j;
  }
  return ToolStatus::OK();
}

}  // namespace QZSortTool
