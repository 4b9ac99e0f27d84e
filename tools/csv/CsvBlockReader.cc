// Reading CSV input ahead in blocks parsed on helper threads.
#include "csv/CsvBlockReader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace QZSortTool {

// Runs a ring of reusable slots that helper threads fill with text and parse while one consumer
// takes the batches by block number. A helper claims a slot, reads into it and leaves the cut-off
// tail in carry_, all under readMutex_, then parses with no lock held, so parsing overlaps while
// reading stays in order. Under mutex_ a slot goes from kFree to kFilling to kReady, and Release
// makes it kFree again. The consumer alternates Next and Release until it has seen the batch
// marked last.
CsvBlockReader::CsvBlockReader(InputFile* file, const CsvParser* parser, CsvLayout layout,
                               std::uint64_t offset, unsigned threads, unsigned blocks,
                               std::size_t blockBytes)
    : file_(file),
      parser_(parser),
      layout_(std::move(layout)),
      width_(layout_.Width()),
      blockBytes_(std::max<std::size_t>(blockBytes, 1)),
      nextOffset_(offset) {
  slots_.resize(std::max(blocks, 2u));
  for (auto& slot : slots_) {
    slot = std::make_unique<Slot>();
    slot->text.resize(blockBytes_);
  }
  threads = std::max(threads, 1u);
  helpers_.reserve(threads);
  // Helpers run from here on, so the slots must be complete; helpers_ is also the last member, so
  // the mutexes and counters exist already.
  for (unsigned i = 0; i < threads; ++i) helpers_.emplace_back([this] { Work(); });
}

CsvBlockReader::~CsvBlockReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_, or a helper that has just tested the wait condition could miss the wakeup
    // and block the join.
    stop_ = true;
  }
  freed_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

const CsvBatch& CsvBlockReader::Next() {
  std::unique_lock<std::mutex> lock(mutex_);
  Slot& slot = *slots_[nextSeq_ % slots_.size()];
  // Blocks may become ready out of order, so this waits for its own slot: with 4 slots, block 5 is
  // in slot 1.
  ready_.wait(lock, [&slot] { return slot.state == SlotState::kReady; });
  return slot.batch;
}

void CsvBlockReader::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[nextSeq_ % slots_.size()]->state = SlotState::kFree;
    ++nextSeq_;
  }
  freed_.notify_all();
}

void CsvBlockReader::Work() {
  for (;;) {
    std::unique_lock<std::mutex> reading(readMutex_);
    if (readDone_) return;
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      Slot& next = *slots_[readSeq_ % slots_.size()];
      // Waiting with readMutex_ held keeps other helpers from claiming a later block first.
      freed_.wait(lock, [this, &next] { return stop_ || next.state == SlotState::kFree; });
      if (stop_) return;
      next.state = SlotState::kFilling;
      ++readSeq_;
      slot = &next;
    }
    ReadBlock(*slot);
    // From here carry_, nextOffset_ and readDone_ belong to the next reader.
    reading.unlock();
    Parse(*slot);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot->state = SlotState::kReady;
    }
    ready_.notify_all();
  }
}

void CsvBlockReader::ReadBlock(Slot& slot) {
  std::vector<char>& text = slot.text;
  std::size_t used = carry_.size();
  // The carried tail can exceed this slot when another slot grew: 1.5 MiB over 1 MiB of text makes
  // 3 MiB.
  if (used >= text.size()) text.resize(std::max(text.size(), used) * 2);
  if (used != 0) std::memcpy(text.data(), carry_.data(), used);
  carry_.clear();
  slot.offset = nextOffset_;
  slot.overlong = false;
  CsvBatch& batch = slot.batch;
  batch.records = 0;
  batch.notes.clear();
  batch.blankLines = 0;
  batch.badLine = false;
  batch.what.clear();
  batch.badBreaks = 0;
  batch.unterminated = false;
  batch.unterminatedCr = false;
  batch.last = false;
  batch.readError = ToolStatus::OK();
  for (;;) {
    std::size_t want = text.size() - used;
    std::size_t got = file_->Read(text.data() + used, want);
    used += got;
    if (got < want) {
      readDone_ = true;
      batch.last = true;
      if (!file_->Status().IsOK()) {
        batch.readError = file_->Status();
        std::size_t cut = parser_->LastRecordEnd(text.data(), used);
        // With no complete record before the error, the block becomes empty.
        used = cut == std::string::npos ? 0 : cut;
      }
      slot.bytes = used;
      nextOffset_ += used;
      return;
    }
    std::size_t cut = parser_->LastRecordEnd(text.data(), used);
    if (cut != std::string::npos) {
      // Only the cut advances nextOffset_: a 1000-byte block at 5000 cut at 940 carries 60 bytes,
      // and the next block starts at 5940.
      carry_.assign(text.data() + cut, text.data() + used);
      slot.bytes = cut;
      nextOffset_ += cut;
      return;
    }
    if (text.size() >= kMaxRecordBytes) {
      // No record end in the whole block: the record is refused, and reading ends here.
      readDone_ = true;
      batch.last = true;
      slot.overlong = true;
      slot.bytes = 0;
      return;
    }
    text.resize(text.size() * 2);
  }
}

void CsvBlockReader::Parse(Slot& slot) const {
  CsvBatch& batch = slot.batch;
  const char* const text = slot.text.data();
  const char* cursor = text;
  const char* end = cursor + slot.bytes;
  const int* slots = layout_.slots.data();
  std::size_t records = 0;
  std::uint32_t blank = 0;
  CsvParser::Parsed parsed;
  while (cursor < end) {
    std::size_t need = (records + 1) * width_;
    if (need > batch.values.size()) {
      batch.values.resize(std::max(need, batch.values.size() * 2));
    }
    double* values = &batch.values[records * width_];
    CsvParser::Outcome outcome =
        parser_->ParseRecord(cursor, end, slots, layout_.columns, values, &parsed);
    if (outcome == CsvParser::Outcome::kBlank) {
      ++blank;
      ++batch.blankLines;
      cursor = parsed.next;
      continue;
    }
    if (outcome == CsvParser::Outcome::kBad) {
      batch.badLine = true;
      batch.what = std::move(parsed.what);
      batch.badBreaks = parsed.badBreaks;
      break;
    }
    if (layout_.lines) {
      // Stored after the parsed values; a double holds offsets exactly up to 2^53. The length
      // includes the line break.
      values[layout_.parsed] = static_cast<double>(slot.offset + (cursor - text));
      values[layout_.parsed + 1] = static_cast<double>(parsed.next - cursor);
    }
    if (blank != 0 || parsed.breaks != 0) {
      batch.notes.push_back({records, blank, parsed.breaks});
      blank = 0;
    }
    if (parsed.next == end && batch.last && end[-1] != '\n') {
      batch.unterminated = true;
      batch.unterminatedCr = end[-1] == '\r';
    }
    ++records;
    cursor = parsed.next;
  }
  // Trailing blank lines get the index past the last record: 10 records and 2 blanks give {10, 2,
  // 0}.
  if (blank != 0) batch.notes.push_back({records, blank, 0});
  if (slot.overlong && !batch.badLine) {
    batch.badLine = true;
    batch.what = "a record runs over " + std::to_string(kMaxRecordBytes >> 20) +
                 " MiB without an end (is a quote not closed?)";
  }
  batch.records = records;
}

}  // namespace QZSortTool
