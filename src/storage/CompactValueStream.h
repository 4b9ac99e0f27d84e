// The compact value stream: the byte format in which the sort keeps doubles outside its row
// arrays (a chunk's payloads in a QZInMemoryFile, every row of a run in a temporary storage).
// Small non-negative integers and the missing value take one byte, every other value its 8.
//
// The three operations are templates over the byte store, so that the hot loops inline; the
// store is a QZInMemoryFile or an IQZTempFileStorage (or a class derived from either), reached
// through the StoreRead / StoreWrite overloads below. None of them allocates or seeks. They use
// only the store they are given and may run on any thread that owns it.
//
// The stream carries no value count and no end marker: a reader asks for exactly the number of
// values that the writer encoded in one call (the run format and the chunk sorter keep them).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "framework/Status.h"
#include "qzfilesort931r/QZCommon.h"
#include "storage/QZInMemoryFile.h"

namespace QZMath_931 {

//! Reads up to `bytes` bytes from the store's position; returns the bytes read.
inline std::uint64_t StoreRead(QZInMemoryFile& store, void* destination, std::uint64_t bytes) {
  return store.Read(destination, bytes);
}
inline std::uint64_t StoreRead(QZCommon_931::IQZTempFileStorage& store, void* destination,
                               std::uint64_t bytes) {
  int err = -1;  // informational only; the byte count decides
  return store.Read(destination, bytes, &err);
}

//! Writes `bytes` bytes at the store's position; returns the bytes written.
inline std::uint64_t StoreWrite(QZInMemoryFile& store, const void* source, std::uint64_t bytes) {
  return store.Write(source, bytes);
}
inline std::uint64_t StoreWrite(QZCommon_931::IQZTempFileStorage& store, const void* source,
                                std::uint64_t bytes) {
  int err = -1;  // informational only; the byte count decides
  return store.Write(source, bytes, &err);
}

namespace compact_value_stream {

//! Code byte of the missing value.
inline constexpr unsigned kMissingCode = 255;
//! Classification of a value that takes no code byte.
inline constexpr unsigned kRaw = 256;
//! Most code bytes, and most raw values, in one block.
inline constexpr unsigned kMaxPerKind = 15;
//! Largest block: header, 15 codes, 15 raw values.
inline constexpr unsigned kMaxBlockBytes = 1 + kMaxPerKind + 8 * kMaxPerKind;

//! The value of each code: entry i is the double i. Code 255 is taken out before the table
//! is consulted, for it stands for the missing value.
inline constexpr std::array<double, 256> kCodeValues = [] {
  std::array<double, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<double>(i);
  return table;
}();

//! Bit pattern of 253.0. Below it, as unsigned patterns, lie exactly the doubles with the sign
//! bit clear and a value of at most 253 (NaNs and the infinities lie above).
inline constexpr std::uint64_t kBitsOfLargestCode = 0x406FA00000000000ull;

inline std::uint64_t DoubleBits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline double BitsDouble(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

//! The missing value's pattern. The host calls missing exactly the pattern that
//! QZMV::Missing() gives, so one integer compare replaces a call of QZMV::IsMissing per value.
inline std::uint64_t MissingBits() {
  static const std::uint64_t bits = DoubleBits(QZCommon_931::QZMV::Missing());
  return bits;
}

//! Writes one block of the encoder: the header (made here) and `codeCount` code bytes from
//! `blockBytes`, then the `rawCount` raw patterns. False when the store took fewer bytes than
//! asked. The counts are passed by value so that the encoder's loop keeps them in registers.
template <class Store>
bool WriteBlock(Store& store, unsigned char* blockBytes, unsigned codeCount,
                const std::uint64_t* rawValues, unsigned rawCount) {
  blockBytes[0] = static_cast<unsigned char>(codeCount * 16 + rawCount);
  // Both counts are at most 15; the masks only let the compiler see that the sizes fit.
  const std::uint64_t headBytes = (codeCount & 15) + 1;
  if (StoreWrite(store, blockBytes, headBytes) < headBytes) return false;
  const std::uint64_t rawBytes = std::uint64_t{rawCount & 15} * 8;
  return StoreWrite(store, rawValues, rawBytes) >= rawBytes;
}

//! Result of the block reader when the store ends before the first header of a call (its
//! other results are 0 for success and the error codes).
inline constexpr long kEndOfStream = -1;

}  // namespace compact_value_stream

// Byte format. A stream is a sequence of blocks without gaps; a block is
//
//   offset 0       1 byte    header: h * 16 + r, h = code bytes (0..15), r = raw values (0..15)
//   offset 1       h bytes   code bytes, one per coded value
//   offset 1 + h   8r bytes  raw values, each the 8 bytes of the double as it lies in memory
//                            (IEEE 754, least significant byte first)
//
// and holds h + r values: the h coded values, then the r raw values, in encoding order. A block
// is at most 136 bytes. Code i (0..254) stands for the double i, code 255 for QZMV::Missing().
//
// A value x gets code 255 when it is the missing value; code i (0..253) when its 64-bit pattern
// equals that of the double i, so that -0.0 and the tiny non-zero doubles stay raw and every
// value reads back bit for bit; otherwise it is raw. The tests run in that order, and the low
// 32 pattern bits come before any floating-point work, since they settle most non-integers.
//
// Every encoding call ends its last block, so blocks never span two calls. A coded value that
// follows a raw value opens a new block, and a full kind (15) closes the block. A call for at
// least one value writes only non-empty blocks; a call for none writes the empty block 0x00.
// Each block costs two writes: header and codes, then the raw values (issued even when r is 0).
// A store that offers room in place (the in-memory file) takes a whole call's blocks there, built
// where they stay, with no write at all; when the room is missing it takes the writes.
//
// Reading: DecodeCompactValues reads header, then body (two reads per block); CopyCompactBlocks
// moves whole blocks with two reads and one write, without decoding. From a store that holds
// its bytes in memory, a block that lies whole in what it holds takes no read at all.

namespace compact_value_stream {

//! Most bytes that one encoding call of `count` values writes: every block holds at least one
//! value and costs one header byte, and a value takes at most 8 bytes; a call for no value
//! writes the empty block.
inline constexpr std::uint64_t MostEncodedBytes(std::int32_t count) {
  return count <= 0 ? 1 : 9 * static_cast<std::uint64_t>(count) + 1;
}

//! The code byte of the value with pattern `bits`, or kRaw. `missing` is MissingBits().
inline unsigned CodeOf(std::uint64_t bits, std::uint64_t missing) {
  if (bits == missing) return kMissingCode;
  if ((bits & 0xFFFFFFFFu) == 0 && bits <= kBitsOfLargestCode) {
    // 0 <= x <= 253 here, so the truncation is defined.
    const std::int32_t i = static_cast<std::int32_t>(BitsDouble(bits));
    if (DoubleBits(kCodeValues[i]) == bits) return static_cast<unsigned>(i);
  }
  return kRaw;
}

//! Writes the stream of values[0..count) to out[0..), which has room for
//! MostEncodedBytes(count) bytes, and returns the bytes written. The blocks are those of the
//! store-by-store encoder below, built where they will stay: a block's header is filled in when
//! the block ends.
inline std::uint64_t EncodeInPlace(unsigned char* out, const double* values, std::int32_t count) {
  const std::uint64_t missing = MissingBits();
  unsigned char* header = out;  // the open block's header byte
  unsigned char* at = out + 1;  // where the open block's next byte goes
  unsigned codeCount = 0;
  unsigned rawCount = 0;
  for (std::int32_t k = 0; k < count; ++k) {
    const std::uint64_t bits = DoubleBits(values[k]);
    const unsigned code = CodeOf(bits, missing);
    if (code == kRaw) {
      if (rawCount == kMaxPerKind) {
        *header = static_cast<unsigned char>(codeCount * 16 + rawCount);
        header = at++;
        codeCount = 0;
        rawCount = 0;
      }
      std::memcpy(at, &bits, 8);
      at += 8;
      ++rawCount;
    } else {
      if (rawCount != 0 || codeCount == kMaxPerKind) {
        *header = static_cast<unsigned char>(codeCount * 16 + rawCount);
        header = at++;
        codeCount = 0;
        rawCount = 0;
      }
      *at++ = static_cast<unsigned char>(code);
      ++codeCount;
    }
  }
  *header = static_cast<unsigned char>(codeCount * 16 + rawCount);
  return static_cast<std::uint64_t>(at - out);
}

//! EncodeCompactValues with a plain result: 0, or kStatusWriteFailed. A store that offers room
//! in place (Writable and Commit, as the in-memory file does) gets its bytes written there when
//! the whole call fits; otherwise, and for the other stores, block by block with two writes
//! each. The bytes are the same either way.
template <class Store>
long EncodeValues(Store& store, const double* values, std::int32_t count) {
  if constexpr (requires(std::uint64_t n) {
                  store.Writable(n);
                  store.Commit(n);
                }) {
    if (unsigned char* at = store.Writable(MostEncodedBytes(count))) {
      store.Commit(EncodeInPlace(at, values, count));
      return 0;
    }
  }
  unsigned char blockBytes[1 + kMaxPerKind];  // header, then the code bytes
  std::uint64_t rawValues[kMaxPerKind];       // patterns of the raw values
  unsigned codeCount = 0;
  unsigned rawCount = 0;
  const std::uint64_t missing = MissingBits();

  for (std::int32_t k = 0; k < count; ++k) {
    const std::uint64_t bits = DoubleBits(values[k]);
    const unsigned code = CodeOf(bits, missing);
    if (code == kRaw) {
      if (rawCount == kMaxPerKind) {
        if (!WriteBlock(store, blockBytes, codeCount, rawValues, rawCount)) {
          return kStatusWriteFailed;
        }
        codeCount = 0;
        rawCount = 0;
      }
      rawValues[rawCount++] = bits;
    } else {
      if (rawCount != 0 || codeCount == kMaxPerKind) {
        if (!WriteBlock(store, blockBytes, codeCount, rawValues, rawCount)) {
          return kStatusWriteFailed;
        }
        codeCount = 0;
        rawCount = 0;
      }
      blockBytes[1 + codeCount++] = static_cast<unsigned char>(code);
    }
  }
  if (!WriteBlock(store, blockBytes, codeCount, rawValues, rawCount)) return kStatusWriteFailed;
  return 0;
}

}  // namespace compact_value_stream

//! Appends the stream of values[0..count) at the store's position. A count of 0 or less
//! writes the empty block. Returns success, or error 7 when the store wrote fewer bytes than
//! asked; blocks written before stay, and nothing is written after.
template <class Store>
PlainStatus EncodeCompactValues(Store& store, const double* values, std::int32_t count) {
  const long code = compact_value_stream::EncodeValues(store, values, count);
  return code == 0 ? PlainStatus() : ErrorStatus(code);
}

namespace compact_value_stream {

//! The framing shared by DecodeCompactValues and CopyCompactBlocks: reads blocks from `store`
//! until they hold `count` values, handing each to `take(block, h, r)`, where `block` holds the
//! header byte followed by the h + 8r body bytes. `take` returns 0 or a status code that ends
//! the call. Returns 0, kEndOfStream when the first header is missing, or the status code.
//!
//! A store that holds its bytes in memory (it has Held and Skip, as the in-memory file and the
//! merge's run buffer do)
//! hands its blocks to `take` where they lie; the others copy each block out first, with two
//! reads. The blocks, their checks and the results are the same either way.
template <class Store, class Take>
long ReadBlocks(Store& store, std::int32_t count, Take&& take) {
  if (count == 0) return 0;
  unsigned char block[kMaxBlockBytes];
  std::int64_t remaining = count;  // 64 bits: never overflows, however negative
  bool firstBlock = true;
  do {
    if constexpr (requires(std::uint64_t n) {
                    store.Held(&n);
                    store.Skip(n);
                  }) {
      std::uint64_t held = 0;
      const unsigned char* at = store.Held(&held);
      if (held != 0) {
        const unsigned h = at[0] >> 4;
        const unsigned r = at[0] & 15;
        const std::uint64_t blockBytes = 1 + h + 8 * r;
        if (held >= blockBytes && remaining >= h + r) {
          firstBlock = false;
          remaining -= h + r;
          store.Skip(blockBytes);
          const long code = take(at, h, r);
          if (code != 0) return code;
          continue;
        }
      }
    }
    if (StoreRead(store, block, 1) != 1) return firstBlock ? kEndOfStream : kStatusStorageFailed;
    firstBlock = false;
    const unsigned h = block[0] >> 4;
    const unsigned r = block[0] & 15;
    remaining -= h + r;
    if (remaining < 0) return kStatusWorkerFailed;  // the block holds more than was asked
    const std::uint64_t bodyBytes = h + 8 * r;
    if (StoreRead(store, block + 1, bodyBytes) != bodyBytes) return kStatusStorageFailed;
    const long code = take(block, h, r);
    if (code != 0) return code;
  } while (remaining != 0);
  return 0;
}

//! Decodes the h codes and r raw values of `block` (header first) to out[0..h + r); returns
//! out + h + r.
inline double* DecodeBlock(const unsigned char* block, unsigned h, unsigned r, double* out,
                           double missing) {
  for (unsigned j = 0; j < h; ++j) {
    const unsigned c = block[1 + j];
    out[j] = c == kMissingCode ? missing : kCodeValues[c];
  }
  // Value by value: at most 15, and a copy of unknown length costs more to start than that.
  for (unsigned j = 0; j < r; ++j) std::memcpy(out + h + j, block + 1 + h + 8 * j, 8);
  return out + h + r;
}

//! Copies the `bytes` bytes (1..kMaxBlockBytes) of one block in 16- or 8-byte pieces, the last
//! of them overlapping the one before, instead of a copy of unknown length.
inline void CopyBlockBytes(unsigned char* to, const unsigned char* from, std::uint64_t bytes) {
  if (bytes >= 16) {
    for (std::uint64_t i = 0; i + 16 <= bytes; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + bytes - 16, from + bytes - 16, 16);
  } else if (bytes >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + bytes - 8, from + bytes - 8, 8);
  } else {
    for (std::uint64_t i = 0; i < bytes; ++i) to[i] = from[i];
  }
}

}  // namespace compact_value_stream

namespace compact_value_stream {

//! DecodeCompactValues with a plain result: 0, kEndOfStream or the error code.
template <class Store>
long DecodeValues(Store& store, double* destination, std::int32_t count) {
  const double missing = BitsDouble(MissingBits());
  double* out = destination;
  return ReadBlocks(store, count, [&](const unsigned char* block, unsigned h, unsigned r) -> long {
    out = DecodeBlock(block, h, r, out, missing);
    return 0;
  });
}

//! CopyCompactBlocks with a plain result: 0, kEndOfStream or the error code.
template <class Source, class Target>
long CopyBlocks(Source& source, Target& target, std::int32_t count) {
  return ReadBlocks(source, count, [&](const unsigned char* block, unsigned h, unsigned r) -> long {
    const std::uint64_t blockBytes = 1 + h + 8 * r;
    if (StoreWrite(target, block, blockBytes) != blockBytes) {
      return kStatusWriteFailed;
    }
    return 0;
  });
}

}  // namespace compact_value_stream

//! Reads, from the store's position, the blocks that hold exactly `count` values into
//! destination[0..count). A count of 0 reads nothing. Statuses: the warning 320005 when the
//! store ends before the first header; 2 when it ends before a later header or inside a body;
//! 303 when a block holds more values than remain (the block's body stays unread). On failure
//! the destination holds the values of the complete blocks read.
template <class Store>
PlainStatus DecodeCompactValues(Store& store, double* destination, std::int32_t count) {
  using namespace compact_value_stream;
  const long code = DecodeValues(store, destination, count);
  if (code == 0) return PlainStatus();
  if (code == kEndOfStream) return EndOfRunWarning();
  return ErrorStatus(code);
}

//! As DecodeCompactValues, and also appends the bytes of the blocks read, header and body, to
//! kept[keptBytes..keptCapacity), advancing keptBytes: re-encoding the values would give the
//! same bytes, so a caller can pass the values on without encoding them again. A block that
//! does not fit the room left is status 303 (its body stays unread; for count >= 1, 9 * count
//! bytes always suffice for blocks that an encoder wrote).
template <class Store>
PlainStatus DecodeAndKeepCompactValues(Store& store, double* destination, std::int32_t count,
                                       unsigned char* kept, std::uint64_t keptCapacity,
                                       std::uint64_t& keptBytes) {
  using namespace compact_value_stream;
  const double missing = BitsDouble(MissingBits());
  double* out = destination;
  const long code =
      ReadBlocks(store, count, [&](const unsigned char* block, unsigned h, unsigned r) -> long {
        const std::uint64_t blockBytes = 1 + h + std::uint64_t{r} * 8;
        if (keptCapacity - keptBytes < blockBytes) return kStatusWorkerFailed;
        CopyBlockBytes(kept + keptBytes, block, blockBytes);
        keptBytes += blockBytes;
        out = DecodeBlock(block, h, r, out, missing);
        return 0;
      });
  if (code == 0) return PlainStatus();
  if (code == kEndOfStream) return EndOfRunWarning();
  return ErrorStatus(code);
}

//! Moves the blocks that hold exactly `count` values from the source's position to the
//! target's position, byte for byte, one write per block. A count of 0 moves nothing.
//! Statuses as DecodeCompactValues, except that a source ending before the first header gives
//! 320005 with the warning flag clear; and 7 when the target does not take a whole block.
template <class Source, class Target>
PlainStatus CopyCompactBlocks(Source& source, Target& target, std::int32_t count) {
  using namespace compact_value_stream;
  const long code = CopyBlocks(source, target, count);
  if (code == 0) return PlainStatus();
  if (code == kEndOfStream) return ErrorStatus(kStatusEndOfRun);
  return ErrorStatus(code);
}

}  // namespace QZMath_931
