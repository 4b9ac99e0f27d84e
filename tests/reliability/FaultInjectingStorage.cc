// The fault-injecting storage, its factory and the plan they report to.
#include "FaultInjectingStorage.h"

#include <errno.h>

#include <cstring>
#include <new>
#include <utility>

namespace qztest {
namespace {

void SetError(int* err, int value) {
  if (err != nullptr) *err = value;
}

// Only the exact modes "rb" and "r" count as reading; a null mode or one such as "r+" does not.
bool IsReadMode(const char* mode) {
  return mode != nullptr && (std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "r") == 0);
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
  // The enum value is the index, so the names must keep the order of FaultKind; a name left out at
  // the end would become a null pointer, not a compile error.
  static const char* const kNames[kFaultKindCount] = {"CreateStorage", "Open",  "Read", "Write",
                                                      "Seek",          "Close", "Tell", "IsOpen"};
  return kNames[static_cast<int>(kind)];
}

const char* FaultPhaseName(FaultPhase phase) {
  static const char* const kNames[kFaultPhaseCount] = {
      "chunk writing", "merge reading", "merge writing", "output writing", "output reading"};
  return kNames[static_cast<int>(phase)];
}

bool FaultPlan::Call(FaultKind kind, FaultPhase phase, bool counted) {
  if (!counted) return false;
  const int k = static_cast<int>(kind);
  const int p = static_cast<int>(phase);
  // The atomic increment gives each counted call its own number from 1, so without `sticky` just
  // one call can match `n`, whichever threads are calling.
  const long c = calls_[k].fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_[k][p] == 0) first_[k][p] = c;
    last_[k][p] = c;
  }
  // With n = 3, call 3 fails and call 4 passes; with `sticky`, calls 3, 4, 5 and so on fail. With
  // n = 0 nothing fails and the plan only counts.
  const bool fail = faults_.n > 0 && kind == faults_.kind &&
                    (c == faults_.n || (faults_.sticky && c > faults_.n));
  // Only the fault that finds the count at 0 stores its phase, so later sticky faults don't
  // replace it. This comes before the throw, so thrown faults are counted too.
  if (fail && injected_.fetch_add(1) == 0) injectedPhase_.store(p);
  if (fail && faults_.throws) throw std::bad_alloc();
  return fail;
}

long FaultPlan::FirstCall(FaultKind kind, FaultPhase phase) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_[static_cast<int>(kind)][static_cast<int>(phase)];
}

long FaultPlan::LastCall(FaultKind kind, FaultPhase phase) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_[static_cast<int>(kind)][static_cast<int>(phase)];
}

FaultInjectingStorage::FaultInjectingStorage(std::shared_ptr<Counters> counters,
                                             std::shared_ptr<FaultPlan> plan, bool isOutput)
    : QZMemoryStorage(std::move(counters)), plan_(std::move(plan)), isOutput_(isOutput) {}

FaultPhase FaultInjectingStorage::Phase(bool reading) const {
  if (isOutput_) return everRead_ || reading ? FaultPhase::kOutputRead : FaultPhase::kOutputWrite;
  if (reading) return FaultPhase::kMergeRead;
  // The first write fixes the role of a run storage. A run written before the merge began to read
  // thus stays in chunk writing when it is closed later, even if another run is already being
  // read.
  if (writeRole_ == 2 || (writeRole_ == 0 && plan_->readingStarted.load())) {
    return FaultPhase::kMergeWrite;
  }
  return FaultPhase::kChunkWrite;
}

bool FaultInjectingStorage::Fails(FaultKind kind, bool reading) {
  // Reading the output does not set the flag, which is never cleared; it is set even when the plan
  // ignores the call or makes it fail.
  if (reading && !isOutput_) plan_->readingStarted.store(true);
  return plan_->Call(kind, Phase(reading), !plan_->OutputOnly() || isOutput_);
}

int FaultInjectingStorage::Open(const char* mode, int* err) {
  const bool reading = IsReadMode(mode);
  if (Fails(FaultKind::kOpen, reading)) {
    SetError(err, EIO);
    return 0;
  }
  const int opened = QZMemoryStorage::Open(mode, err);
  // Set only after a successful open, because from then on every call on the output, Close
  // included, belongs to output reading.
  if (opened != 0 && reading) everRead_ = true;
  return opened;
}

int FaultInjectingStorage::Close(int* err) {
  if (Fails(FaultKind::kClose, IsOpenForRead())) {
    // The real close still runs, and EIO is stored after it so that it replaces whatever that call
    // left in `err`.
    QZMemoryStorage::Close(err);
    SetError(err, EIO);
    return 0;
  }
  return QZMemoryStorage::Close(err);
}

bool FaultInjectingStorage::IsOpen(int* err) {
  if (Fails(FaultKind::kIsOpen, IsOpenForRead())) {
    // An error of 0 makes the false answer look like a plain "not open" and not like a failed
    // query.
    SetError(err, 0);
    return false;
  }
  return QZMemoryStorage::IsOpen(err);
}

std::uint64_t FaultInjectingStorage::Read(void* buffer, std::uint64_t bytes, int* err) {
  // Without this exit, `bytes - 1` below would wrap round to the largest 64-bit value. A failing
  // read of 4096 bytes asks for 4095.
  if (bytes == 0) return QZMemoryStorage::Read(buffer, bytes, err);
  if (Fails(FaultKind::kRead, true)) return QZMemoryStorage::Read(buffer, bytes - 1, err);
  return QZMemoryStorage::Read(buffer, bytes, err);
}

std::uint64_t FaultInjectingStorage::Write(const void* buffer, std::uint64_t bytes, int* err) {
  if (bytes == 0) return QZMemoryStorage::Write(buffer, bytes, err);
  const bool fails = Fails(FaultKind::kWrite, false);
  // Set after a short write as well, but not when the fault throws, since the exception leaves
  // first.
  if (writeRole_ == 0 && !isOutput_) writeRole_ = plan_->readingStarted.load() ? 2 : 1;
  return QZMemoryStorage::Write(buffer, fails ? bytes - 1 : bytes, err);
}

int FaultInjectingStorage::Seek(std::int64_t offset, int origin, int* err) {
  // A seek counts as reading whatever the open mode, so one on a run storage also marks the merge
  // as started.
  if (Fails(FaultKind::kSeek, true)) {
    SetError(err, EIO);
    return -1;
  }
  return QZMemoryStorage::Seek(offset, origin, err);
}

std::int64_t FaultInjectingStorage::Tell(int* err) {
  if (Fails(FaultKind::kTell, IsOpenForRead())) {
    SetError(err, EIO);
    return -1;
  }
  return QZMemoryStorage::Tell(err);
}

FaultInjectingFactory::FaultInjectingFactory(const FaultSpec& faults)
    : plan_(std::make_shared<FaultPlan>(faults)) {}

QZCommon_931::QZMemoryStorage* FaultInjectingFactory::MakeStorage(
    std::shared_ptr<QZCommon_931::QZMemoryStorage::Counters> counters) {
  // The slot is used up even if this creation fails, so a later storage is never taken for the
  // output.
  const bool isOutput = made_.fetch_add(1) == 0;
  const FaultPhase phase = isOutput                       ? FaultPhase::kOutputWrite
                           : plan_->readingStarted.load() ? FaultPhase::kMergeWrite
                                                          : FaultPhase::kChunkWrite;
  if (plan_->Call(FaultKind::kCreate, phase, !plan_->OutputOnly() || isOutput)) return nullptr;
  return new FaultInjectingStorage(std::move(counters), plan_, isOutput);
}

}  // namespace qztest
