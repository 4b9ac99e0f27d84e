// The run format: byte-exact rows, the stored tie word, and how a reader tells the end of a
// run from a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "SortHarness.h"
#include "framework/Status.h"
#include "merge/RunReadBuffer.h"
#include "merge/RunReader.h"
#include "merge/RunWriter.h"
#include "merge/TieWord.h"
#include "qzfilesort931r/QZMemoryStorage.h"
#include "storage/CompactValueStream.h"

namespace QZMath_931 {
namespace {

using Bytes = std::vector<unsigned char>;

//! A memory storage whose Read or Tell can be made to misbehave.
class FaultyStorage : public QZCommon_931::QZMemoryStorage {
 public:
  // The budget is charged with the clipped request before the base class reads. With readLimit 5,
  // a request for 8 bytes gives 5 and the next gives 0. The spent case returns without touching
  // err, so a caller can notice it only by the byte count.
  std::uint64_t Read(void* buffer, std::uint64_t bytes, int* err) override {
    if (readLimit == 0) return 0;
    if (bytes > readLimit) bytes = readLimit;
    readLimit -= bytes;
    return QZMemoryStorage::Read(buffer, bytes, err);
  }
  // The fault is told by the negative result alone; err is left as the caller set it.
  std::int64_t Tell(int* err) override { return failTell ? -1 : QZMemoryStorage::Tell(err); }
  std::uint64_t readLimit = ~std::uint64_t{0};  //!< bytes Read still gives
  bool failTell = false;
};

//! A run of one storage, begun as chunk loading begins one.
struct TestRun {
  // Both offsets come from the position just after opening, so the run starts out empty. The run
  // keeps a plain pointer to the storage, which therefore has to outlive this object and the
  // readers made from it.
  explicit TestRun(QZCommon_931::QZMemoryStorage& storage) : storage(storage) {
    int err = -1;
    storage.Open("wb", &err);
    run = RunInfo{storage.Tell(&err), storage.Tell(&err), &storage, false};
  }
  //! A reader over the run with its buffers, after closing the storage as chunk storing does.
  RunReader Reader(std::uint32_t keyCount, std::uint32_t payloadCount) {
    int err = -1;
    // A test may ask for several readers in turn, and the storage can then be closed already or
    // still open from the last pass. The check covers both. Appending has to be finished before
    // this call.
    if (storage.IsOpen(&err)) storage.Close(&err);
    RunReader reader(run);
    reader.keyCount = keyCount;
    reader.payloadCount = payloadCount;
    // The extra slot is for the stored tie word, which follows the keys. With no keys at all the
    // buffer still has that one element.
    reader.keyBuffer.reset(new double[keyCount + 1]);
    // Without payload the pointer stays null, so payloadBuffer may be used only when payloadCount
    // is not 0.
    if (payloadCount != 0) reader.payloadBuffer.reset(new double[payloadCount]);
    return reader;
  }
  QZCommon_931::QZMemoryStorage& storage;
  RunInfo run;
};

// Takes ints so that values such as 0xC0 can be listed without a cast for each one.
Bytes BytesOf(std::initializer_list<int> list) {
  Bytes bytes;
  for (int b : list) bytes.push_back(static_cast<unsigned char>(b));
  return bytes;
}

// The stored form is the chunk number minus 99, as a double: 98 gives -1.0 and 352 gives 253.0. Up
// to 2^53 - 1 the subtraction and its reverse are exact, so each number must come back unchanged.
TEST(TieWord, StoredForms) {
  struct Case {
    std::uint64_t chunk;
    double stored;
  } cases[] = {{0, -99.0},
               {98, -1.0},
               {99, 0.0},
               {352, 253.0},
               {353, 254.0},
               {std::uint64_t{1} << 32, 4294967296.0 - 99.0},
               {(std::uint64_t{1} << 53) - 1, 9007199254740991.0 - 99.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    EXPECT_EQ(StoredTieWord(c.chunk), c.stored);
    EXPECT_EQ(TieWordFromStored(StoredTieWord(c.chunk)), c.chunk);
  }
  // Sums the writers never produce.
  EXPECT_EQ(TieWordFromStored(std::numeric_limits<double>::quiet_NaN()), std::uint64_t{1} << 63);
  // NaN and values too large for 64 bits both come back as 2^63, so a damaged tie word still gives
  // a defined number.
  EXPECT_EQ(TieWordFromStored(1e30), std::uint64_t{1} << 63);
  // Doubles near 2^63 are at least 1024 apart, so subtracting 99 rounds back to 2^63 and the
  // argument is really 2^63 + 4096. Adding 99 again is lost to rounding in the same way. The case
  // shows that numbers above the signed range convert as they are.
  EXPECT_EQ(TieWordFromStored(std::ldexp(1.0, 63) - 99.0 + 4096.0),
            (std::uint64_t{1} << 63) + 4096);
  // -100 + 99 is -1, which wraps to all ones in the unsigned result.
  EXPECT_EQ(TieWordFromStored(-100.0), ~std::uint64_t{0});
}

// Here the first byte 0x21 announces two one-byte codes and one raw value. 1.0 and 2.0 become the
// codes 01 and 02, and the tie word -99.0 does not fit a code, so its eight bytes follow, lowest
// first. That makes 1 + 2 + 8 = 11 bytes.
TEST(RunFormat, RowOfChunkZeroIsElevenBytesAndReadsBack) {
  QZCommon_931::QZMemoryStorage storage;
  TestRun t(storage);
  const double row[] = {1.0, 2.0, StoredTieWord(0)};
  ASSERT_TRUE(AppendRunValues(t.run, row, 3).IsOK());
  EXPECT_EQ(t.run.endOffset, 11);
  EXPECT_EQ(storage.Contents(),
            BytesOf({0x21, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x58, 0xC0}));
  RunReader reader = t.Reader(2, 0);
  ASSERT_TRUE(OpenRunForReading(reader).IsOK());
  EXPECT_TRUE(reader.readOpened);
  // Starts as true so that the check below proves that a good row clears the flag, and does not
  // merely leave it alone.
  bool end = true;
  ASSERT_TRUE(ReadRunRow(reader, end).IsOK());
  EXPECT_FALSE(end);
  EXPECT_EQ(reader.keyBuffer[0], 1.0);
  EXPECT_EQ(reader.keyBuffer[1], 2.0);
  EXPECT_EQ(reader.TieWord(), 0u);
  // The end of a run comes as a warning with its own code and with end set. An error, in contrast,
  // leaves end false, and the later tests hold the reader to that difference.
  const QZStatus last = ReadRunRow(reader, end);
  EXPECT_TRUE(last.IsWarning());
  EXPECT_EQ(last.GetCode(), kStatusEndOfRun);
  EXPECT_TRUE(end);
}

// The cases sit at the edge of the one-byte range. Chunk 352 is stored as 253.0 and still fits the
// code FD, so the row takes 4 bytes. Chunk 353 is stored as 254.0, which has to be written raw,
// and the same row grows to 11 bytes.
TEST(RunFormat, TieWordsTakeOneCodeOrARawValue) {
  struct Case {
    std::uint64_t chunk;
    Bytes bytes;
  } cases[] = {
      {99, BytesOf({0x30, 0x01, 0x02, 0x00})},
      {352, BytesOf({0x30, 0x01, 0x02, 0xFD})},
      {353, BytesOf({0x21, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x6F, 0x40})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    QZCommon_931::QZMemoryStorage storage;
    TestRun t(storage);
    const double row[] = {1.0, 2.0, StoredTieWord(c.chunk)};
    ASSERT_TRUE(AppendRunValues(t.run, row, 3).IsOK());
    EXPECT_EQ(storage.Contents(), c.bytes);
    RunReader reader = t.Reader(2, 0);
    ASSERT_TRUE(OpenRunForReading(reader).IsOK());
    bool end = false;
    ASSERT_TRUE(ReadRunRow(reader, end).IsOK());
    EXPECT_EQ(reader.TieWord(), c.chunk);
  }
}

// The payloads are encoded in the order A, B but the rows are appended as B, A. This is what a
// sorted run needs: the payload file is positioned at a row's blocks before they are copied behind
// its keys.
TEST(RunFormat, RowsWithPayloadRoundTrip) {
  QZCommon_931::QZMemoryStorage storage;
  TestRun t(storage);
  QZInMemoryFile payloads;
  const double payloadA[] = {2.5, QZCommon_931::QZMV::Missing(), -0.0};
  const double payloadB[] = {7.0, 1e300, std::numeric_limits<double>::denorm_min()};
  ASSERT_TRUE(EncodeCompactValues(payloads, payloadA, 3).IsOK());
  const std::uint64_t offsetB = payloads.Tell();
  ASSERT_TRUE(EncodeCompactValues(payloads, payloadB, 3).IsOK());
  const double keyB[] = {-4.0, StoredTieWord(400)};
  const double keyA[] = {8.0, StoredTieWord(400)};
  // AppendRunBlocks copies from the current position of the payload file, so the seek has to come
  // before each call. Without it row B would get the blocks of some other place.
  ASSERT_EQ(payloads.Seek(static_cast<std::int64_t>(offsetB), 0), 0);
  ASSERT_TRUE(AppendRunValues(t.run, keyB, 2).IsOK());
  ASSERT_TRUE(AppendRunBlocks(t.run, payloads, 3).IsOK());
  ASSERT_EQ(payloads.Seek(0, 0), 0);
  ASSERT_TRUE(AppendRunValues(t.run, keyA, 2).IsOK());
  ASSERT_TRUE(AppendRunBlocks(t.run, payloads, 3).IsOK());
  EXPECT_EQ(t.run.endOffset, static_cast<std::int64_t>(storage.Contents().size()));

  RunReader reader = t.Reader(1, 3);
  ASSERT_TRUE(OpenRunForReading(reader).IsOK());
  bool end = false;
  ASSERT_TRUE(ReadRunRow(reader, end).IsOK());
  EXPECT_EQ(reader.keyBuffer[0], -4.0);
  // Compared as bytes because == would accept 0.0 for -0.0, and the format has to keep the sign.
  EXPECT_EQ(std::memcmp(reader.payloadBuffer.get(), payloadB, sizeof payloadB), 0);
  ASSERT_TRUE(ReadRunRow(reader, end).IsOK());
  EXPECT_EQ(reader.TieWord(), 400u);
  EXPECT_EQ(std::memcmp(reader.payloadBuffer.get(), payloadA, sizeof payloadA), 0);
  EXPECT_EQ(ReadRunRow(reader, end).GetCode(), kStatusEndOfRun);
  EXPECT_TRUE(end);
}

// Rows appended through a RunAppender, over many flushes of its buffer, give the bytes, the end
// offset and the index entries of the same rows appended one call at a time: key rows with
// payload blocks as run generation writes them, and row bytes as a merge passes them on.
TEST(RunFormat, AppenderStoresTheBytesOfTheDirectAppends) {
  // The fixed seed makes every execution produce the same rows.
  std::mt19937_64 rng(11);
  // Codes, raw values, NaN and the awkward values of the sort tests.
  auto value = [&rng]() -> double {
    switch (rng() % 4) {
      case 0:
        return qztest::NastyValue(rng);
      case 1:
        return std::numeric_limits<double>::quiet_NaN();
      case 2:
        // Whole numbers from 0 to 255 fall on both sides of the edge between 253, which takes a
        // code, and 254, which is stored raw.
        return static_cast<double>(rng() % 256);
      default:
        // The shift leaves 53 bits, which a double holds exactly. Scaling gives 0 to just under
        // 8192, so the result lies between -1000 and 7192 and nearly always has a fraction, which
        // forces a raw value.
        return std::ldexp(static_cast<double>(rng() >> 11), -40) - 1e3;
    }
  };
  const std::uint32_t k = 2;
  const std::uint32_t p = 5;
  const int rows = 20000;  // about 40 flushes
  QZInMemoryFile payloads;
  std::vector<std::uint64_t> payloadAt;
  std::vector<std::vector<double>> keyRows;
  for (int i = 0; i < rows; ++i) {
    // Taken before encoding, so payloadAt[i] is where the blocks of row i begin.
    payloadAt.push_back(payloads.Tell());
    double payload[p];
    for (double& v : payload) v = value();
    ASSERT_TRUE(EncodeCompactValues(payloads, payload, p).IsOK());
    std::vector<double> row(k + 1);
    for (std::uint32_t c = 0; c < k; ++c) row[c] = value();
    // The stored tie words run from -99 to 200, so the rows mix raw tie words with coded ones.
    row[k] = StoredTieWord(static_cast<std::uint64_t>(i % 300));
    keyRows.push_back(row);
  }
  const std::uint32_t stride = 7;

  QZCommon_931::QZMemoryStorage direct;
  TestRun d(direct);
  for (int i = 0; i < rows; ++i) {
    // Nothing in this test sets an index on the direct and staged runs. Appending key rows with a
    // stride has to create it, which is checked further down.
    ASSERT_TRUE(AppendRunKeyRow(d.run, keyRows[i].data(), k + 1, i % 300, stride).IsOK());
    ASSERT_EQ(payloads.Seek(static_cast<std::int64_t>(payloadAt[i]), 0), 0);
    ASSERT_TRUE(AppendRunBlocks(d.run, payloads, p).IsOK());
  }
  QZCommon_931::QZMemoryStorage staged;
  TestRun a(staged);
  {
    RunAppender appender(a.run);
    ASSERT_TRUE(appender.IsReady());
    for (int i = 0; i < rows; ++i) {
      ASSERT_TRUE(appender.KeyRow(keyRows[i].data(), k + 1, i % 300, stride).IsOK());
      ASSERT_EQ(payloads.Seek(static_cast<std::int64_t>(payloadAt[i]), 0), 0);
      ASSERT_TRUE(appender.Blocks(payloads, p).IsOK());
    }
    EXPECT_LT(a.run.endOffset, d.run.endOffset);  // the last rows are still in the buffer
    // The end offset moves when bytes reach the storage, not when a row is accepted. A run may be
    // used only after a flush that succeeded, since until then its end offset leaves out the
    // buffered rows.
    ASSERT_TRUE(appender.Flush().IsOK());
  }
  EXPECT_TRUE(staged.Contents() == direct.Contents());
  EXPECT_EQ(a.run.endOffset, d.run.endOffset);
  ASSERT_TRUE(a.run.index && d.run.index);
  ASSERT_EQ(a.run.index->Entries(), d.run.index->Entries());
  for (std::size_t e = 0; e < d.run.index->Entries(); ++e) {
    EXPECT_EQ(a.run.index->EntryOffset(e), d.run.index->EntryOffset(e));
  }

  // A merge's pass: each row's bytes as read, into a run that keeps an index.
  RunReader reader = d.Reader(k, p);
  ASSERT_TRUE(OpenRunForReading(reader).IsOK());
  // Giving the reader a row buffer makes ReadRunRow keep the encoded bytes of each row next to the
  // decoded values. The capacity comes from the key and payload counts and has to be in place
  // before the first read.
  reader.rowByteCapacity = RowByteCapacity(k, p);
  reader.rowBytes.reset(new unsigned char[reader.rowByteCapacity]);
  QZCommon_931::QZMemoryStorage copy;
  TestRun c(copy);
  // Row is given no stride, so unlike with KeyRow the index has to exist before the first row is
  // passed on. It uses the same key count and stride as the direct run, or the entries could not
  // match.
  c.run.index = std::make_shared<RunIndex>(k, stride);
  RunAppender appender(c.run);
  for (bool end = false;;) {
    const PlainStatus status = ReadRunRow(reader, end);
    // The flag is tested before the status because the end of the run is a warning, for which IsOK
    // is false. A real failure leaves end false and is caught by the assertion.
    if (end) break;
    ASSERT_TRUE(status.IsOK());
    // The bytes go to the storage unchanged, while the decoded keys and tie word are handed over
    // for the index.
    ASSERT_TRUE(
        appender.Row(reader.rowBytes.get(), reader.rowByteCount, reader.keyBuffer.get()).IsOK());
  }
  ASSERT_TRUE(appender.Flush().IsOK());
  EXPECT_TRUE(copy.Contents() == direct.Contents());
  ASSERT_EQ(c.run.index->Entries(), d.run.index->Entries());
  for (std::size_t e = 0; e < d.run.index->Entries(); ++e) {
    EXPECT_EQ(c.run.index->EntryOffset(e), d.run.index->EntryOffset(e));
  }
}

//! A memory storage whose next Write takes only `shortBy` bytes fewer than asked, once.
class OnceShortStorage : public QZCommon_931::QZMemoryStorage {
 public:
  // The shortfall is 10 bytes: a request for 250 stores 240, and one for 10 or fewer stores
  // nothing. The fault clears itself before the write, so the next call would succeed. Each call
  // is counted, short or not.
  std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) override {
    ++writes;
    if (failNext) {
      failNext = false;
      bytes = bytes > 10 ? bytes - 10 : 0;
    }
    return QZMemoryStorage::Write(buffer, bytes, err);
  }
  bool failNext = false;
  int writes = 0;
};

// A short write fails the appender for good: the storage gets no byte after it, so a storage
// that would take the next write cannot make a run with a hole look whole. A storage whose
// position is not where the bytes end fails the flush too.
TEST(RunFormat, AppenderFailureIsKept) {
  OnceShortStorage storage;
  TestRun t(storage);
  RunAppender appender(t.run);
  const double row[] = {1.5, 2.5, StoredTieWord(3)};
  // Ten rows fit in the appender's buffer, so the first write to the storage is the one made by
  // Flush, with the fault armed.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(appender.KeyRow(row, 3, 3, 4).IsOK());
  storage.failNext = true;
  EXPECT_EQ(appender.Flush().GetCode(), kStatusWriteFailed);
  const int writes = storage.writes;
  // The storage would accept this write, as the fault has already cleared itself. The same error
  // must therefore come from what the appender remembers.
  EXPECT_EQ(appender.Flush().GetCode(), kStatusWriteFailed);
  // Rows may still be accepted while the buffer has room, so the loop goes on until one is
  // refused. The write count then shows that no attempt reached the storage.
  for (int i = 0; i < 10000 && !appender.KeyRow(row, 3, 3, 4).IsError(); ++i) {
  }
  EXPECT_TRUE(appender.KeyRow(row, 3, 3, 4).IsError());
  EXPECT_EQ(storage.writes, writes);
  // The storage took part of the bytes, but the run must not claim them.
  EXPECT_EQ(t.run.endOffset, 0);

  FaultyStorage lost;
  TestRun l(lost);
  RunAppender second(l.run);
  ASSERT_TRUE(second.KeyRow(row, 3, 3, 4).IsOK());
  // Switched on after the row is buffered, so it is the position check inside Flush that meets it.
  // The code is the one for a storage failure, not for a short write.
  lost.failTell = true;
  EXPECT_EQ(second.Flush().GetCode(), kStatusStorageFailed);
}

// Chunk 120 is stored as 120 - 99 = 21, which fits one code. The row is just the leading byte 0x10
// and that code.
TEST(RunFormat, KeyCountZeroHoldsTheTieWordAlone) {
  QZCommon_931::QZMemoryStorage storage;
  TestRun t(storage);
  const double row[] = {StoredTieWord(120)};
  ASSERT_TRUE(AppendRunValues(t.run, row, 1).IsOK());
  EXPECT_EQ(storage.Contents(), BytesOf({0x10, 21}));
  RunReader reader = t.Reader(0, 0);
  ASSERT_TRUE(OpenRunForReading(reader).IsOK());
  bool end = false;
  ASSERT_TRUE(ReadRunRow(reader, end).IsOK());
  EXPECT_EQ(reader.TieWord(), 120u);
}

// With nothing appended, the end equals the start. The first read has to report the end as a
// warning, not fail for want of a row.
TEST(RunFormat, EmptyRunEndsAtOnce) {
  QZCommon_931::QZMemoryStorage storage;
  TestRun t(storage);
  RunReader reader = t.Reader(1, 2);
  ASSERT_TRUE(OpenRunForReading(reader).IsOK());
  bool end = false;
  const QZStatus status = ReadRunRow(reader, end);
  EXPECT_EQ(status.GetCode(), kStatusEndOfRun);
  EXPECT_TRUE(status.IsWarning());
  EXPECT_TRUE(end);
}

TEST(RunFormat, PositionBeyondEndIs303) {
  QZCommon_931::QZMemoryStorage storage;
  TestRun t(storage);
  const double row[] = {1.0, StoredTieWord(99)};
  ASSERT_TRUE(AppendRunValues(t.run, row, 2).IsOK());
  RunReader reader = t.Reader(1, 0);
  // The row takes 3 bytes. The first read starts at 0, before the claimed end, and succeeds; the
  // second starts at 3, past the end. Only a position exactly at the end counts as the end of the
  // run, so this is an error.
  reader.endOffset = 1;  // the run claims less than its first row
  ASSERT_TRUE(OpenRunForReading(reader).IsOK());
  bool end = false;
  ASSERT_TRUE(ReadRunRow(reader, end).IsOK());
  EXPECT_EQ(ReadRunRow(reader, end).GetCode(), kStatusWorkerFailed);
  EXPECT_FALSE(end);
}

// The bytes stop exactly between the key part and the payload part. The end of the run is
// acceptable only before a row's key part, so reaching it here means that the run does not match
// the reader's payload count.
TEST(RunFormat, MissingPayloadPartIsInconsistentNotTheEnd) {
  QZCommon_931::QZMemoryStorage storage;
  TestRun t(storage);
  const double row[] = {1.0, StoredTieWord(99)};
  ASSERT_TRUE(AppendRunValues(t.run, row, 2).IsOK());  // key part only
  RunReader reader = t.Reader(1, 2);
  ASSERT_TRUE(OpenRunForReading(reader).IsOK());
  bool end = false;
  const QZStatus status = ReadRunRow(reader, end);
  EXPECT_TRUE(status.IsError());
  EXPECT_EQ(status.GetCode(), kStatusWorkerFailed);
  EXPECT_FALSE(end);
}

TEST(RunFormat, ShortReadInsideTheRunIsAFailureNotTheEnd) {
  FaultyStorage storage;
  TestRun t(storage);
  const double row[] = {1.0, 2.5, StoredTieWord(7)};
  ASSERT_TRUE(AppendRunValues(t.run, row, 3).IsOK());
  ASSERT_TRUE(AppendRunValues(t.run, row, 3).IsOK());
  RunReader reader = t.Reader(2, 0);
  ASSERT_TRUE(OpenRunForReading(reader).IsOK());
  bool end = false;
  ASSERT_TRUE(ReadRunRow(reader, end).IsOK());
  // Set only after the first row, so opening and one full row are known to work. The end offset
  // still promises a second row, which makes this a storage failure and not an inconsistent run.
  storage.readLimit = 0;  // the storage gives nothing more, though the run holds a row
  const QZStatus status = ReadRunRow(reader, end);
  EXPECT_TRUE(status.IsError());
  EXPECT_EQ(status.GetCode(), kStatusStorageFailed);
  EXPECT_FALSE(end);
}

// A failed position query must leave the run as it was, both when appending and when reading.
TEST(RunFormat, NegativePositionIsAStorageFailure) {
  FaultyStorage storage;
  TestRun t(storage);
  const double row[] = {1.0, StoredTieWord(7)};
  storage.failTell = true;
  const RunInfo before = t.run;
  EXPECT_EQ(AppendRunValues(t.run, row, 2).GetCode(), kStatusStorageFailed);
  EXPECT_EQ(t.run.endOffset, before.endOffset);
  storage.failTell = false;
  // A direct append keeps no memory of the failure: once the storage answers again, the same run
  // can go on. A RunAppender differs, as its first failure is final.
  ASSERT_TRUE(AppendRunValues(t.run, row, 2).IsOK());
  RunReader reader = t.Reader(1, 0);
  ASSERT_TRUE(OpenRunForReading(reader).IsOK());
  storage.failTell = true;
  bool end = false;
  EXPECT_EQ(ReadRunRow(reader, end).GetCode(), kStatusStorageFailed);
  EXPECT_FALSE(end);
}

TEST(RunFormat, OpeningAnOpenRunSeeksBackWithoutReopening) {
  QZCommon_931::QZMemoryStorage storage;
  TestRun t(storage);
  const double row[] = {3.0, StoredTieWord(100)};
  ASSERT_TRUE(AppendRunValues(t.run, row, 2).IsOK());
  RunReader reader = t.Reader(1, 0);
  int err = -1;
  // Reader has closed the storage, so it is opened here by hand to give OpenRunForReading one that
  // is already open. A result of 0 would mean refusal.
  ASSERT_NE(storage.Open("rb", &err), 0);
  bool end = false;
  ASSERT_TRUE(OpenRunForReading(reader).IsOK());
  ASSERT_TRUE(ReadRunRow(reader, end).IsOK());
  // Called after the only row has been consumed. Without the seek the next read would find the end
  // of the run instead of the row.
  ASSERT_TRUE(OpenRunForReading(reader).IsOK());  // back to offset 0
  ASSERT_TRUE(ReadRunRow(reader, end).IsOK());
  EXPECT_EQ(reader.keyBuffer[0], 3.0);
}

//! A storage that will not open for reading.
class NoReopenStorage : public QZCommon_931::QZMemoryStorage {
 public:
  // Only reading modes are refused, since TestRun has to open the storage for writing first.
  int Open(const char* mode, int* err) override {
    return mode[0] == 'r' ? 0 : QZMemoryStorage::Open(mode, err);
  }
};

TEST(RunFormat, RunThatCannotBeReopenedIsStatus2AndMarkedOpened) {
  NoReopenStorage storage;
  TestRun t(storage);
  RunReader reader = t.Reader(1, 0);
  EXPECT_EQ(OpenRunForReading(reader).GetCode(), kStatusStorageFailed);
  // The flag records that opening was attempted, not that it worked. Code that looks at it must
  // not take it as proof that the run can be read.
  EXPECT_TRUE(reader.readOpened);
}

// A merge reads its runs through a read buffer of RunReadBuffer::kBytes: rows that straddle
// its refills read back exactly, kept bytes included, and a storage that comes up short at any
// refill is a failure with every row before it intact, never the end of the run.
TEST(RunFormat, BufferedReaderReadsAcrossRefillsAndFailsOnShortReads) {
  const double missing = QZCommon_931::QZMV::Missing();
  std::vector<std::vector<double>> rows;  // key, tie word stored, then 3 payload values
  for (int i = 0; i < 9000; ++i) {
    const double key = i % 7 == 0 ? missing : i * 0.37;
    // The tie words and the first payload value switch between codes and raw values, so row
    // lengths vary and the refills cut rows at different places.
    rows.push_back({key, StoredTieWord(static_cast<std::uint64_t>(i % 500)),
                    static_cast<double>(i % 300), -0.0, i * 1e-310});
  }
  FaultyStorage storage;
  TestRun t(storage);
  std::vector<std::uint64_t> ends;  // run offset after each row
  for (const auto& row : rows) {
    // A row is written as two separate parts, keys with tie word and then payload, because the
    // reader decodes them as two parts.
    ASSERT_TRUE(AppendRunValues(t.run, row.data(), 2).IsOK());
    ASSERT_TRUE(AppendRunValues(t.run, row.data() + 2, 3).IsOK());
    ends.push_back(static_cast<std::uint64_t>(t.run.endOffset));
  }
  ASSERT_GT(ends.back(), 3 * RunReadBuffer::kBytes);
  // The whole run is read back once, without a limit, as the reference for the kept row bytes.
  const Bytes all = [&] {
    int err = -1;
    storage.Close(&err);
    storage.Open("rb", &err);
    Bytes bytes(ends.back());
    storage.Read(bytes.data(), bytes.size(), &err);
    return bytes;
  }();

  // Limits: none, then short at and around every refill.
  std::vector<std::uint64_t> limits = {~std::uint64_t{0}};
  // For a buffer of B bytes this adds B, B - 1 and B - 100, then the same around 2B and so on. A
  // limit of B lets the first refill through and starves the second; B - 1 cuts the first one
  // short. The loop condition keeps each of these limits below the run's length.
  for (std::uint64_t refill = 1; refill * RunReadBuffer::kBytes < ends.back(); ++refill) {
    for (std::uint64_t d : {0, 1, 100}) limits.push_back(refill * RunReadBuffer::kBytes - d);
  }
  for (bool keep : {false, true}) {
    for (std::uint64_t limit : limits) {
      SCOPED_TRACE(testing::Message() << "keep " << keep << ", limit " << limit);
      // The last pass has used up the budget, so it is restored before the run is opened again.
      storage.readLimit = ~std::uint64_t{0};
      RunReader reader = t.Reader(1, 3);
      ASSERT_TRUE(OpenRunForReading(reader).IsOK());
      if (keep) {
        reader.rowByteCapacity = RowByteCapacity(1, 3);
        reader.rowBytes.reset(new unsigned char[reader.rowByteCapacity]);
      }
      ASSERT_TRUE(AttachReadBuffer(reader).IsOK());
      // Set after opening and attaching, so the budget covers only what the row reads take from
      // here on.
      storage.readLimit = limit;
      std::size_t i = 0;
      QZStatus status;
      bool end = false;
      // The loop allows one call more than there are rows, to receive the end of the run. The
      // assertion inside stops an extra row before it is compared with rows[i].
      for (; i <= rows.size(); ++i) {
        status = ReadRunRow(reader, end);
        if (!status.IsOK()) break;
        ASSERT_LT(i, rows.size());
        EXPECT_EQ(std::memcmp(&reader.keyBuffer[0], &rows[i][0], 8), 0) << i;
        EXPECT_EQ(reader.TieWord(), TieWordFromStored(rows[i][1])) << i;
        EXPECT_EQ(std::memcmp(reader.payloadBuffer.get(), &rows[i][2], 24), 0) << i;
        if (keep) {
          // ends[i] is the offset after row i, so the row begins where the one before ended, and
          // the first begins at 0.
          const std::uint64_t start = i == 0 ? 0 : ends[i - 1];
          ASSERT_EQ(reader.rowByteCount, ends[i] - start) << i;
          EXPECT_TRUE(std::equal(all.begin() + start, all.begin() + ends[i], reader.rowBytes.get()))
              << i;
        }
      }
      if (limit >= ends.back()) {
        EXPECT_TRUE(end);
        EXPECT_EQ(status.GetCode(), kStatusEndOfRun);
        EXPECT_EQ(i, rows.size());
      } else {
        EXPECT_FALSE(end);
        EXPECT_TRUE(status.IsError());
        EXPECT_EQ(status.GetCode(), kStatusStorageFailed);
        // The last row given was i - 1, and its final byte has to lie within what the storage
        // delivered.
        EXPECT_LE(ends[i - 1], limit) << "a row was given past the storage's last byte";
      }
    }
  }
}

}  // namespace
}  // namespace QZMath_931
