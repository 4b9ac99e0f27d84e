// Support shared by the fuzz targets: a reader that takes fields from the front of the fuzzer's
// input (zeros once it runs out, so that every input means something), the check that ends the
// process on a broken expectation, bit-pattern helpers, and a reference parser of the compact
// value stream written from its documented byte format alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qzfilesort931r/QZCommon.h"
#include "qzfilesort931r/QZMemoryStorage.h"

//! Ends the process with a message when `condition` is false; libFuzzer then saves the input.
#define QZ_FUZZ_CHECK(condition)                                                               \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      __builtin_trap();                                                                        \
    }                                                                                          \
  } while (0)

namespace qzfuzz {

//! Takes fields from the front of the input; past its end every field reads as zero.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | (Byte() << 8));
  }
  std::uint64_t U64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{Byte()} << (8 * i);
    return value;
  }
  //! Bytes not read yet.
  std::size_t Remaining() const { return size_ - at_; }
  //! The unread bytes, without consuming them.
  const std::uint8_t* Rest() const { return data_ + at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

inline std::uint64_t Bits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline double FromBits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline constexpr std::uint64_t kMissingBits = 0xFFEFFFFFFFFFFFFFull;  // -DBL_MAX

//! True when both arrays hold the same bit patterns.
inline bool SameBits(const double* a, const double* b, std::size_t count) {
  return count == 0 || std::memcmp(a, b, count * sizeof(double)) == 0;
}

//! What one read call over the stream is expected to do, by the documented format: blocks of
//! a header h * 16 + r, h code bytes, then r raw values of 8 bytes; code 255 is the missing
//! value, code i any other the double i.
struct ExpectedRead {
  long code = 0;                       //!< 0, 320005 (end before the first header), 2 or 303
  std::size_t endPosition = 0;         //!< where the reader leaves the stream
  std::vector<double> values;          //!< values of the complete blocks read
  std::size_t blocksEnd = 0;           //!< end of the last complete block (start when none)
  std::vector<std::size_t> blockEnds;  //!< end of each complete block, in stream order
};

//! Walks the blocks of `stream` from `position` until they hold `count` values, as the readers
//! must. A store hands out what it has, so a short body leaves the reader at the end.
inline ExpectedRead ParseStream(const std::vector<std::uint8_t>& stream, std::size_t position,
                                std::int32_t count) {
  ExpectedRead e;
  e.endPosition = position;
  e.blocksEnd = position;
  if (count == 0) return e;
  std::int64_t remaining = count;
  bool first = true;
  for (;;) {
    if (e.endPosition >= stream.size()) {
      e.code = first ? 320005 : 2;
      return e;
    }
    first = false;
    const unsigned header = stream[e.endPosition];
    const unsigned h = header >> 4;
    const unsigned r = header & 15;
    ++e.endPosition;
    if (remaining - static_cast<std::int64_t>(h + r) < 0) {
      e.code = 303;
      return e;
    }
    remaining -= h + r;
    const std::size_t body = h + 8 * std::size_t{r};
    if (stream.size() - e.endPosition < body) {
      e.endPosition = stream.size();
      e.code = 2;
      return e;
    }
    const std::uint8_t* p = stream.data() + e.endPosition;
    for (unsigned j = 0; j < h; ++j) {
      e.values.push_back(p[j] == 255 ? FromBits(kMissingBits) : static_cast<double>(p[j]));
    }
    for (unsigned j = 0; j < r; ++j) {
      std::uint64_t bits = 0;
      for (int b = 7; b >= 0; --b) bits = (bits << 8) | p[h + 8 * j + b];
      e.values.push_back(FromBits(bits));
    }
    e.endPosition += body;
    e.blocksEnd = e.endPosition;
    e.blockEnds.push_back(e.endPosition);
    if (remaining == 0) return e;
  }
}

//! Opens `storage` for reading over exactly `bytes`.
inline void LoadStorage(QZCommon_931::QZMemoryStorage& storage,
                        const std::vector<std::uint8_t>& bytes) {
  int err = -1;
  QZ_FUZZ_CHECK(storage.Open("wb", &err) != 0);
  err = -1;
  QZ_FUZZ_CHECK(storage.Write(bytes.data(), bytes.size(), &err) == bytes.size());
  err = -1;
  QZ_FUZZ_CHECK(storage.Close(&err) != 0);
  err = -1;
  QZ_FUZZ_CHECK(storage.Open("rb", &err) != 0);
}

}  // namespace qzfuzz
