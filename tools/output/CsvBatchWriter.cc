// Writing CSV lines formatted in batches on helper threads.
#include "output/CsvBatchWriter.h"

#include <algorithm>
#include <cstring>

namespace QZSortTool {

CsvBatchWriter::CsvBatchWriter(OutputFile* output, const CsvFormatter* formatter, unsigned width,
                               unsigned threads, unsigned batches, std::size_t batchRecords)
    : output_(output),
      formatter_(formatter),
      width_(width),
      maxLineBytes_(formatter->MaxLineBytes(width)),
      batchRecords_(batchRecords != 0
                        ? batchRecords
                        : std::max<std::size_t>(kDefaultBatchBytes / maxLineBytes_, 1)),
      threads_(threads) {
  // The slots form a ring: batch n lies in slot n modulo the slot count. gatherSeq_, formatSeq_
  // and writtenSeq_ number the batch to fill, format and write next. With at least two slots, one
  // can be gathered while another is formatted.
  slots_.resize(std::max(batches, 2u));
  for (auto& slot : slots_) {
    slot = std::make_unique<Slot>();
    // A writer of no columns writes no records: it needs no room.
    if (width_ != 0) {
      slot->values.resize(batchRecords_ * width_);
      slot->text.resize(batchRecords_ * maxLineBytes_);
    }
  }
}

CsvBatchWriter::~CsvBatchWriter() {
  StopHelpers();
}

bool CsvBatchWriter::Write(const double* values) {
  if (failed_) return false;
  Slot& slot = *slots_[gatherSeq_ % slots_.size()];
  std::memcpy(slot.values.data() + slot.records * width_, values, sizeof(double) * width_);
  if (++slot.records == batchRecords_) Dispatch();
  // The failure may belong to an earlier batch, as text is written only when its slot is needed
  // again or at Finish.
  return !failed_;
}

ToolStatus CsvBatchWriter::Finish() {
  if (slots_[gatherSeq_ % slots_.size()]->records != 0) Dispatch();
  while (writtenSeq_ < gatherSeq_) WriteOut(*slots_[writtenSeq_ % slots_.size()]);
  // Helpers quit on stop_ even with batches still queued, so this must follow the loop that writes
  // them all out.
  StopHelpers();
  return output_->Status();
}

void CsvBatchWriter::Format(Slot& slot) const {
  char* out = slot.text.data();
  for (std::size_t i = 0; i < slot.records; ++i) {
    out = formatter_->Format(slot.values.data() + i * width_, width_, out);
  }
  slot.bytes = static_cast<std::size_t>(out - slot.text.data());
}

void CsvBatchWriter::Dispatch() {
  Slot& slot = *slots_[gatherSeq_ % slots_.size()];
  if (threads_ == 0) {
    Format(slot);
    slot.state = SlotState::kFormatted;
  } else {
    // Helpers start with the first batch, so an output without records starts no thread.
    if (helpers_.empty()) {
      helpers_.reserve(threads_);
      for (unsigned i = 0; i < threads_; ++i) helpers_.emplace_back([this] { Work(); });
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.state = SlotState::kQueued;
      ++queuedSeq_;
    }
    queued_.notify_one();
  }
  // With 3 slots, the third dispatch makes gatherSeq_ 3 while writtenSeq_ is 0, so batch 0 is
  // written out and its slot takes batch 3.
  ++gatherSeq_;
  // The slot to gather into next still holds the oldest batch not written out.
  if (gatherSeq_ - writtenSeq_ == slots_.size()) WriteOut(*slots_[writtenSeq_ % slots_.size()]);
}

void CsvBatchWriter::WriteOut(Slot& slot) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for this batch even when later ones are already formatted, which keeps the lines in
    // order.
    done_.wait(lock, [&slot] { return slot.state == SlotState::kFormatted; });
    slot.state = SlotState::kGathering;
  }
  // After a failure the slots are still emptied and counted, so the loop in Finish ends.
  if (!failed_ && !output_->Write(slot.text.data(), slot.bytes)) failed_ = true;
  slot.records = 0;
  slot.bytes = 0;
  ++writtenSeq_;
}

void CsvBatchWriter::Work() {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return stop_ || formatSeq_ < queuedSeq_; });
      if (stop_) return;
      slot = slots_[formatSeq_ % slots_.size()].get();
      // Claimed under the lock, a batch goes to one helper; the formatting itself then runs
      // unlocked.
      ++formatSeq_;
    }
    Format(*slot);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot->state = SlotState::kFormatted;
    }
    done_.notify_one();
  }
}

void CsvBatchWriter::StopHelpers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  queued_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
  // Leaves nothing to join when the destructor calls this again after Finish.
  helpers_.clear();
}

}  // namespace QZSortTool
