// Fuzz target for the readers of the compact value stream: arbitrary bytes are read by
// DecodeCompactValues and moved by CopyCompactBlocks, in one to four calls back to back, and
// every status, position, value and copied byte is compared with a reference parser of the
// documented format. Decoded blocks and copied blocks must also agree with each other.
//
// Input: flags, the gap byte, a 16-bit copy budget, one 16-bit count per call, then the stream.
//   flags bits 0-1  number of calls minus one
//   flags bit 2     the stream starts `gap` bytes before the end of the in-memory file's first
//                   chunk, so that blocks straddle two chunks
//   flags bit 3     a further copy goes into a target that takes only `budget` bytes in all
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "ShortWriteStorage.h"
#include "storage/CompactValueStream.h"
#include "storage/QZInMemoryFile.h"

namespace {

using QZCommon_931::QZMemoryStorage;
using QZCommon_931::QZStatus;
using qzfuzz::ExpectedRead;
using qzfuzz::ParseStream;
using QZMath_931::QZInMemoryFile;

//! Fills the destination slots no decoded value may touch.
constexpr std::uint64_t kSentinelBits = 0x7FF4DEADBEEF0123ull;

//! A storage that takes `budget` bytes in all; the write that passes the budget stores the part
//! that fits and reports that count, as a full device does.
using qztest::ShortWriteStorage;

//! A count for one call: mostly 0 to 4095 values, sometimes negative, down to INT32_MIN.
std::int32_t CallCount(std::uint16_t field) {
  if (field == 0xFFFF) return INT32_MIN;
  if (field & 0x8000) return -static_cast<std::int32_t>(field & 0x7FFF);
  return field & 0x0FFF;
}

//! The statuses DecodeCompactValues documents: success, the end warning 320005, and the errors
//! 2 and 303.
bool IsDocumentedDecodeStatus(const QZStatus& s) {
  return s.IsOK() || (s.IsWarning() && s.GetCode() == 320005) ||
         (s.IsError() && (s.GetCode() == 2 || s.GetCode() == 303));
}

//! The statuses CopyCompactBlocks documents: success, and the errors 320005, 2, 303 and 7.
bool IsDocumentedCopyStatus(const QZStatus& s) {
  if (s.IsOK()) return true;
  const long c = s.GetCode();
  return s.IsError() && (c == 320005 || c == 2 || c == 303 || c == 7);
}

//! An in-memory file holding `stream` from `base` on (zeros below), positioned at `base`.
void LoadFile(QZInMemoryFile& file, const std::vector<std::uint8_t>& stream, std::uint64_t base) {
  static const std::vector<std::uint8_t> zeros(QZInMemoryFile::kChunkBytes, 0);
  QZ_FUZZ_CHECK(file.Write(zeros.data(), base) == base);
  QZ_FUZZ_CHECK(file.Write(stream.data(), stream.size()) == stream.size());
  QZ_FUZZ_CHECK(file.Seek(static_cast<std::int64_t>(base), 0) == 0);
  QZ_FUZZ_CHECK(file.Tell() == base);
}

//! Checks one decode call against the reference: status, values, untouched slots.
void CheckDecoded(const QZStatus& status, const std::vector<double>& destination,
                  const ExpectedRead& e) {
  QZ_FUZZ_CHECK(IsDocumentedDecodeStatus(status));
  QZ_FUZZ_CHECK(status.GetCode() == e.code);
  QZ_FUZZ_CHECK(status.IsWarning() == (e.code == 320005));
  QZ_FUZZ_CHECK(e.values.size() <= destination.size());
  QZ_FUZZ_CHECK(qzfuzz::SameBits(destination.data(), e.values.data(), e.values.size()));
  for (std::size_t i = e.values.size(); i < destination.size(); ++i) {
    QZ_FUZZ_CHECK(qzfuzz::Bits(destination[i]) == kSentinelBits);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzfuzz::InputReader in(data, size);
  const std::uint8_t flags = in.Byte();
  const int calls = 1 + (flags & 3);
  const bool atChunkBoundary = (flags & 4) != 0;
  const bool shortTarget = (flags & 8) != 0;
  const std::uint8_t gap = in.Byte();
  const std::uint16_t budgetField = in.U16();
  std::vector<std::int32_t> counts;
  for (int i = 0; i < calls; ++i) counts.push_back(CallCount(in.U16()));
  const std::vector<std::uint8_t> stream(in.Rest(), in.Rest() + in.Remaining());
  const std::uint64_t base = atChunkBoundary ? QZInMemoryFile::kChunkBytes - gap : 0;

  // Decoding, from an in-memory file and from a storage, call after call. The decoded values
  // of each call are kept for the comparison with the copies below.
  // One in-memory file serves every pass (each seeks back to the stream's start): a file holds
  // a chunk of about 1 MiB from its first byte on, and making several per input is slow.
  QZInMemoryFile file;
  LoadFile(file, stream, base);
  std::vector<std::vector<double>> decodedPerCall;
  {
    QZMemoryStorage storage;
    qzfuzz::LoadStorage(storage, stream);
    std::size_t position = 0;
    for (const std::int32_t count : counts) {
      const ExpectedRead e = ParseStream(stream, position, count);
      const std::size_t slots = static_cast<std::size_t>(std::max<std::int32_t>(count, 0));

      std::vector<double> fromFile(slots, qzfuzz::FromBits(kSentinelBits));
      const QZStatus fileStatus = QZMath_931::DecodeCompactValues(file, fromFile.data(), count);
      CheckDecoded(fileStatus, fromFile, e);
      QZ_FUZZ_CHECK(file.Tell() == base + e.endPosition);

      std::vector<double> fromStorage(slots, qzfuzz::FromBits(kSentinelBits));
      const QZStatus storageStatus =
          QZMath_931::DecodeCompactValues(storage, fromStorage.data(), count);
      CheckDecoded(storageStatus, fromStorage, e);
      int err = -1;
      QZ_FUZZ_CHECK(storage.Tell(&err) == static_cast<std::int64_t>(e.endPosition));

      fromFile.resize(e.values.size());
      decodedPerCall.push_back(fromFile);
      position = e.endPosition;
    }
  }

  // Copying into a target that takes everything: the target receives exactly the complete
  // blocks read, and decoding what one call copied gives what decoding that call gave.
  {
    QZInMemoryFile& source = file;
    QZ_FUZZ_CHECK(source.Seek(static_cast<std::int64_t>(base), 0) == 0);
    QZMemoryStorage target;
    int err = -1;
    QZ_FUZZ_CHECK(target.Open("wb", &err) != 0);
    std::vector<std::uint8_t> expectedTarget;
    std::size_t position = 0;
    for (std::size_t call = 0; call < counts.size(); ++call) {
      const ExpectedRead e = ParseStream(stream, position, counts[call]);
      const std::size_t copiedBefore = expectedTarget.size();
      const QZStatus status = QZMath_931::CopyCompactBlocks(source, target, counts[call]);
      QZ_FUZZ_CHECK(IsDocumentedCopyStatus(status));
      QZ_FUZZ_CHECK(status.GetCode() == e.code);
      QZ_FUZZ_CHECK(!status.IsWarning());
      QZ_FUZZ_CHECK(source.Tell() == base + e.endPosition);
      expectedTarget.insert(expectedTarget.end(), stream.begin() + position,
                            stream.begin() + e.blocksEnd);
      QZ_FUZZ_CHECK(target.Contents() == expectedTarget);

      const std::vector<double>& decoded = decodedPerCall[call];
      const std::vector<std::uint8_t> copied(expectedTarget.begin() + copiedBefore,
                                             expectedTarget.end());
      QZMemoryStorage copy;
      qzfuzz::LoadStorage(copy, copied);
      std::vector<double> again(decoded.size(), qzfuzz::FromBits(kSentinelBits));
      const std::int32_t values = static_cast<std::int32_t>(decoded.size());
      QZ_FUZZ_CHECK(QZMath_931::DecodeCompactValues(copy, again.data(), values).IsOK());
      QZ_FUZZ_CHECK(qzfuzz::SameBits(again.data(), decoded.data(), decoded.size()));
      position = e.endPosition;
    }
  }

  // Copying into a target that runs out of room: the block that does not fit gives 7 after it
  // was read in full; the target holds the stream of the copied blocks up to the budget.
  if (shortTarget) {
    const std::uint64_t budget = budgetField % (stream.size() + 1);
    QZInMemoryFile& source = file;
    QZ_FUZZ_CHECK(source.Seek(static_cast<std::int64_t>(base), 0) == 0);
    ShortWriteStorage target(budget);
    int err = -1;
    QZ_FUZZ_CHECK(target.Open("wb", &err) != 0);
    std::vector<std::uint8_t> expectedTarget;
    std::size_t position = 0;
    for (const std::int32_t count : counts) {
      const ExpectedRead e = ParseStream(stream, position, count);
      long expectedCode = e.code;
      std::size_t endPosition = e.endPosition;
      std::size_t blockStart = position;
      for (const std::size_t blockEnd : e.blockEnds) {
        const std::size_t room = budget - expectedTarget.size();
        if (blockEnd - blockStart > room) {
          expectedTarget.insert(expectedTarget.end(), stream.begin() + blockStart,
                                stream.begin() + blockStart + room);
          expectedCode = 7;
          endPosition = blockEnd;
          break;
        }
        expectedTarget.insert(expectedTarget.end(), stream.begin() + blockStart,
                              stream.begin() + blockEnd);
        blockStart = blockEnd;
      }
      const QZStatus status = QZMath_931::CopyCompactBlocks(source, target, count);
      QZ_FUZZ_CHECK(IsDocumentedCopyStatus(status));
      QZ_FUZZ_CHECK(status.GetCode() == expectedCode);
      QZ_FUZZ_CHECK(source.Tell() == base + endPosition);
      QZ_FUZZ_CHECK(target.Contents() == expectedTarget);
      position = endPosition;
    }
  }
  return 0;
}
