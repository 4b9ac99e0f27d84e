// The tool's record writers and the drain of the sorted output.
#include "output/RecordWriter.h"

#include <bit>
#include <cstring>

#include "input/ByteOrder.h"

namespace QZSortTool {

BinaryRecordWriter::BinaryRecordWriter(OutputFile* output, unsigned width)
    : output_(output), width_(width) {}

bool BinaryRecordWriter::Write(const double* values) {
  std::size_t bytes = std::size_t{8} * width_;
  // The record is built straight in the output's buffer and counts only once Advance runs; a width
  // of 3 claims 24 bytes.
  char* room = output_->Claim(bytes);
  if (room == nullptr) return false;
  if constexpr (std::endian::native != std::endian::little) {
    // The swap works in place and the caller's values are const, so it is done on a copy.
    scratch_.assign(values, values + width_);
    SwapLittleEndian(scratch_.data(), width_);
    values = scratch_.data();
  }
  std::memcpy(room, values, bytes);
  output_->Advance(bytes);
  return true;
}

// Flushes nothing: an error in bytes still buffered shows only at the output's Commit.
ToolStatus BinaryRecordWriter::Finish() {
  return output_->Status();
}

CsvRecordWriter::CsvRecordWriter(OutputFile* output, const CsvFormatter* formatter, unsigned width,
                                 std::string headerLine, unsigned helpers, std::size_t batchRecords)
    : output_(output),
      headerLine_(std::move(headerLine)),
      lines_(output, formatter, width, helpers, helpers + 2, batchRecords) {}

ToolStatus CsvRecordWriter::Begin() {
  if (!headerLine_.empty()) {
    // The results of both writes can be ignored, since the output keeps its first error and Status
    // returns it below.
    output_->Write(headerLine_.data(), headerLine_.size());
    output_->Write("\n", 1);
  }
  return output_->Status();
}

bool CsvRecordWriter::Write(const double* values) {
  return lines_.Write(values);
}

ToolStatus CsvRecordWriter::Finish() {
  return lines_.Finish();
}

ToolStatus WriteSortedRecords(QZCommon_931::MultiPassRecordIter& sorted, RecordWriter& writer,
                              std::uint64_t expectedRecords, std::atomic<std::uint64_t>* written) {
  ToolStatus status = writer.Begin();
  if (!status.IsOK()) return status;
  std::uint64_t count = 0;
  sorted.Rewind();
  bool writing = true;
  while (writing && sorted.IsValid()) {
    QZCommon_931::Record* record = sorted.Next();
    if (record == nullptr) break;
    writing = writer.Write(record->GetAll());
    ++count;
    // Publishes progress every 4096 records; for 10000 records the stores are 4096, 8192 and,
    // after the loop, 10000. Relaxed order is enough because the count guards no other data.
    if ((count & 0xFFF) == 0) written->store(count, std::memory_order_relaxed);
  }
  written->store(count, std::memory_order_relaxed);
  // Finish comes before the checks on the iterator and the count: a failed write ends the loop
  // early, and would otherwise be reported as a read failure or a missing-records error.
  status = writer.Finish();
  if (!status.IsOK()) return status;
  int end = sorted.GetStatus();
  if (end != 1) {
    return ToolStatus::Failure("reading the sorted records failed after " + std::to_string(count) +
                               " records (status " + std::to_string(end) + ")");
  }
  if (count != expectedRecords) {
    return ToolStatus::Failure("the sort handed back " + std::to_string(count) +
                               " records of the " + std::to_string(expectedRecords) + " it read");
  }
  return ToolStatus::OK();
}

}  // namespace QZSortTool
