// The stdio semantics that the sort relies on, as a table of call sequences run over the file
// storage (buffered and direct, with a large, a tiny and a one-byte buffer, with direct I/O
// refused at open or at the first transfer, and on tmpfs) and the memory storage, which must all
// give the same results. Also bulk round trips of many small calls and of unaligned sizes,
// seeks, reads after random seeks, reopening, and the counters.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/HostTestUtil.h"
#include "qzfilesort931r/QZCommon.h"
#include "qzfilesort931r/QZFileStorage.h"
#include "qzfilesort931r/QZMemoryStorage.h"

namespace QZCommon_931 {
namespace {

using Refusal = QZFileStorageFactory::DirectRefusal;

//! One kind of storage under test: a file storage with a given buffer size and I/O mode, or
//! memory.
struct StorageKind {
  const char* name;
  std::size_t fileBuffer;            //!< 0 for the memory storage
  bool direct = false;               //!< the file storage asks for O_DIRECT
  Refusal refusal = Refusal::kNone;  //!< how the file system is made to refuse it
  const char* parent = nullptr;      //!< the factory's parent directory; null: a scratch dir
};

void PrintTo(const StorageKind& kind, std::ostream* out) {
  *out << kind.name;
}

constexpr std::size_t kMiB = QZFileStorageFactory::kDefaultBufferBytes;

const StorageKind kKinds[] = {
    {"File1MiB", kMiB},
    {"FileBuffer4", 4},
    {"FileBuffer1", 1},
    {"Direct1MiB", kMiB, true},
    {"Direct4KiB", 4096, true},
    {"DirectBuffer1", 1, true},
    {"DirectRefusedAtOpen", 4096, true, Refusal::kAtOpen},
    {"DirectRefusedAtTransfer", 4096, true, Refusal::kAtTransfer},
    {"DirectOnTmpfs", 4096, true, Refusal::kNone, "/dev/shm"},
    {"Memory", 0},
};

//! Owns the factory of one kind and gives access to its counters.
class Harness {
 public:
  explicit Harness(const StorageKind& kind) {
    if (kind.fileBuffer != 0) {
      file_ = std::make_unique<QZFileStorageFactory>(
          kind.parent != nullptr ? std::string(kind.parent) : dir_.Path(), kind.fileBuffer);
      file_->SetDirectIO(kind.direct);
      file_->SetDirectRefusalForTesting(kind.refusal);
    } else {
      memory_ = std::make_unique<QZMemoryStorageFactory>();
    }
  }
  bool Ready() const { return memory_ != nullptr || file_->IsReady(); }
  std::unique_ptr<IQZTempFileStorage> Create() {
    int err = -1;
    IQZTempFileStorage* storage =
        file_ != nullptr ? file_->CreateStorage(&err) : memory_->CreateStorage(&err);
    return std::unique_ptr<IQZTempFileStorage>(storage);
  }
  QZStorageCounts Counts() const { return file_ != nullptr ? file_->Counts() : memory_->Counts(); }

 private:
  test::ScratchDir dir_;
  std::unique_ptr<QZFileStorageFactory> file_;
  std::unique_ptr<QZMemoryStorageFactory> memory_;
};

enum class Op { kOpen, kClose, kWrite, kRead, kSeek, kState };

//! One call and what it must give. kState checks the open state, IsEOF and Tell together.
struct Step {
  Op op;
  std::string text;         //!< kOpen: the mode; kWrite: the bytes; kRead: the bytes expected
  std::int64_t number = 0;  //!< kRead: bytes asked; kSeek: offset; kState: Tell
  int origin = SEEK_SET;    //!< kSeek
  long result = 0;          //!< kOpen/kClose: 1 or 0; kWrite: count; kSeek: 0 or -1; kState: mode
  bool eof = false;         //!< kState
};

Step Open(const char* mode, bool ok = true) {
  return {Op::kOpen, mode, 0, 0, ok ? 1 : 0};
}
Step Close(bool ok = true) {
  return {Op::kClose, "", 0, 0, ok ? 1 : 0};
}
Step Write(std::string bytes) {
  long n = static_cast<long>(bytes.size());
  return {Op::kWrite, std::move(bytes), 0, 0, n};
}
Step WriteRefused(std::string bytes) {
  return {Op::kWrite, std::move(bytes), 0, 0, 0};
}
Step Read(std::int64_t asked, std::string expected) {
  return {Op::kRead, std::move(expected), asked};
}
Step Seek(std::int64_t offset, int origin = SEEK_SET, bool ok = true) {
  return {Op::kSeek, "", offset, origin, ok ? 0 : -1};
}
// mode: 0 closed, 1 reading, 2 writing.
Step State(int mode, std::int64_t tell, bool eof = false) {
  return {Op::kState, "", tell, 0, mode, eof};
}

struct Script {
  const char* name;
  std::vector<Step> steps;
};

std::vector<Script> Scripts() {
  using namespace std::string_literals;
  return {
      {"NewStorageIsClosed", {State(0, -1)}},
      {"WriteThenReadBack",
       {Open("wb"), State(2, 0), Write("hello"), State(2, 5), Write(" world"), State(2, 11),
        Close(), State(0, -1), Open("rb"), State(1, 0), Read(11, "hello world"), State(1, 11),
        Close()}},
      {"ReadReachingTheEndSetsNoEof",
       {Open("wb"), Write("abcdef"), Close(), Open("rb"), Read(3, "abc"), Read(3, "def"),
        State(1, 6, false), Read(1, ""), State(1, 6, true), Read(4, ""), State(1, 6, true)}},
      {"ShortReadSetsEof",
       {Open("wb"), Write("abc"), Close(), Open("rb"), Read(5, "abc"), State(1, 3, true)}},
      {"LargeShortReadSetsEof",
       {Open("wb"), Write("abcdefghij"), Close(), Open("rb"), Read(2, "ab"), Read(100, "cdefghij"),
        State(1, 10, true)}},
      {"EmptyStorageReads",
       {Open("rb"), State(1, 0), Read(1, ""), State(1, 0, true), Close(), Open("wb"), Close(),
        Open("rb"), Read(8, ""), State(1, 0, true)}},
      {"WbTruncates",
       {Open("wb"), Write("abcdefgh"), Close(), Open("wb"), Write("xy"), Close(), Open("rb"),
        Read(10, "xy"), Close(), Open("wb"), Close(), Open("rb"), Read(1, ""), State(1, 0, true)}},
      {"RbReadsFromTheStartEachTime",
       {Open("wb"), Write("0123456789"), Close(), Open("rb"), Read(4, "0123"), Close(), Open("rb"),
        Read(4, "0123"), Read(100, "456789"), Close(), Open("rb"), Read(10, "0123456789"),
        Close()}},
      {"SeekToStartInReadClearsEof",
       {Open("wb"), Write("abcdef"), Close(), Open("rb"), Read(10, "abcdef"), State(1, 6, true),
        Seek(0), State(1, 0, false), Read(2, "ab"), Seek(0), Read(6, "abcdef"), State(1, 6),
        Read(1, ""), State(1, 6, true)}},
      {"SeekToStartInWriteOverwrites",
       {Open("wb"), Write("abcdef"), Seek(0), State(2, 0), Write("XY"), State(2, 2), Close(),
        Open("rb"), Read(10, "XYcdef")}},
      {"SeekInBothModesAndOrigins",
       {Open("wb"),
        Write("abcdef"),
        Seek(-2, SEEK_END),
        State(2, 4),
        Write("EF"),
        Seek(1, SEEK_SET),
        Seek(1, SEEK_CUR),
        State(2, 2),
        Write("C"),
        Seek(-1, SEEK_SET, false),
        State(2, 3),
        Seek(0, 99, false),
        Close(),
        Open("rb"),
        Seek(2, SEEK_SET),
        Read(2, "Cd"),
        Seek(-3, SEEK_CUR),
        Read(1, "b"),
        Seek(-1, SEEK_END),
        Read(5, "F"),
        State(1, 6, true),
        Seek(-10, SEEK_CUR, false),
        State(1, 6, true),
        Seek(100),
        State(1, 100, false),
        Read(1, ""),
        State(1, 100, true)}},
      {"WriteAfterSeekPastTheEndLeavesZeros",
       {Open("wb"), Write("ab"), Seek(4), Write("c"), State(2, 5), Close(), Open("rb"),
        Read(10, "ab\0\0c"s)}},
      {"WrongModesMoveNothing",
       {Open("wb"), Read(1, ""), Write("abc"), Read(3, ""), Close(), Open("rb"), WriteRefused("x"),
        Read(3, "abc"), Close(), WriteRefused("x"), Read(1, ""), Seek(0, SEEK_SET, false),
        State(0, -1), Close(false), Open("rb"), Read(5, "abc")}},
      {"ZeroByteCalls",
       {Open("wb"), Write(""), State(2, 0), Write("ab"), Write(""), Close(), Open("rb"),
        Read(0, ""), State(1, 0, false), Read(2, "ab"), Read(0, ""), State(1, 2, false)}},
      {"BadModesAreRefused",
       {Open("r+", false), Open("", false), Open("ab", false), State(0, -1), Open("wb"), Write("z"),
        Open("x", false), State(2, 1), Close(), Open("rb"), Read(2, "z")}},
      {"ReopeningAnOpenStorageClosesItFirst",
       {Open("wb"), Write("abc"), Open("rb"), State(1, 0), Read(4, "abc"), State(1, 3, true),
        Open("rb"), State(1, 0, false), Read(3, "abc"), Open("wb"), Write("d"), Open("wb"), Close(),
        Open("rb"), Read(1, ""), State(1, 0, true)}},
      {"NulAndHighBytes",
       {Open("wb"), Write("\0\xff\x80\x01"s), Close(), Open("rb"), Read(4, "\0\xff\x80\x01"s)}},
  };
}

void RunScript(IQZTempFileStorage& storage, const Script& script) {
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& step = script.steps[i];
    SCOPED_TRACE(testing::Message() << script.name << " step " << i);
    int err = -1;
    switch (step.op) {
      case Op::kOpen:
        EXPECT_EQ(storage.Open(step.text.c_str(), &err) != 0, step.result != 0);
        break;
      case Op::kClose:
        EXPECT_EQ(storage.Close(&err) != 0, step.result != 0);
        break;
      case Op::kWrite:
        EXPECT_EQ(storage.Write(step.text.data(), step.text.size(), &err),
                  static_cast<std::uint64_t>(step.result));
        break;
      case Op::kRead: {
        std::string got(static_cast<std::size_t>(step.number) + 1, '#');
        std::uint64_t n = storage.Read(got.data(), static_cast<std::uint64_t>(step.number), &err);
        ASSERT_LE(n, static_cast<std::uint64_t>(step.number));
        EXPECT_EQ(got.substr(0, n), step.text);
        EXPECT_EQ(got.substr(n, step.number + 1 - n),
                  std::string(static_cast<std::size_t>(step.number + 1 - n), '#'))
            << "wrote past the bytes it returned";
        break;
      }
      case Op::kSeek:
        EXPECT_EQ(storage.Seek(step.number, step.origin, &err), step.result);
        break;
      case Op::kState:
        EXPECT_EQ(storage.IsOpen(&err), step.result != 0);
        EXPECT_EQ(storage.IsOpenForRead(), step.result == 1);
        EXPECT_EQ(storage.IsOpenForWrite(), step.result == 2);
        EXPECT_EQ(storage.IsEOF(&err), step.eof);
        EXPECT_EQ(storage.Tell(&err), step.number);
        break;
    }
  }
}

class TempStorageTest : public testing::TestWithParam<StorageKind> {
 protected:
  // A kind on a file system of its own (tmpfs) is only tried where that is mounted.
  void SetUp() override {
    if (GetParam().parent != nullptr && !test::PathExists(GetParam().parent)) {
      GTEST_SKIP() << GetParam().parent << " is missing";
    }
  }
};

TEST_P(TempStorageTest, StdioSemantics) {
  for (const Script& script : Scripts()) {
    Harness harness(GetParam());
    ASSERT_TRUE(harness.Ready());
    std::unique_ptr<IQZTempFileStorage> storage = harness.Create();
    ASSERT_NE(storage, nullptr);
    RunScript(*storage, script);
  }
}

// Many calls of 1 to 136 bytes, with a few large ones, cross every buffer boundary; the
// bytes come back bit for bit through reads of other random sizes, twice.
TEST_P(TempStorageTest, ManySmallCallsRoundTrip) {
  Harness harness(GetParam());
  ASSERT_TRUE(harness.Ready());
  std::unique_ptr<IQZTempFileStorage> storage = harness.Create();
  ASSERT_NE(storage, nullptr);
  const std::size_t total = GetParam().fileBuffer == 1 ? 200000 : 3300000;
  std::mt19937_64 random(42);
  std::vector<unsigned char> data(total);
  for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());

  int err = -1;
  ASSERT_NE(storage->Open("wb", &err), 0);
  std::size_t done = 0;
  while (done < total) {
    std::size_t n = random() % 50 == 0 ? random() % 1500000 : 1 + random() % 136;
    n = std::min(n, total - done);
    ASSERT_EQ(storage->Write(data.data() + done, n, &err), n);
    done += n;
    ASSERT_EQ(storage->Tell(&err), static_cast<std::int64_t>(done));
  }
  ASSERT_NE(storage->Close(&err), 0);

  ASSERT_NE(storage->Open("rb", &err), 0);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<unsigned char> back(total);
    done = 0;
    while (done < total) {
      std::size_t n = random() % 50 == 0 ? random() % 1500000 : 1 + random() % 136;
      n = std::min(n, total - done);
      ASSERT_EQ(storage->Read(back.data() + done, n, &err), n);
      done += n;
      ASSERT_FALSE(storage->IsEOF(&err));
      ASSERT_EQ(storage->Tell(&err), static_cast<std::int64_t>(done));
    }
    unsigned char extra;
    EXPECT_EQ(storage->Read(&extra, 1, &err), 0u);
    EXPECT_TRUE(storage->IsEOF(&err));
    EXPECT_TRUE(back == data) << "pass " << pass;
    ASSERT_EQ(storage->Seek(0, SEEK_SET, &err), 0);
  }
  ASSERT_NE(storage->Close(&err), 0);

  QZStorageCounts counts = harness.Counts();
  EXPECT_EQ(counts.bytesWritten, total);
  EXPECT_EQ(counts.bytesRead, 2 * total);
  EXPECT_EQ(counts.liveBytes, total);
}

//! `bytes` random bytes, reproducible from `seed`.
std::vector<unsigned char> RandomBytes(std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<unsigned char> data(bytes);
  for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());
  return data;
}

//! A call size: mostly the codec's small calls, now and then one larger than a buffer.
std::size_t CallSize(std::mt19937_64& random) {
  return random() % 40 == 0 ? 1 + random() % 1500000 : 1 + random() % 136;
}

//! Opens `storage` for writing and writes `data` in calls of random sizes, checking Tell after
//! each; leaves it open.
void WriteInPieces(IQZTempFileStorage& storage, const std::vector<unsigned char>& data,
                   std::mt19937_64& random) {
  int err = -1;
  ASSERT_NE(storage.Open("wb", &err), 0);
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t n = std::min(CallSize(random), data.size() - done);
    ASSERT_EQ(storage.Write(data.data() + done, n, &err), n);
    done += n;
    ASSERT_EQ(storage.Tell(&err), static_cast<std::int64_t>(done));
  }
}

//! Reads the rest of an open storage in calls of random sizes until a read comes up short,
//! checking Tell and IsEOF on the way.
std::vector<unsigned char> ReadToTheEnd(IQZTempFileStorage& storage, std::mt19937_64& random) {
  std::vector<unsigned char> back;
  int err = -1;
  std::int64_t position = storage.Tell(&err);
  for (;;) {
    const std::size_t n = CallSize(random);
    const std::size_t old = back.size();
    back.resize(old + n);
    const std::uint64_t got = storage.Read(back.data() + old, n, &err);
    back.resize(old + got);
    position += static_cast<std::int64_t>(got);
    EXPECT_EQ(storage.Tell(&err), position);
    EXPECT_EQ(storage.IsEOF(&err), got < n);
    if (got < n) return back;
  }
}

// Sizes around the direct-I/O block and past a few buffers come back exactly, with exact
// positions and a short read at the end that sets IsEOF; reads after seeks to the block edges
// give the rest of the file; reopening for reading straight after writing, and for writing
// (a smaller, unaligned size) straight after reading, keeps the contract.
TEST_P(TempStorageTest, UnalignedSizesRoundTrip) {
  Harness harness(GetParam());
  ASSERT_TRUE(harness.Ready());
  const std::size_t sizes[] = {1, 511, 512, 4095, 4096, 4097, (std::size_t{3} << 20) + 3};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    std::mt19937_64 random(size);
    const std::vector<unsigned char> data = RandomBytes(size, size);
    std::unique_ptr<IQZTempFileStorage> storage = harness.Create();
    ASSERT_NE(storage, nullptr);
    WriteInPieces(*storage, data, random);
    int err = -1;
    ASSERT_NE(storage->Open("rb", &err), 0);
    EXPECT_EQ(storage->Tell(&err), 0);
    EXPECT_TRUE(ReadToTheEnd(*storage, random) == data);
    EXPECT_EQ(storage->Tell(&err), static_cast<std::int64_t>(size));

    for (const std::size_t offset :
         {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{4095},
          std::size_t{4096}, std::size_t{4097}, size / 2, size - 1}) {
      if (offset >= size) continue;
      SCOPED_TRACE(testing::Message() << "offset " << offset);
      ASSERT_EQ(storage->Seek(static_cast<std::int64_t>(offset), SEEK_SET, &err), 0);
      EXPECT_FALSE(storage->IsEOF(&err));
      EXPECT_EQ(storage->Tell(&err), static_cast<std::int64_t>(offset));
      std::vector<unsigned char> rest(size - offset + 7);
      ASSERT_EQ(storage->Read(rest.data(), rest.size(), &err), size - offset);
      EXPECT_TRUE(std::equal(data.begin() + offset, data.end(), rest.begin()));
      EXPECT_TRUE(storage->IsEOF(&err));
      EXPECT_EQ(storage->Tell(&err), static_cast<std::int64_t>(size));
    }

    const std::vector<unsigned char> smaller = RandomBytes(size / 2 + 1, size + 1);
    WriteInPieces(*storage, smaller, random);
    ASSERT_NE(storage->Close(&err), 0);
    ASSERT_NE(storage->Open("rb", &err), 0);
    EXPECT_TRUE(ReadToTheEnd(*storage, random) == smaller);
    EXPECT_EQ(storage->Tell(&err), static_cast<std::int64_t>(smaller.size()));
    ASSERT_NE(storage->Close(&err), 0);
  }
}

// The pattern of readers that share a storage: a seek to a random place (often just where the
// last read ended, or inside the bytes read last), then one to three reads of random sizes,
// now and then larger than a buffer or past the end; every read gives the file's bytes, Tell
// and IsEOF follow.
TEST_P(TempStorageTest, ReadsAfterRandomSeeks) {
  Harness harness(GetParam());
  ASSERT_TRUE(harness.Ready());
  const std::size_t size = (std::size_t{3} << 20) + 3;
  std::mt19937_64 random(7);
  const std::vector<unsigned char> data = RandomBytes(size, 11);
  std::unique_ptr<IQZTempFileStorage> storage = harness.Create();
  ASSERT_NE(storage, nullptr);
  WriteInPieces(*storage, data, random);
  int err = -1;
  ASSERT_NE(storage->Open("rb", &err), 0);
  std::size_t position = 0;
  std::size_t lastStart = 0;
  const int steps = GetParam().fileBuffer == 1 ? 300 : 3000;
  for (int step = 0; step < steps; ++step) {
    const int where = static_cast<int>(random() % 4);
    std::size_t target = random() % (size + 2);
    if (where == 0) target = position;
    if (where == 1) target = lastStart + (position - lastStart) / 2;
    ASSERT_EQ(storage->Seek(static_cast<std::int64_t>(target), SEEK_SET, &err), 0);
    position = lastStart = target;
    for (int call = 0, calls = 1 + static_cast<int>(random() % 3); call < calls; ++call) {
      const std::size_t n = random() % 8 == 0 ? random() % 1500000 : 1 + random() % 20000;
      std::vector<unsigned char> back(n);
      const std::size_t expected = position >= size ? 0 : std::min(n, size - position);
      ASSERT_EQ(storage->Read(back.data(), n, &err), expected) << "step " << step;
      ASSERT_TRUE(std::equal(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(expected),
                             data.begin() + static_cast<std::ptrdiff_t>(position)))
          << "step " << step;
      position += expected;
      ASSERT_EQ(storage->Tell(&err), static_cast<std::int64_t>(position));
      ASSERT_EQ(storage->IsEOF(&err), expected < n) << "step " << step;
      if (expected < n) break;
    }
  }
  ASSERT_NE(storage->Close(&err), 0);
}

// Writes after seeks overwrite in place, at unaligned and aligned places, extend the file at
// its end and past it (leaving zeros); a model of the file gives the bytes expected.
TEST_P(TempStorageTest, WritesAfterSeeksOverwrite) {
  Harness harness(GetParam());
  ASSERT_TRUE(harness.Ready());
  std::unique_ptr<IQZTempFileStorage> storage = harness.Create();
  ASSERT_NE(storage, nullptr);
  std::mt19937_64 random(7);
  std::vector<unsigned char> model = RandomBytes((std::size_t{3} << 20) + 3, 1);
  WriteInPieces(*storage, model, random);
  struct Piece {
    std::int64_t offset;
    int origin;
    std::size_t bytes;
  };
  const Piece pieces[] = {{4097, SEEK_SET, 10000}, {1 << 20, SEEK_SET, 4096}, {-3, SEEK_END, 5},
                          {100, SEEK_END, 3},      {-8192, SEEK_CUR, 8192},   {0, SEEK_SET, 1}};
  int err = -1;
  std::uint64_t seed = 2;
  for (const Piece& piece : pieces) {
    SCOPED_TRACE(testing::Message() << "offset " << piece.offset << " origin " << piece.origin);
    const std::int64_t base = piece.origin == SEEK_SET   ? 0
                              : piece.origin == SEEK_END ? static_cast<std::int64_t>(model.size())
                                                         : storage->Tell(&err);
    ASSERT_EQ(storage->Seek(piece.offset, piece.origin, &err), 0);
    const std::size_t at = static_cast<std::size_t>(base + piece.offset);
    ASSERT_EQ(storage->Tell(&err), static_cast<std::int64_t>(at));
    const std::vector<unsigned char> bytes = RandomBytes(piece.bytes, seed++);
    ASSERT_EQ(storage->Write(bytes.data(), bytes.size(), &err), bytes.size());
    EXPECT_EQ(storage->Tell(&err), static_cast<std::int64_t>(at + bytes.size()));
    if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
  }
  ASSERT_NE(storage->Close(&err), 0);
  ASSERT_NE(storage->Open("rb", &err), 0);
  EXPECT_TRUE(ReadToTheEnd(*storage, random) == model);
}

TEST_P(TempStorageTest, Counters) {
  Harness harness(GetParam());
  ASSERT_TRUE(harness.Ready());
  int err = -1;
  QZStorageCounts counts = harness.Counts();
  EXPECT_EQ(counts.created, 0u);
  EXPECT_EQ(counts.live, 0u);

  std::vector<std::unique_ptr<IQZTempFileStorage>> storages;
  for (int i = 0; i < 3; ++i) storages.push_back(harness.Create());
  const std::string bytes(1000, 'q');
  for (std::size_t i = 0; i < storages.size(); ++i) {
    ASSERT_NE(storages[i]->Open("wb", &err), 0);
    ASSERT_EQ(storages[i]->Write(bytes.data(), 100 * (i + 1), &err), 100 * (i + 1));
    ASSERT_NE(storages[i]->Close(&err), 0);
  }
  counts = harness.Counts();
  EXPECT_EQ(counts.created, 3u);
  EXPECT_EQ(counts.live, 3u);
  EXPECT_EQ(counts.peakLive, 3u);
  EXPECT_EQ(counts.bytesWritten, 600u);
  EXPECT_EQ(counts.bytesRead, 0u);
  EXPECT_EQ(counts.liveBytes, 600u);
  EXPECT_EQ(counts.peakLiveBytes, 600u);

  // Reading counts the bytes returned; truncating and destroying give the bytes back.
  char buffer[1000];
  ASSERT_NE(storages[2]->Open("rb", &err), 0);
  EXPECT_EQ(storages[2]->Read(buffer, 1000, &err), 300u);
  ASSERT_NE(storages[2]->Close(&err), 0);
  ASSERT_NE(storages[2]->Open("wb", &err), 0);
  ASSERT_NE(storages[2]->Close(&err), 0);
  storages.erase(storages.begin());
  counts = harness.Counts();
  EXPECT_EQ(counts.created, 3u);
  EXPECT_EQ(counts.live, 2u);
  EXPECT_EQ(counts.peakLive, 3u);
  EXPECT_EQ(counts.bytesWritten, 600u);
  EXPECT_EQ(counts.bytesRead, 300u);
  EXPECT_EQ(counts.liveBytes, 200u);
  EXPECT_EQ(counts.peakLiveBytes, 600u);

  storages.clear();
  counts = harness.Counts();
  EXPECT_EQ(counts.live, 0u);
  EXPECT_EQ(counts.liveBytes, 0u);
  EXPECT_EQ(counts.created, 3u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TempStorageTest, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<StorageKind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace QZCommon_931
