// Reading CSV input ahead in blocks parsed on helper threads.
#include "csv/CsvBlockReader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace QZSortTool {

CsvBlockReader::CsvBlockReader(InputFile* file, const CsvParser* parser, unsigned width,
                               unsigned threads, unsigned blocks, std::size_t blockBytes)
    : file_(file),
      parser_(parser),
      width_(width),
      blockBytes_(std::max<std::size_t>(blockBytes, 1)) {
  slots_.resize(std::max(blocks, 2u));
  for (auto& slot : slots_) {
    slot = std::make_unique<Slot>();
    slot->text.resize(blockBytes_);
  }
  threads = std::max(threads, 1u);
  helpers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) helpers_.emplace_back([this] { Work(); });
}

CsvBlockReader::~CsvBlockReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  freed_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

const CsvBatch& CsvBlockReader::Next() {
  std::unique_lock<std::mutex> lock(mutex_);
  Slot& slot = *slots_[nextSeq_ % slots_.size()];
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
      freed_.wait(lock, [this, &next] { return stop_ || next.state == SlotState::kFree; });
      if (stop_) return;
      next.state = SlotState::kFilling;
      ++readSeq_;
      slot = &next;
    }
    ReadBlock(*slot);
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
  if (used >= text.size()) text.resize(std::max(text.size(), used) * 2);
  if (used != 0) std::memcpy(text.data(), carry_.data(), used);
  carry_.clear();
  CsvBatch& batch = slot.batch;
  batch.records = 0;
  batch.badLine = false;
  batch.what.clear();
  batch.last = false;
  batch.readError = ToolStatus::OK();
  for (;;) {
    std::size_t want = text.size() - used;
    std::size_t got = file_->Read(text.data() + used, want);
    std::size_t searchFrom = used;
    used += got;
    if (got < want) {
      readDone_ = true;
      batch.last = true;
      if (!file_->Status().IsOK()) {
        batch.readError = file_->Status();
        const void* newline = memrchr(text.data(), '\n', used);
        used = newline == nullptr ? 0 : static_cast<const char*>(newline) - text.data() + 1;
      }
      slot.bytes = used;
      return;
    }
    // What came before searchFrom holds no '\n': it is a carried or grown line.
    const void* newline = memrchr(text.data() + searchFrom, '\n', used - searchFrom);
    if (newline != nullptr) {
      std::size_t cut = static_cast<const char*>(newline) - text.data() + 1;
      carry_.assign(text.data() + cut, text.data() + used);
      slot.bytes = cut;
      return;
    }
    text.resize(text.size() * 2);
  }
}

void CsvBlockReader::Parse(Slot& slot) const {
  CsvBatch& batch = slot.batch;
  const char* cursor = slot.text.data();
  const char* end = cursor + slot.bytes;
  std::size_t records = 0;
  while (cursor < end) {
    const char* newline = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
    // Only the last block may end in a line without '\n'.
    const char* lineEnd = newline != nullptr ? newline : end;
    std::size_t need = (records + 1) * width_;
    if (need > batch.values.size()) {
      batch.values.resize(std::max(need, batch.values.size() * 2));
    }
    std::string_view line(cursor, static_cast<std::size_t>(lineEnd - cursor));
    if (!parser_->ParseLine(line, &batch.values[records * width_], width_, &batch.what)) {
      batch.badLine = true;
      break;
    }
    ++records;
    cursor = newline != nullptr ? newline + 1 : end;
  }
  batch.records = records;
}

}  // namespace QZSortTool
