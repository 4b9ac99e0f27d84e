// Fuzz target for whole sorts: the input chooses the record width, the key list (columns and
// directions, refused ones too), the thread number, a memory target far below the public
// minimum so that many runs are written and merged, and the values. The sort runs through the
// sort problem with the in-memory storage factory and the std::thread stand-in, and its output
// must equal std::stable_sort of the same records by the same keys, bit for bit; where a key
// column holds a NaN, whose order is not defined, it must be a permutation of the input. A
// refused width or key list must give the error 22 and touch nothing.
//
// Input: width byte, key count byte, two bytes per key (column, direction), thread byte, a
// 16-bit memory target, the value kind, then the values.
//   width    below 200: 1 to 12; 200 to 249: 13 to 307; 250 and up: a refused width
//   column   below 250: the column modulo the width; 250 and up: a column at or beyond it
//   direction  a signed byte, with 127 and -128 standing for INT32_MAX and INT32_MIN
//   memory   bit 15 clear: 0 to 32767 bytes; set: (low 15 bits) x 128, up to 4 MiB
//   values   kind 0: one palette byte per value; 1: eight bytes per value; 2: palette bytes,
//            where 255 takes the next eight bytes
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "SortHarness.h"
#include "facade/MainProcess.h"
#include "qzfilesort931r/QZFileSort.h"
#include "qzfilesort931r/QZMemoryStorage.h"
#include "qzfilesort931r/QZRecordSources.h"
#include "qzfilesort931r/QZStdThread.h"

namespace {

using QZCommon_931::QZStatus;
using QZMath_931::SortKey;

//! Widths the sort must refuse: 0, and 2^28 values or more.
constexpr std::uint32_t kRefusedWidths[] = {0,           1u << 28,    (1u << 28) + 1,
                                            0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};

//! Values with many ties, values that stay raw, and the awkward ones.
double PaletteValue(std::uint8_t b) {
  static const double kNasty[] = {
      0.0,
      -0.0,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),  // the missing value
      253.0,
      254.0,
      255.0,
      -1.0,
      std::ldexp(1.0, -50),
      1e-300,
      1e15,
      -1e15,
      qzfuzz::FromBits(0xFFEFFFFFFFFFFFFEull),  // beside the missing value
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      qzfuzz::FromBits(0x7FF0000000000123ull),  // a NaN with a payload
  };
  constexpr std::size_t kNastyCount = sizeof kNasty / sizeof kNasty[0];
  if (b < 160) return static_cast<double>(b % 10);
  if (b < 200) return (b - 160) / 4.0 - 5.0;
  return kNasty[(b - 200) % kNastyCount];
}

//! The values of the records, by the value kind.
std::vector<double> ReadValues(qzfuzz::InputReader& in, unsigned kind) {
  std::vector<double> values;
  while (in.Remaining() != 0) {
    if (kind == 1) {
      if (in.Remaining() < 8) break;
      values.push_back(qzfuzz::FromBits(in.U64()));
      continue;
    }
    const std::uint8_t b = in.Byte();
    values.push_back(kind == 2 && b == 255 ? qzfuzz::FromBits(in.U64()) : PaletteValue(b));
  }
  return values;
}

//! True when some record holds a NaN in a column that orders the sort.
bool HasNaNKey(const std::vector<double>& values, std::uint32_t width,
               const std::vector<SortKey>& keys) {
  for (const SortKey& key : keys) {
    if (key.direction == 0) continue;
    for (std::size_t i = key.column; i < values.size(); i += width) {
      if (std::isnan(values[i])) return true;
    }
  }
  return false;
}

//! A refused problem: Sort gives the error 22 through the problem and through the public API,
//! and no storage is made, no record read, no output handed out.
void CheckRefused(const std::vector<double>& values, std::uint32_t width,
                  const std::vector<SortKey>& keys, std::uint64_t memoryTarget, int threads) {
  // A refused width cannot describe the values; the input then holds no record at all.
  const bool widthUsable = width >= 1 && width <= 307;
  const std::uint64_t records = widthUsable ? values.size() / width : 0;
  QZCommon_931::QZMemoryRecordIter input(values.data(), records,
                                         widthUsable ? static_cast<int>(width) : 1);
  QZThread_931::QZStdThreadFactory threadFactory;
  {
    QZCommon_931::QZMemoryStorageFactory factory;
    QZMath_931::QZFileSort::Statistics stats;
    QZMath_931::MainProcess problem(input, keys, width, factory, threadFactory, &stats);
    problem.memoryTarget = memoryTarget;
    problem.threadNumber = threads;
    QZ_FUZZ_CHECK(!problem.IsValid());
    const QZStatus status = problem.Sort();
    QZ_FUZZ_CHECK(status.IsError() && status.GetCode() == 22);
    QZ_FUZZ_CHECK(problem.output == nullptr);
    QZ_FUZZ_CHECK(factory.Counts().created == 0);
    QZ_FUZZ_CHECK(stats.totalRecords == 0 && stats.chunks.empty() && stats.merges.empty());
  }
  {
    QZCommon_931::QZMemoryStorageFactory factory;
    QZMath_931::QZFileSort sort(input, keys, width, factory, threadFactory, nullptr);
    sort.SetThreadNumber(threads);
    const QZStatus status = sort.Sort();
    QZ_FUZZ_CHECK(status.IsError() && status.GetCode() == 22);
    QZ_FUZZ_CHECK(sort.DetachSortedIter() == nullptr);
    QZ_FUZZ_CHECK(factory.Counts().created == 0);
  }
  QZ_FUZZ_CHECK(input.GetStatus() == (records == 0 ? 1 : 0));  // nothing was read
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzfuzz::InputReader in(data, size);
  const std::uint8_t widthByte = in.Byte();
  std::uint32_t width;
  if (widthByte < 200) {
    width = 1 + widthByte % 12;
  } else if (widthByte < 250) {
    width = 13 + (widthByte - 200) * 6u;
  } else {
    width = kRefusedWidths[widthByte - 250];
  }

  const unsigned keyCount = in.Byte() % 8;
  std::vector<SortKey> keys;
  for (unsigned i = 0; i < keyCount; ++i) {
    const std::uint8_t columnByte = in.Byte();
    const std::uint8_t directionByte = in.Byte();
    std::uint32_t column;
    if (columnByte < 250) {
      column = width == 0 ? columnByte : columnByte % width;
    } else {
      const std::uint32_t beyond[] = {width,       width + 1,   width + 1000,
                                      0x7FFFFFFFu, 0xFFFFFFFFu, 1u << 28};
      column = beyond[columnByte - 250];
    }
    std::int32_t direction = static_cast<std::int8_t>(directionByte);
    if (directionByte == 0x7F) direction = INT32_MAX;
    if (directionByte == 0x80) direction = INT32_MIN;
    keys.push_back({column, direction});
  }

  const int threads = 1 + in.Byte() % 4;
  const std::uint16_t memoryField = in.U16();
  const std::uint64_t memoryTarget = (memoryField & 0x8000) != 0
                                         ? std::uint64_t{memoryField & 0x7FFFu} << 7
                                         : std::uint64_t{memoryField & 0x7FFFu};
  const unsigned kind = in.Byte() % 3;
  std::vector<double> values = ReadValues(in, kind);

  // The sort must take exactly the widths of 1 to 2^28 - 1 values whose key columns all lie
  // below the width.
  bool accepted = width >= 1 && width < (1u << 28);
  for (const SortKey& key : keys) accepted = accepted && key.column < width;
  if (!accepted) {
    CheckRefused(values, width, keys, memoryTarget, threads);
    return 0;
  }

  // Whole records only, and at most about 64 runs (six merge levels), for every chunk costs a
  // fresh payload file of about 1 MiB, which is slow under ASan: a chunk holds at least the
  // records that fit a worker's share at 8 bytes per value and tie word.
  const std::uint64_t rowsPerChunk =
      std::max<std::uint64_t>(1, memoryTarget / threads / (8 * (std::uint64_t{width} + 1)));
  const std::uint64_t records =
      std::min<std::uint64_t>({values.size() / width, 3000, 64 * rowsPerChunk});
  values.resize(records * width);

  QZCommon_931::QZMemoryStorageFactory factory;
  const qztest::SortResult result =
      qztest::SortWithProblem(values, width, keys, memoryTarget, threads, factory);
  QZ_FUZZ_CHECK(!result.status.IsError());
  // Success when one chunk went straight to the output; the end warning after merges.
  QZ_FUZZ_CHECK(result.status.IsOK() == result.stats.merges.empty());
  QZ_FUZZ_CHECK(result.status.IsOK() || result.status.GetCode() == 320005);
  QZ_FUZZ_CHECK(result.finalState == 1);
  QZ_FUZZ_CHECK(result.stats.totalRecords == records);
  QZ_FUZZ_CHECK(factory.Counts().live == 0);
  if (HasNaNKey(values, width, keys)) {
    QZ_FUZZ_CHECK(qztest::RecordMultiset(result.output, width) ==
                  qztest::RecordMultiset(values, width));
  } else {
    QZ_FUZZ_CHECK(qztest::BitEqual(result.output, qztest::ReferenceSort(values, width, keys)));
  }
  return 0;
}
