// A storage factory for fault tests: in-memory storages whose calls are counted over the whole
// life of a sort (run generation, merge, output and the reading of the output), and one of
// which fails on purpose.
//
// A FaultPlan names one kind of call and a number N: the N-th call of that kind, counted over
// every storage of the factory, fails; with `sticky` every later call of the kind fails too.
// How each kind fails:
//   kCreate  CreateStorage gives no storage;
//   kOpen    Open returns 0 and leaves the storage as it was;
//   kRead    a short read: one byte less than asked is read and reported;
//   kWrite   a short write: one byte less than asked is written and reported;
//   kSeek    Seek returns -1 and does not move;
//   kClose   the storage closes, but Close reports failure;
//   kTell    Tell gives -1;
//   kIsOpen  IsOpen answers "not open", whatever the state.
// Reads and writes of 0 bytes cannot come up short: they are neither counted nor failed. With
// `outputOnly` only the storage that the sort takes first (the output) is counted and failed,
// and only the first CreateStorage call. With `throws` the failing call throws std::bad_alloc
// instead (never use it for calls that destructors make: Close, IsOpen).
//
// Every call is also given the phase of the sort it belongs to (FaultPhase), so that a sweep
// can make sure it put a fault into each phase. Threads: the factory and the plan may be used
// from any thread; each storage by one thread at a time, as the storage interface requires.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qzfilesort931r/QZMemoryStorage.h"

namespace qztest {

//! The kinds of storage calls that can be made to fail.
enum class FaultKind { kCreate, kOpen, kRead, kWrite, kSeek, kClose, kTell, kIsOpen };
inline constexpr int kFaultKindCount = 8;
const char* FaultKindName(FaultKind kind);

//! The phase of a sort that a storage call belongs to.
enum class FaultPhase {
  kChunkWrite,   //!< a run storage of run generation: made, written, closed
  kMergeRead,    //!< a run storage being reopened and read by the merge
  kMergeWrite,   //!< a run storage that a merge group writes
  kOutputWrite,  //!< the output storage while the sort writes it
  kOutputRead,   //!< the output storage while the caller reads it
};
inline constexpr int kFaultPhaseCount = 5;
const char* FaultPhaseName(FaultPhase phase);

//! Which call fails: the `n`-th call of `kind` (n >= 1; 0 for none), and with `sticky` every
//! later one.
struct FaultSpec {
  FaultKind kind = FaultKind::kCreate;
  long n = 0;
  bool sticky = false;
  bool outputOnly = false;  //!< count and fail only the output storage
  bool throws = false;      //!< the failing call throws std::bad_alloc instead
};

//! The fault of a sort, and the counts and phases of the calls made so far.
class FaultPlan {
 public:
  explicit FaultPlan(const FaultSpec& faults) : faults_(faults) {}

  //! Counts a call of `kind` in `phase` (unless it is on a storage that the plan ignores) and
  //! tells whether it fails; throws std::bad_alloc instead when the FaultSpec says so.
  bool Call(FaultKind kind, FaultPhase phase, bool counted);

  //! Calls of `kind` counted so far.
  long Calls(FaultKind kind) const { return calls_[static_cast<int>(kind)].load(); }
  //! The first and last counted call of `kind` in `phase`, or 0 when there was none.
  long FirstCall(FaultKind kind, FaultPhase phase) const;
  long LastCall(FaultKind kind, FaultPhase phase) const;
  //! Faults injected so far, and the phase of the first (valid when Injected() > 0).
  long Injected() const { return injected_.load(); }
  FaultPhase InjectedPhase() const { return static_cast<FaultPhase>(injectedPhase_.load()); }

  bool OutputOnly() const { return faults_.outputOnly; }

  //! The merge has begun to read runs: run storages written from now on are merge outputs.
  std::atomic<bool> readingStarted{false};

 private:
  const FaultSpec faults_;                                  //!< the fault
  std::array<std::atomic<long>, kFaultKindCount> calls_{};  //!< counted calls per kind
  std::atomic<long> injected_{0};                           //!< faults injected
  std::atomic<int> injectedPhase_{0};                       //!< phase of the first fault
  mutable std::mutex mutex_;                                //!< guards the two tables below
  //! First and last counted call per kind and phase; guarded by mutex_.
  std::array<std::array<long, kFaultPhaseCount>, kFaultKindCount> first_{};
  std::array<std::array<long, kFaultPhaseCount>, kFaultKindCount> last_{};
};

//! A memory storage that reports its calls to a FaultPlan and fails where the plan says.
class FaultInjectingStorage : public QZCommon_931::QZMemoryStorage {
 public:
  FaultInjectingStorage(std::shared_ptr<Counters> counters, std::shared_ptr<FaultPlan> plan,
                        bool isOutput);

  int Open(const char* mode, int* err) override;
  int Close(int* err) override;
  bool IsOpen(int* err) override;
  std::uint64_t Read(void* buffer, std::uint64_t bytes, int* err) override;
  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override;
  int Seek(std::int64_t offset, int origin, int* err) override;
  std::int64_t Tell(int* err) override;

 private:
  //! The phase of a call on this storage; `reading` for calls that belong to reading it.
  FaultPhase Phase(bool reading) const;
  bool Fails(FaultKind kind, bool reading);

  std::shared_ptr<FaultPlan> plan_;  //!< shared with the factory
  bool isOutput_;                    //!< the first storage the factory handed out
  bool everRead_ = false;            //!< opened for reading at least once
  int writeRole_ = 0;                //!< 0 not yet written, 1 run generation, 2 merge
};

//! The factory: every storage it makes reports to one plan.
class FaultInjectingFactory : public QZCommon_931::QZMemoryStorageFactory {
 public:
  //! A factory whose storages fail as `faults` says (by default never: it only counts).
  explicit FaultInjectingFactory(const FaultSpec& faults = {});
  FaultPlan& Plan() { return *plan_; }

 protected:
  QZCommon_931::QZMemoryStorage* MakeStorage(
      std::shared_ptr<QZCommon_931::QZMemoryStorage::Counters> counters) override;

 private:
  std::shared_ptr<FaultPlan> plan_;
  std::atomic<long> made_{0};  //!< CreateStorage calls so far
};

}  // namespace qztest
