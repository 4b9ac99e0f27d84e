// Tests of the compact value stream: byte-exact blocks, the cut of blocks, the failure
// statuses, and round trips of random and awkward doubles through both byte stores and
// through CopyCompactBlocks, compared bit for bit.
#include "storage/CompactValueStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ShortWriteStorage.h"
#include "framework/NoThrowAlloc.h"
#include "qzfilesort931r/QZMemoryStorage.h"
#include "storage/QZInMemoryFile.h"

namespace QZMath_931 {
namespace {

using Bytes = std::vector<unsigned char>;
using QZCommon_931::QZMemoryStorage;
using QZCommon_931::QZMV;

double FromBits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::uint64_t ToBits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

//! The bytes of the doubles as they lie in memory.
Bytes RawBytes(std::initializer_list<double> values) {
  Bytes bytes;
  for (double v : values) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
    bytes.insert(bytes.end(), p, p + sizeof v);
  }
  return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes FileContents(QZInMemoryFile& file) {
  Bytes bytes(file.Size());
  EXPECT_EQ(file.Seek(0, 0), 0);
  EXPECT_EQ(file.Read(bytes.data(), bytes.size()), bytes.size());
  return bytes;
}

//! Appends `bytes` to the file and moves back to its start.
void LoadFile(QZInMemoryFile& file, const Bytes& bytes) {
  EXPECT_EQ(file.Write(bytes.data(), bytes.size()), bytes.size());
  EXPECT_EQ(file.Seek(0, 0), 0);
}

//! A storage open for reading that holds `bytes`.
void LoadStorage(QZMemoryStorage& storage, const Bytes& bytes) {
  int err = -1;
  ASSERT_NE(storage.Open("wb", &err), 0);
  ASSERT_EQ(storage.Write(bytes.data(), bytes.size(), &err), bytes.size());
  ASSERT_NE(storage.Close(&err), 0);
  ASSERT_NE(storage.Open("rb", &err), 0);
}

//! Fails the test unless `actual` and `expected` hold the same bit patterns.
void ExpectSameBits(const std::vector<double>& actual, const std::vector<double>& expected,
                    const std::string& where) {
  ASSERT_EQ(actual.size(), expected.size()) << where;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(ToBits(actual[i]), ToBits(expected[i])) << where << ", value " << i;
  }
}

//! A storage that takes `budget` bytes in all; the write that passes the budget stores the
//! part that fits and reports that count.
using qztest::ShortWriteStorage;

struct ByteExample {
  const char* name;
  std::vector<double> values;
  Bytes bytes;
};

std::vector<double> Repeat(double value, int n) {
  return std::vector<double>(n, value);
}

std::vector<ByteExample> ByteExamples() {
  const double missing = QZMV::Missing();
  const double tiny = std::ldexp(1.0, -50);
  std::vector<double> codesThenRaws;
  Bytes cut = {0xF0};
  for (int i = 0; i < 20; ++i) {
    codesThenRaws.push_back(i * 12.0);
    cut.push_back(static_cast<unsigned char>(i * 12));
    if (i == 14) cut.push_back(0x53);
  }
  for (double v : {0.5, -3.0, 1e300}) codesThenRaws.push_back(v);
  cut = Concat({cut, RawBytes({0.5, -3.0, 1e300})});

  Bytes fifteenRaws = {0x0F};
  for (int i = 0; i < 15; ++i) fifteenRaws = Concat({fifteenRaws, RawBytes({2.5})});

  return {
      {"IntegersThenRaw",
       {1.0, 2.0, 3.5},
       {0x21, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x40}},
      {"MissingThenCode", {missing, 7.0}, {0x20, 0xFF, 0x07}},
      {"RawThenCodeOpensBlock",
       {2.5, 1.0},
       {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x40, 0x10, 0x01}},
      {"Zero", {0.0}, {0x10, 0x00}},
      {"LargestCode", {253.0}, {0x10, 0xFD}},
      {"TwoFiftyFourIsRaw", {254.0}, Concat({{0x01}, RawBytes({254.0})})},
      {"TwoFiftyFiveIsRaw", {255.0}, Concat({{0x01}, RawBytes({255.0})})},
      {"MinusOneIsRaw", {-1.0}, Concat({{0x01}, RawBytes({-1.0})})},
      {"MinusZeroIsRaw", {-0.0}, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"TinyIsRaw", {tiny}, {0x01, 0, 0, 0, 0, 0, 0, 0xD0, 0x3C}},
      {"CodesCutAtFifteenThenRaws", codesThenRaws, cut},
      {"SixteenRaws", Repeat(2.5, 16), Concat({fifteenRaws, {0x01}, RawBytes({2.5})})},
      {"SixteenCodes", Repeat(9.0, 16), Concat({{0xF0}, Bytes(15, 0x09), {0x10, 0x09}})},
      {"NoValues", {}, {0x00}},
  };
}

TEST(CompactValueStreamTest, EncodesByteExactBlocksAndDecodesThem) {
  for (const ByteExample& example : ByteExamples()) {
    SCOPED_TRACE(example.name);
    const std::int32_t count = static_cast<std::int32_t>(example.values.size());

    QZInMemoryFile file;
    ASSERT_TRUE(EncodeCompactValues(file, example.values.data(), count).IsOK());
    EXPECT_EQ(FileContents(file), example.bytes);

    QZMemoryStorage storage;
    int err = -1;
    ASSERT_NE(storage.Open("wb", &err), 0);
    ASSERT_TRUE(EncodeCompactValues(storage, example.values.data(), count).IsOK());
    EXPECT_EQ(storage.Contents(), example.bytes);

    // Decoding a call for no values reads nothing, not even the empty block.
    const std::uint64_t unread = count == 0 ? example.bytes.size() : 0;
    std::vector<double> decoded(example.values.size());
    ASSERT_EQ(file.Seek(0, 0), 0);
    ASSERT_TRUE(DecodeCompactValues(file, decoded.data(), count).IsOK());
    EXPECT_EQ(file.Tell(), example.bytes.size() - unread);
    ExpectSameBits(decoded, example.values, "in-memory file");

    ASSERT_NE(storage.Close(&err), 0);
    ASSERT_NE(storage.Open("rb", &err), 0);
    std::fill(decoded.begin(), decoded.end(), 0.5);
    ASSERT_TRUE(DecodeCompactValues(storage, decoded.data(), count).IsOK());
    EXPECT_EQ(storage.Tell(&err), static_cast<std::int64_t>(example.bytes.size() - unread));
    ExpectSameBits(decoded, example.values, "storage");
  }
}

// Streams no encoder writes but a reader must accept: code 254, and empty blocks met while
// values are still wanted.
TEST(CompactValueStreamTest, DecodesCode254AndSkipsEmptyBlocks) {
  QZInMemoryFile file;
  LoadFile(file, {0x00, 0x20, 0xFE, 0xFF, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0});
  std::vector<double> decoded(3);
  ASSERT_TRUE(DecodeCompactValues(file, decoded.data(), 3).IsOK());
  EXPECT_EQ(file.Tell(), file.Size());
  ExpectSameBits(decoded, {254.0, QZMV::Missing(), 0.0}, "decoded");
}

struct FailureCase {
  const char* name;
  Bytes stream;
  std::int32_t count;
  long code;                  // status code of DecodeCompactValues
  bool warning;               // its warning flag
  std::uint64_t endPosition;  // where the source is left
  std::int32_t goodValues;    // values of the complete blocks before the failure
  std::size_t goodBytes;      // bytes of those blocks
};

std::vector<FailureCase> FailureCases() {
  const Bytes oneRaw = Concat({{0x01}, RawBytes({-2.0})});
  return {
      {"EmptyStore", {}, 1, 320005, true, 0, 0, 0},
      {"EndBeforeLaterHeader", {0x10, 0x04}, 2, 2, false, 2, 1, 2},
      {"EndAfterEmptyBlock", {0x00}, 1, 2, false, 1, 0, 1},
      {"BlockHoldsMoreThanAsked", {0x60, 1, 2, 3, 4, 5, 6}, 5, 303, false, 1, 0, 0},
      {"LaterBlockHoldsMore", Concat({oneRaw, {0x20, 1, 2}}), 2, 303, false, 10, 1, 9},
      {"ShortCodeBody", {0x30, 1, 2}, 3, 2, false, 3, 0, 0},
      {"ShortRawBody", {0x10, 0x03, 0x11, 0x03, 0, 0, 0, 0, 0xD0}, 3, 2, false, 9, 1, 2},
  };
}

TEST(CompactValueStreamTest, DecodeFailures) {
  for (const FailureCase& c : FailureCases()) {
    SCOPED_TRACE(c.name);
    std::vector<double> decoded(c.count + 8, 0.5);
    QZInMemoryFile file;
    LoadFile(file, c.stream);
    const QZStatus status = DecodeCompactValues(file, decoded.data(), c.count);
    EXPECT_EQ(status.GetCode(), c.code);
    EXPECT_EQ(status.IsWarning(), c.warning);
    EXPECT_EQ(status.IsError(), !c.warning);
    EXPECT_EQ(file.Tell(), c.endPosition);

    // The values of the complete blocks before the failure arrived; nothing beyond them.
    QZInMemoryFile prefix;
    LoadFile(prefix, c.stream);
    std::vector<double> expected(c.count + 8, 0.5);
    ASSERT_TRUE(DecodeCompactValues(prefix, expected.data(), c.goodValues).IsOK());
    ExpectSameBits(decoded, expected, "destination");

    QZMemoryStorage storage;
    LoadStorage(storage, c.stream);
    const QZStatus fromStorage = DecodeCompactValues(storage, decoded.data(), c.count);
    EXPECT_EQ(fromStorage.GetCode(), c.code);
    EXPECT_EQ(fromStorage.IsWarning(), c.warning);
  }
}

TEST(CompactValueStreamTest, CopyFailures) {
  for (const FailureCase& c : FailureCases()) {
    SCOPED_TRACE(c.name);
    QZInMemoryFile source;
    LoadFile(source, c.stream);
    QZMemoryStorage target;
    int err = -1;
    ASSERT_NE(target.Open("wb", &err), 0);
    const QZStatus status = CopyCompactBlocks(source, target, c.count);
    EXPECT_EQ(status.GetCode(), c.code);
    // At the end of a stream the copy gives 320005 as an error, not as a warning.
    EXPECT_FALSE(status.IsWarning());
    EXPECT_TRUE(status.IsError());
    EXPECT_EQ(source.Tell(), c.endPosition);

    // Exactly the complete blocks before the failure were copied.
    EXPECT_EQ(target.Contents(), Bytes(c.stream.begin(), c.stream.begin() + c.goodBytes));
  }
}

TEST(CompactValueStreamTest, ZeroCountsReadAndCopyNothing) {
  QZInMemoryFile source;
  LoadFile(source, {0x10, 0x05});
  QZMemoryStorage target;
  int err = -1;
  ASSERT_NE(target.Open("wb", &err), 0);
  double value = 0.5;
  EXPECT_TRUE(DecodeCompactValues(source, &value, 0).IsOK());
  EXPECT_TRUE(CopyCompactBlocks(source, target, 0).IsOK());
  EXPECT_EQ(source.Tell(), 0u);
  EXPECT_TRUE(target.Contents().empty());
  EXPECT_EQ(value, 0.5);

  // At the end of the stream too: nothing is read, so no end is reported.
  ASSERT_EQ(source.Seek(0, 2), 0);
  EXPECT_TRUE(DecodeCompactValues(source, &value, 0).IsOK());
  EXPECT_TRUE(CopyCompactBlocks(source, target, 0).IsOK());
}

//! Values that take codes and values that must stay raw, in a mix that makes blocks of every
//! shape.
std::vector<double> MixedValues() {
  std::vector<double> values;
  for (int i = 0; i < 40; ++i) values.push_back(i % 3 == 0 ? 0.5 + i : i);
  values.push_back(QZMV::Missing());
  return values;
}

// The store refuses bytes from any point on: the encoder stops with 7 at that block, and the
// store holds exactly the stream up to where it refused.
TEST(CompactValueStreamTest, EncodeStopsAtAShortWrite) {
  const std::vector<double> values = MixedValues();
  const std::int32_t count = static_cast<std::int32_t>(values.size());
  QZInMemoryFile reference;
  ASSERT_TRUE(EncodeCompactValues(reference, values.data(), count).IsOK());
  const Bytes full = FileContents(reference);

  for (std::uint64_t budget = 0; budget <= full.size(); ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    ShortWriteStorage storage(budget);
    int err = -1;
    ASSERT_NE(storage.Open("wb", &err), 0);
    const QZStatus status = EncodeCompactValues(storage, values.data(), count);
    if (budget == full.size()) {
      EXPECT_TRUE(status.IsOK());
    } else {
      EXPECT_TRUE(status.IsError());
      EXPECT_EQ(status.GetCode(), 7);
    }
    EXPECT_EQ(storage.Contents(), Bytes(full.begin(), full.begin() + budget));
  }
}

TEST(CompactValueStreamTest, EncodeIntoFileWithoutMemoryGives7) {
  struct FaultOff {
    ~FaultOff() { SetNoThrowAllocationFault(0); }
  } faultOff;
  const std::vector<double> values = MixedValues();
  QZInMemoryFile file;
  SetNoThrowAllocationFault(1, true);
  const QZStatus status =
      EncodeCompactValues(file, values.data(), static_cast<std::int32_t>(values.size()));
  EXPECT_EQ(status.GetCode(), 7);
  EXPECT_TRUE(status.IsError());
  EXPECT_EQ(file.Size(), 0u);
}

TEST(CompactValueStreamTest, CopyStopsAtAShortTargetWrite) {
  const std::vector<double> values = MixedValues();
  const std::int32_t count = static_cast<std::int32_t>(values.size());
  QZInMemoryFile source;
  ASSERT_TRUE(EncodeCompactValues(source, values.data(), count).IsOK());
  const Bytes full = FileContents(source);

  for (std::uint64_t budget = 0; budget < full.size(); budget += 7) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    ASSERT_EQ(source.Seek(0, 0), 0);
    ShortWriteStorage target(budget);
    int err = -1;
    ASSERT_NE(target.Open("wb", &err), 0);
    const QZStatus status = CopyCompactBlocks(source, target, count);
    EXPECT_TRUE(status.IsError());
    EXPECT_EQ(status.GetCode(), 7);
    EXPECT_EQ(target.Contents(), Bytes(full.begin(), full.begin() + budget));
  }
}

//! A storage that counts its Read and Write calls.
class CountingStorage : public QZMemoryStorage {
 public:
  std::uint64_t Read(void* buffer, std::uint64_t bytes, int* err) override {
    ++reads;
    return QZMemoryStorage::Read(buffer, bytes, err);
  }
  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override {
    ++writes;
    return QZMemoryStorage::Write(buffer, bytes, err);
  }
  int reads = 0;   //!< Read calls so far
  int writes = 0;  //!< Write calls so far
};

// The cost the callers plan with: two writes per encoded block, two reads per decoded block,
// and two reads and one write per copied block.
TEST(CompactValueStreamTest, StoreCallsPerBlock) {
  const std::vector<double> values = MixedValues();
  const std::int32_t count = static_cast<std::int32_t>(values.size());
  CountingStorage storage;
  int err = -1;
  ASSERT_NE(storage.Open("wb", &err), 0);
  ASSERT_TRUE(EncodeCompactValues(storage, values.data(), count).IsOK());
  const Bytes& stream = storage.Contents();
  int blocks = 0;
  for (std::size_t at = 0; at < stream.size(); ++blocks) {
    at += 1 + (stream[at] >> 4) + 8 * (stream[at] & 15);
  }
  EXPECT_GT(blocks, 3);
  EXPECT_EQ(storage.writes, 2 * blocks);

  ASSERT_NE(storage.Close(&err), 0);
  ASSERT_NE(storage.Open("rb", &err), 0);
  std::vector<double> decoded(values.size());
  ASSERT_TRUE(DecodeCompactValues(storage, decoded.data(), count).IsOK());
  EXPECT_EQ(storage.reads, 2 * blocks);

  ASSERT_EQ(storage.Seek(0, 0, &err), 0);
  CountingStorage target;
  ASSERT_NE(target.Open("wb", &err), 0);
  ASSERT_TRUE(CopyCompactBlocks(storage, target, count).IsOK());
  EXPECT_EQ(storage.reads, 4 * blocks);
  EXPECT_EQ(target.writes, blocks);
  EXPECT_EQ(target.Contents(), stream);
}

//! Doubles that a codec gets wrong most easily.
std::vector<double> NastyValues() {
  const std::uint64_t patterns[] = {
      0x7FF8000000000000ull,  // quiet NaN
      0xFFF8000000000000ull,  // negative quiet NaN
      0x7FF8000000000001ull,  // NaN with a payload in the low bits
      0xFFF0000000000001ull,  // negative signalling NaN
      0x7FF4000000000000ull,  // signalling NaN, low 32 bits zero
      0x7FF0000000000000ull,  // +infinity
      0xFFF0000000000000ull,  // -infinity
      0x0000000000000000ull,  // +0.0
      0x8000000000000000ull,  // -0.0
      0x0000000000000001ull,  // smallest denormal
      0x000FFFFFFFFFFFFFull,  // largest denormal
      0x0000000100000000ull,  // denormal, low 32 bits zero
      0x8000000100000000ull,  // negative denormal, low 32 bits zero
      0x3CD0000000000000ull,  // 2^-50
      0xBCD0000000000000ull,  // -2^-50
      0x3FF0000010000000ull,  // 1 + 2^-24: fraction bits in the high word only
      0x406FA00000000001ull,  // just above 253.0
      0x406F9FFFFFFFFFFFull,  // just below 253.0
      0xFFEFFFFFFFFFFFFEull,  // beside the missing value
      0x7FEFFFFFFFFFFFFFull,  // the largest double
  };
  std::vector<double> values;
  for (std::uint64_t p : patterns) values.push_back(FromBits(p));
  for (double v : {QZMV::Missing(), 253.0, 254.0, 255.0, 256.0, -1.0, 1.0, 252.5, 3.0000000000001,
                   1e-15, 2147483648.0, -2147483649.0}) {
    values.push_back(v);
  }
  return values;
}

std::vector<double> RandomValues(std::size_t n, std::mt19937_64& random) {
  const std::vector<double> nasty = NastyValues();
  std::vector<double> values;
  values.reserve(n);
  while (values.size() < n) {
    const std::uint64_t r = random();
    switch (r % 8) {
      case 0:
      case 1:
      case 2:  // runs of codes
        for (unsigned k = 0; k < 1 + (r >> 8) % 20; ++k) values.push_back((r >> 16) % 254);
        break;
      case 3:
        values.push_back(nasty[(r >> 8) % nasty.size()]);
        break;
      case 4:
        values.push_back(FromBits(random()));
        break;
      case 5:  // integers with fraction bits
        values.push_back(static_cast<double>((r >> 8) % 300) +
                         std::ldexp(1.0, -1 - (r >> 40) % 52));
        break;
      default:  // runs of raws
        for (unsigned k = 0; k < 1 + (r >> 8) % 20; ++k) {
          values.push_back(static_cast<double>(random() % 2000000) / 1000.0 - 1000.0);
        }
        break;
    }
  }
  values.resize(n);
  return values;
}

// Many encoding calls back to back, with every count that matters, decoded with the same
// counts from both stores, and copied from the in-memory file to a storage and decoded again.
TEST(CompactValueStreamTest, RoundTripsBitForBit) {
  std::mt19937_64 random(20240611);
  std::vector<std::int32_t> counts = {1, 0, 15, 16, 29, 30, 31, 0, 1, 45, 2};
  for (int i = 0; i < 300; ++i) counts.push_back(static_cast<std::int32_t>(random() % 70));
  counts.push_back(static_cast<std::int32_t>(NastyValues().size()));
  std::size_t total = 0;
  for (std::int32_t c : counts) total += c;
  std::vector<double> values = RandomValues(total - NastyValues().size(), random);
  for (double v : NastyValues()) values.push_back(v);

  QZInMemoryFile file;
  QZMemoryStorage storage;
  int err = -1;
  ASSERT_NE(storage.Open("wb", &err), 0);
  std::size_t at = 0;
  for (std::int32_t c : counts) {
    ASSERT_TRUE(EncodeCompactValues(file, values.data() + at, c).IsOK());
    ASSERT_TRUE(EncodeCompactValues(storage, values.data() + at, c).IsOK());
    at += c;
  }
  const Bytes encoded = FileContents(file);
  EXPECT_EQ(storage.Contents(), encoded);
  EXPECT_LT(encoded.size(), 8 * total);  // the codes did their work

  // Each call's values into a fresh destination, so a count mix-up cannot hide.
  auto decodeAll = [&](auto& store, const std::string& where) {
    std::vector<double> decoded;
    std::size_t from = 0;
    for (std::int32_t c : counts) {
      std::vector<double> part(c, 0.5);
      const QZStatus status = DecodeCompactValues(store, part.data(), c);
      ASSERT_TRUE(status.IsOK()) << where << ": code " << status.GetCode();
      ExpectSameBits(part, std::vector<double>(values.begin() + from, values.begin() + from + c),
                     where);
      decoded.insert(decoded.end(), part.begin(), part.end());
      from += c;
    }
    ExpectSameBits(decoded, values, where);
    double extra;
    const QZStatus end = DecodeCompactValues(store, &extra, 1);
    EXPECT_TRUE(end.IsWarning()) << where;
    EXPECT_EQ(end.GetCode(), 320005) << where;
  };

  ASSERT_EQ(file.Seek(0, 0), 0);
  decodeAll(file, "in-memory file");
  ASSERT_NE(storage.Close(&err), 0);
  ASSERT_NE(storage.Open("rb", &err), 0);
  decodeAll(storage, "storage");

  ASSERT_EQ(file.Seek(0, 0), 0);
  QZMemoryStorage copy;
  ASSERT_NE(copy.Open("wb", &err), 0);
  for (std::int32_t c : counts) ASSERT_TRUE(CopyCompactBlocks(file, copy, c).IsOK());
  EXPECT_EQ(file.Tell(), file.Size());
  EXPECT_EQ(copy.Contents(), encoded);
  ASSERT_NE(copy.Close(&err), 0);
  ASSERT_NE(copy.Open("rb", &err), 0);
  decodeAll(copy, "copied storage");
}

//! A file of `position` bytes, positioned at its end, whose chunks are those that hold them
//! (at least one): it has room in place up to the end of its last chunk.
void PrepareRoom(QZInMemoryFile& file, std::uint64_t position) {
  const Bytes filler(position + 1, 0xAA);
  ASSERT_EQ(file.Write(filler.data(), filler.size()), filler.size());
  file.Clear(position);
  ASSERT_EQ(file.Write(filler.data(), position), position);
}

// The in-memory file takes a call's blocks in place when they fit its chunk, and block by block
// with writes otherwise; a temporary storage always takes the writes. All three give the same
// bytes for every kind of value and every cut of blocks, and the in-place path ends a call
// where the writes would.
TEST(CompactValueStreamTest, InPlaceEncodingGivesTheBytesOfTheWrites) {
  const double missing = QZMV::Missing();
  std::vector<double> integers;  // 0..255 and their neighbours
  for (int i = 0; i <= 255; ++i) integers.push_back(i);
  std::vector<double> lowWordZero;  // patterns whose low 32 bits are zero
  for (std::uint64_t high :
       {0x00000000ull, 0x80000000ull, 0x3FF00000ull, 0x3FF00001ull, 0x406FA000ull, 0x406FC000ull,
        0x40700000ull, 0xBFF00000ull, 0x7FF00000ull, 0x7FF80000ull, 0xFFF00000ull, 0x00000001ull,
        0x3CD00000ull, 0x4060E000ull, 0xC0000000ull}) {
    lowWordZero.push_back(FromBits(high << 32));
  }
  std::vector<double> cuts;  // a full block of codes, raws past two full blocks, codes again
  for (int i = 0; i < 15; ++i) cuts.push_back(i);
  for (int i = 0; i < 31; ++i) cuts.push_back(0.25 + i);
  for (int i = 0; i < 16; ++i) cuts.push_back(7.0);
  std::mt19937_64 random(77);
  const struct {
    const char* name;
    std::vector<double> values;
  } kCases[] = {
      {"Nasty", NastyValues()},
      {"IntegersTo255", integers},
      {"LowWordZero", lowWordZero},
      {"MissingRuns", {missing, missing, 2.5, missing, 0.0, -0.0, missing}},
      {"FifteenCodesThenRaws", cuts},
      {"Random", RandomValues(2000, random)},
  };
  for (const auto& c : kCases) {
    const std::vector<double>& values = c.values;
    // Every count from 0 up to 40 at every start, so that blocks are cut at every place.
    for (std::size_t from = 0; from < values.size(); from += 1 + values.size() / 20) {
      for (std::int32_t count = 0; count <= 40 && from + count <= values.size(); ++count) {
        SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(from) + " count " +
                     std::to_string(count));
        const double* v = values.data() + from;
        QZMemoryStorage storage;
        int err = -1;
        ASSERT_NE(storage.Open("wb", &err), 0);
        ASSERT_TRUE(EncodeCompactValues(storage, v, count).IsOK());
        const Bytes expected = storage.Contents();
        ASSERT_LE(expected.size(), compact_value_stream::MostEncodedBytes(count));

        QZInMemoryFile inPlace;
        PrepareRoom(inPlace, 3);
        ASSERT_NE(inPlace.Writable(compact_value_stream::MostEncodedBytes(count)), nullptr);
        ASSERT_TRUE(EncodeCompactValues(inPlace, v, count).IsOK());
        EXPECT_EQ(inPlace.Tell(), 3 + expected.size());
        Bytes got = FileContents(inPlace);
        EXPECT_EQ(Bytes(got.begin() + 3, got.end()), expected);

        std::vector<double> decoded(count, 0.5);
        ASSERT_EQ(inPlace.Seek(3, 0), 0);
        ASSERT_TRUE(DecodeCompactValues(inPlace, decoded.data(), count).IsOK());
        // Decoding gives the values back (the missing value for any missing pattern), which
        // encode to the same bytes again.
        ASSERT_TRUE(EncodeCompactValues(storage, decoded.data(), count).IsOK());
        const Bytes twice = storage.Contents();
        EXPECT_EQ(Bytes(twice.begin() + static_cast<std::ptrdiff_t>(expected.size()), twice.end()),
                  expected);

        // Too little room left in the chunk: the call goes by writes, across the chunk's end.
        if (count % 7 != 0 && count != 1 && count != 16) continue;
        const std::uint64_t nearEnd = QZInMemoryFile::kChunkBytes - expected.size() / 2;
        QZInMemoryFile byWrites;
        PrepareRoom(byWrites, nearEnd);
        ASSERT_EQ(byWrites.Writable(compact_value_stream::MostEncodedBytes(count)), nullptr);
        ASSERT_TRUE(EncodeCompactValues(byWrites, v, count).IsOK());
        got = FileContents(byWrites);
        EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(nearEnd), got.end()), expected);
      }
    }
  }
}

}  // namespace
}  // namespace QZMath_931
