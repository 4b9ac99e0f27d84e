// Sorts generated records with QZFileSort through a storage factory of its own, whose
// storages are anonymous temporary files (tmpfile(): removed by the system when closed or
// when the process ends), then checks the order and prints what the sort did.
#include <qzfilesort931r/QZCommon.h>
#include <qzfilesort931r/QZFileSort.h>
#include <qzfilesort931r/QZRecordSources.h>
#include <qzfilesort931r/QZStdThread.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using QZCommon_931::IQZTempFileStorage;
using QZCommon_931::IQZTempFileStorageFactory;

// Callers may pass a null err, so every method below reports through this helper instead of
// writing to the pointer directly.
void SetError(int* err, int value) {
  if (err != nullptr) *err = value;
}

// One temporary file. Open("wb") starts it empty, Open("rb") reads it from the start; Close
// flushes and keeps the bytes for a later Open("rb"); the destructor removes the file.
class TmpfileStorage : public IQZTempFileStorage {
 public:
  ~TmpfileStorage() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  int Open(const char* mode, int* err) override {
    bool write = mode != nullptr && mode[0] == 'w';
    bool read = mode != nullptr && mode[0] == 'r';
    if (!write && !read) {
      SetError(err, EINVAL);
      return 0;
    }
    // An open storage is closed first, so unflushed bytes or an earlier stream error make this
    // call fail with the code Close stored, and the storage is left closed.
    if (mode_ != 0 && Close(err) == 0) return 0;
    // Writing discards the old file by closing it and taking a new one, while reading keeps the
    // existing file. Reading a storage that was never opened gets a new empty file rather than an
    // error.
    if (write || file_ == nullptr) {
      if (file_ != nullptr) std::fclose(file_);
      file_ = std::tmpfile();
      if (file_ == nullptr) {
        SetError(err, errno);
        return 0;
      }
    }
    // Puts reading at byte 0 after a write pass, and also clears the stream's end-of-file and
    // error marks, so an earlier pass cannot affect this one.
    std::rewind(file_);
    mode_ = write ? 2 : 1;
    SetError(err, 0);
    return 1;
  }
  bool IsOpenForRead() override { return mode_ == 1; }
  bool IsOpenForWrite() override { return mode_ == 2; }
  int Close(int* err) override {
    if (mode_ == 0) {
      SetError(err, EBADF);
      return 0;
    }
    // ferror also catches a write that failed earlier, even when the final flush succeeds. file_
    // stays set, because closing the stream here would delete the bytes a later reading pass
    // needs.
    bool failed = std::fflush(file_) != 0 || std::ferror(file_) != 0;
    mode_ = 0;
    SetError(err, failed ? EIO : 0);
    return failed ? 0 : 1;
  }
  bool IsOpen(int* err) override {
    SetError(err, 0);
    return mode_ != 0;
  }
  std::uint64_t Read(void* buffer, std::uint64_t bytes, int* err) override {
    if (mode_ != 1) {
      SetError(err, EBADF);
      return 0;
    }
    // A short count at the end of the file is not an error: asking for 100 bytes with 40 left
    // returns 40 and sets err to 0.
    std::uint64_t got = std::fread(buffer, 1, bytes, file_);
    SetError(err, std::ferror(file_) ? EIO : 0);
    return got;
  }
  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override {
    if (mode_ != 2) {
      SetError(err, EBADF);
      return 0;
    }
    std::uint64_t put = std::fwrite(buffer, 1, bytes, file_);
    SetError(err, put == bytes ? 0 : EIO);
    return put;
  }
  // Returns 0 on success and -1 on failure, unlike Open and Close, which return 1 and 0.
  int Seek(std::int64_t offset, int origin, int* err) override {
    if (mode_ == 0 || std::fseek(file_, offset, origin) != 0) {
      SetError(err, mode_ == 0 ? EBADF : errno);
      return -1;
    }
    SetError(err, 0);
    return 0;
  }
  bool IsEOF(int* err) override {
    SetError(err, 0);
    // Becomes true only after a read has tried to go past the end; a read that stops exactly on
    // the last byte leaves it false.
    return mode_ != 0 && std::feof(file_) != 0;
  }
  std::int64_t Tell(int* err) override {
    long at = mode_ == 0 ? -1 : std::ftell(file_);
    SetError(err, at < 0 ? EBADF : 0);
    return at;
  }

 private:
  std::FILE* file_ = nullptr;
  int mode_ = 0;  // 0 closed, 1 reading, 2 writing
};

// Creating a storage makes no file yet; that waits for the first Open, which is where a tmpfile
// failure is reported.
class TmpfileStorageFactory : public IQZTempFileStorageFactory {
 public:
  IQZTempFileStorage* CreateStorage(int* err) override {
    SetError(err, 0);
    return new TmpfileStorage();
  }
};

}  // namespace

int main() {
  constexpr unsigned kWidth = 4;
  constexpr std::uint64_t kRecords = 3000000;
  std::vector<double> values(kRecords * kWidth);
  // The fixed seed gives the same records on every run, as long as the draws below keep their
  // order.
  std::mt19937_64 random(7);
  for (std::uint64_t i = 0; i < kRecords; ++i) {
    values[i * kWidth + 0] = static_cast<double>(random() % 100);  // a category code
    // Keeps the top 53 bits of the draw and scales them by 2^-53, giving an exact double in [0,
    // 1); a draw with only its highest bit set becomes 2^52 * 2^-53 = 0.5.
    values[i * kWidth + 1] = std::ldexp(static_cast<double>(random() >> 11), -53);
    values[i * kWidth + 2] = static_cast<double>(i);               // the input position
    values[i * kWidth + 3] = -static_cast<double>(random() % 7);
  }

  QZCommon_931::QZMemoryRecordIter input(values.data(), kRecords, kWidth);
  // Category ascending, then the measurement descending.
  std::vector<QZMath_931::QZFileSort::SortKey> keys = {{0, 1}, {1, -1}};
  TmpfileStorageFactory storages;
  QZThread_931::QZStdThreadFactory threads;
  QZMath_931::QZFileSort::Statistics statistics;
  QZMath_931::QZFileSort sort(input, keys, kWidth, storages, threads, &statistics);
  sort.SetThreadNumber(8);
  QZCommon_931::QZStatus status = sort.Sort();
  // Only errors stop the program; a warning goes on to the checks, and its code appears in the
  // final line.
  if (status.IsError()) {
    std::fprintf(stderr, "sort failed with status %ld\n", status.GetCode());
    return 1;
  }
  // Declared after the sort, the factories and the input, so it is destroyed before them.
  std::unique_ptr<QZCommon_931::MultiPassRecordIter> sorted(sort.DetachSortedIter());
  if (sorted == nullptr || sorted->Rewind() >= 2) {
    std::fprintf(stderr, "the sorted output cannot be read\n");
    return 1;
  }

  std::uint64_t count = 0;
  double previous[kWidth] = {};
  while (sorted->IsValid()) {
    QZCommon_931::Record* record = sorted->Next();
    if (record == nullptr) break;
    const double* row = record->GetAll();
    if (count > 0) {
      // Equal keys must come out with rising input positions, which is what makes the check cover
      // stability as well as order. After (5, 0.5, 10), the row (5, 0.5, 12) passes and (5, 0.5,
      // 8) fails.
      bool ordered = previous[0] < row[0] ||
                     (previous[0] == row[0] &&
                      (previous[1] > row[1] || (previous[1] == row[1] && previous[2] < row[2])));
      if (!ordered) {
        std::fprintf(stderr, "records %llu and %llu are out of order\n",
                     static_cast<unsigned long long>(count - 1),
                     static_cast<unsigned long long>(count));
        return 1;
      }
    }
    // Copies the values, so that the next comparison does not depend on the row pointer after
    // another Next call.
    std::memcpy(previous, row, sizeof(previous));
    ++count;
  }
  // The loop also ends on a null record, so the status and the count together tell a complete read
  // from one that stopped early.
  if (sorted->GetStatus() >= 2 || count != kRecords) {
    std::fprintf(stderr, "read %llu of %llu records, status %d\n",
                 static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(kRecords), sorted->GetStatus());
    return 1;
  }
  std::printf("sorted %llu records in order (stable); runs: %zu, merges: %zu, status %ld\n",
              static_cast<unsigned long long>(count), statistics.chunks.size(),
              statistics.merges.size(), status.GetCode());
  return 0;
}
