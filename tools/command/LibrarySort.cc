// Running the library's sort for the tool.
#include "command/LibrarySort.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/MemorySize.h"

namespace QZSortTool {

namespace {

//! The temporary space a sort of `records` records of `width` values needs at its peak, about:
//! the runs of a merge pass and the one it writes (the compact encoding saves little on
//! arbitrary doubles), and the sort's output store.
std::uint64_t TemporaryBytesNeeded(std::uint64_t records, unsigned width) {
  return 3 * records * 8 * std::uint64_t{width};
}

//! Why a sort failed, from the first failed storage call: "temporary directory DIR: No space
//! left on device (need about 1.9 GiB)".
std::string DescribeStorageFailure(const StorageFailure& failure, const SortSettings& settings,
                                   const std::string& parent) {
  std::string text = "temporary directory " + parent + ": " + std::strerror(failure.error);
  const std::optional<std::uint64_t> records =
      settings.estimateRecords ? settings.estimateRecords() : settings.expectedRecords;
  if (records.has_value()) {
    text += " (need about " + FormatByteCount(TemporaryBytesNeeded(*records, settings.width)) + ")";
  } else {
    text += " (while the sort's temporary files were written and read: " + failure.call + ")";
  }
  return text;
}

//! What a failed sort status means for the user.
std::string DescribeSortFailure(long code, const std::string& directory) {
  std::string what;
  switch (code) {
    case QZMath_931::kStatusStorageFailed:
      what = "a temporary file in " + directory + " could not be read back";
      break;
    case QZMath_931::kStatusNoResource:
      what = "not enough memory or temporary files for the sort";
      break;
    case QZMath_931::kStatusWriteFailed:
      what = "a temporary file in " + directory + " could not be written (is the disk full?)";
      break;
    case QZMath_931::kStatusInvalidArgument:
      what = "the library refused the keys or the record width";
      break;
    case QZMath_931::kStatusWorkerFailed:
      what = "a sort thread failed (out of memory or temporary space?)";
      break;
    default:
      what = "the sort failed";
      break;
  }
  return "sort failed: " + what + " (status " + std::to_string(code) + ")";
}

}  // namespace

SortOutcome::SortOutcome() = default;

SortOutcome::~SortOutcome() {
  // The output iterator came from the sort; release it first, then the sort and its runs.
  sorted_.reset();
  sort_.reset();
}

ToolStatus RunLibrarySort(InputRecordIter& input, const SortSettings& settings,
                          ToolStorageFactory& storages, SortOutcome* outcome) {
  QZCommon_931::IQZTempFileStorageFactory& factory =
      settings.storageFactory != nullptr ? *settings.storageFactory : storages.SortFactory();
  outcome->sort_ = std::make_unique<QZMath_931::QZFileSort>(
      input, settings.keys, settings.width, factory, outcome->threads_, &outcome->stats_);
  outcome->sort_->SetMemoryTarget(settings.memoryBytes);
  outcome->sort_->SetThreadNumber(settings.threads);
  outcome->sort_->SetMergeFanIn(settings.fanIn);
  outcome->fanIn_ = std::max(settings.fanIn, 2u);

  auto start = std::chrono::steady_clock::now();
  QZCommon_931::QZStatus status = outcome->sort_->Sort();
  outcome->seconds_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (!input.Error().IsOK()) return input.Error();
  if (status.IsError()) {
    if (std::optional<StorageFailure> failure = storages.SortFactory().FirstFailure()) {
      return ToolStatus::Failure(
          DescribeStorageFailure(*failure, settings, storages.ParentDirectory()));
    }
    return ToolStatus::Failure(DescribeSortFailure(status.GetCode(), storages.Directory()));
  }
  if (outcome->stats_.totalRecords != input.RecordsRead()) {
    return ToolStatus::Failure("the sort took " + std::to_string(outcome->stats_.totalRecords) +
                               " records of the " + std::to_string(input.RecordsRead()) +
                               " read from the input");
  }
  outcome->sorted_.reset(outcome->sort_->DetachSortedIter());
  if (outcome->sorted_ == nullptr) {
    return ToolStatus::Failure("the sort handed back no output");
  }
  return ToolStatus::OK();
}

}  // namespace QZSortTool
