// Running the library's sort for the tool.
#include "command/LibrarySort.h"

#include <chrono>

namespace QZSortTool {

namespace {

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
      settings.storageFactory != nullptr ? *settings.storageFactory : storages.Factory();
  outcome->sort_ = std::make_unique<QZMath_931::QZFileSort>(
      input, settings.keys, settings.width, factory, outcome->threads_, &outcome->stats_);
  outcome->sort_->SetMemoryTarget(settings.memoryBytes);
  outcome->sort_->SetThreadNumber(settings.threads);

  auto start = std::chrono::steady_clock::now();
  QZCommon_931::QZStatus status = outcome->sort_->Sort();
  outcome->seconds_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (!input.Error().IsOK()) return input.Error();
  if (status.IsError()) {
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
