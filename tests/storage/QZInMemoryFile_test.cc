// Tests of QZInMemoryFile: growth by whole chunks, reads and writes across chunk boundaries,
// seeking, overwriting, and a chunk allocation that fails.
#include "storage/QZInMemoryFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "framework/NoThrowAlloc.h"

namespace QZMath_931 {
namespace {

constexpr std::uint64_t kChunk = QZInMemoryFile::kChunkBytes;

std::vector<unsigned char> RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(n);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

//! The file's whole contents, read from the start; leaves the position at the end.
std::vector<unsigned char> Contents(QZInMemoryFile& file) {
  std::vector<unsigned char> bytes(file.Size());
  EXPECT_EQ(file.Seek(0, 0), 0);
  EXPECT_EQ(file.Read(bytes.data(), bytes.size()), bytes.size());
  return bytes;
}

//! A file holding `n` random bytes, positioned at its end.
void Fill(QZInMemoryFile& file, std::size_t n, std::uint32_t seed = 1) {
  const std::vector<unsigned char> bytes = RandomBytes(n, seed);
  ASSERT_EQ(file.Write(bytes.data(), n), n);
}

//! Turns an injected allocation fault off however the test ends.
struct FaultOff {
  ~FaultOff() { SetNoThrowAllocationFault(0); }
};

TEST(QZInMemoryFileTest, NewFileIsEmpty) {
  QZInMemoryFile file;
  unsigned char buffer[16];
  EXPECT_EQ(file.Tell(), 0u);
  EXPECT_EQ(file.Size(), 0u);
  EXPECT_EQ(file.ChunkCount(), 0u);
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(file.Read(buffer, 1), 0u);
  EXPECT_EQ(file.Seek(0, 0), 0);
  EXPECT_EQ(file.Seek(1, 0), -1);
  EXPECT_EQ(file.Tell(), 0u);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_TRUE(file.IsEOF());
  file.Close();
  EXPECT_TRUE(file.IsOpen());
}

TEST(QZInMemoryFileTest, GrowsByWholeChunks) {
  QZInMemoryFile file;
  Fill(file, kChunk);
  EXPECT_EQ(kChunk, 1048512u);
  EXPECT_EQ(file.ChunkCount(), 1u);
  EXPECT_EQ(file.Size(), kChunk);
  const unsigned char one = 0x5A;
  ASSERT_EQ(file.Write(&one, 1), 1u);
  EXPECT_EQ(file.ChunkCount(), 2u);
  EXPECT_EQ(file.Size(), kChunk + 1);
  EXPECT_EQ(file.Tell(), kChunk + 1);
}

// One large write that spans several chunks, and tiny writes that straddle a boundary, read
// back after a seek both in one call and in the codec's small pieces.
TEST(QZInMemoryFileTest, WritesAcrossChunkBoundariesReadBack) {
  QZInMemoryFile file;
  const std::vector<unsigned char> expected = RandomBytes(3 * kChunk + 1000, 7);
  const std::size_t start = kChunk - 37;  // the first boundary lies 37 bytes into the write
  Fill(file, start, 3);
  ASSERT_EQ(file.Write(expected.data(), expected.size()), expected.size());
  EXPECT_EQ(file.ChunkCount(), 5u);  // the write ends 963 bytes into the fifth chunk

  ASSERT_EQ(file.Seek(static_cast<std::int64_t>(start), 0), 0);
  std::vector<unsigned char> whole(expected.size());
  ASSERT_EQ(file.Read(whole.data(), whole.size()), whole.size());
  EXPECT_EQ(whole, expected);

  ASSERT_EQ(file.Seek(static_cast<std::int64_t>(start), 0), 0);
  std::vector<unsigned char> pieces;
  unsigned char buffer[136];
  std::mt19937 random(11);
  for (std::uint64_t got = 1; got != 0;) {
    got = file.Read(buffer, 1 + random() % sizeof buffer);
    pieces.insert(pieces.end(), buffer, buffer + got);
  }
  EXPECT_EQ(pieces, expected);

  // Tiny writes that straddle the second boundary overwrite in place.
  const std::vector<unsigned char> patch = RandomBytes(9, 13);
  for (std::uint64_t at = 2 * kChunk - 9; at <= 2 * kChunk; ++at) {
    ASSERT_EQ(file.Seek(static_cast<std::int64_t>(at), 0), 0);
    ASSERT_EQ(file.Write(patch.data(), patch.size()), patch.size());
    unsigned char back[9];
    ASSERT_EQ(file.Seek(static_cast<std::int64_t>(at), 0), 0);
    ASSERT_EQ(file.Read(back, sizeof back), sizeof back);
    EXPECT_EQ(std::vector<unsigned char>(back, back + 9), patch) << "at " << at;
  }
  EXPECT_EQ(file.Size(), start + expected.size());
}

TEST(QZInMemoryFileTest, SeekOnHundredByteFile) {
  struct Case {
    std::uint64_t from;  // position before the seek
    std::int64_t offset;
    int origin;
    int result;
    std::uint64_t to;  // position after the seek
  };
  const Case cases[] = {
      {0, -8, 2, 0, 92},   {92, -200, 2, -1, 92}, {50, 0, 3, -2, 50},  {50, 0, -1, -2, 50},
      {0, 100, 0, 0, 100}, {0, 101, 0, -1, 0},    {10, -1, 0, -1, 10}, {10, 5, 1, 0, 15},
      {10, -10, 1, 0, 0},  {10, -11, 1, -1, 10},  {10, 90, 1, 0, 100}, {10, 91, 1, -1, 10},
      {30, 0, 2, 0, 100},  {30, 1, 2, -1, 30},    {30, -100, 2, 0, 0}, {30, INT64_MIN, 2, -1, 30},
  };
  QZInMemoryFile file;
  Fill(file, 100);
  for (const Case& c : cases) {
    ASSERT_EQ(file.Seek(static_cast<std::int64_t>(c.from), 0), 0);
    EXPECT_EQ(file.Seek(c.offset, c.origin), c.result)
        << "from " << c.from << " offset " << c.offset << " origin " << c.origin;
    EXPECT_EQ(file.Tell(), c.to) << "from " << c.from << " offset " << c.offset;
  }
  EXPECT_EQ(file.Size(), 100u);
}

TEST(QZInMemoryFileTest, ReadStopsAtTheEnd) {
  QZInMemoryFile file;
  Fill(file, 100);
  const std::vector<unsigned char> expected = Contents(file);
  ASSERT_EQ(file.Seek(80, 0), 0);
  unsigned char buffer[50];
  ASSERT_EQ(file.Read(buffer, 50), 20u);
  EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 20),
            std::vector<unsigned char>(expected.begin() + 80, expected.end()));
  EXPECT_EQ(file.Tell(), 100u);
  EXPECT_TRUE(file.IsEOF());
  EXPECT_EQ(file.Read(buffer, 50), 0u);
  EXPECT_EQ(file.Tell(), 100u);
}

TEST(QZInMemoryFileTest, OverwriteKeepsSizeUnlessItPassesTheEnd) {
  QZInMemoryFile file;
  Fill(file, 100);
  std::vector<unsigned char> expected = Contents(file);
  const std::vector<unsigned char> patch = RandomBytes(20, 5);

  ASSERT_EQ(file.Seek(10, 0), 0);
  ASSERT_EQ(file.Write(patch.data(), patch.size()), 20u);
  EXPECT_EQ(file.Tell(), 30u);
  EXPECT_EQ(file.Size(), 100u);
  std::copy(patch.begin(), patch.end(), expected.begin() + 10);
  EXPECT_EQ(Contents(file), expected);

  ASSERT_EQ(file.Seek(90, 0), 0);
  ASSERT_EQ(file.Write(patch.data(), patch.size()), 20u);
  EXPECT_EQ(file.Size(), 110u);
  expected.resize(110);
  std::copy(patch.begin(), patch.end(), expected.begin() + 90);
  EXPECT_EQ(Contents(file), expected);
}

TEST(QZInMemoryFileTest, ZeroByteWriteChangesNothing) {
  const unsigned char byte = 1;
  QZInMemoryFile empty;
  EXPECT_EQ(empty.Write(&byte, 0), 0u);
  EXPECT_EQ(empty.ChunkCount(), 0u);
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(empty.Tell(), 0u);

  // At the end of a full chunk a zero-byte write must not add the next chunk.
  QZInMemoryFile full;
  Fill(full, kChunk);
  EXPECT_EQ(full.Write(&byte, 0), 0u);
  EXPECT_EQ(full.ChunkCount(), 1u);
  EXPECT_EQ(full.Size(), kChunk);
  EXPECT_EQ(full.Tell(), kChunk);
}

TEST(QZInMemoryFileTest, FailedChunkAllocationLeavesTheFileUnchanged) {
  FaultOff faultOff;
  QZInMemoryFile file;
  Fill(file, kChunk - 10);
  ASSERT_EQ(file.Seek(100, 0), 0);
  const std::vector<unsigned char> before = Contents(file);
  ASSERT_EQ(file.Seek(100, 0), 0);
  const std::vector<unsigned char> big = RandomBytes(3 * kChunk, 9);

  // The write needs three more chunks; the second of them cannot be had.
  SetNoThrowAllocationFault(2);
  EXPECT_EQ(file.Write(big.data(), big.size()), 0u);
  SetNoThrowAllocationFault(0);
  EXPECT_EQ(file.Tell(), 100u);
  EXPECT_EQ(file.Size(), kChunk - 10);
  EXPECT_EQ(file.ChunkCount(), 2u);  // the chunk that was had stays for later writes
  EXPECT_EQ(Contents(file), before);

  // A small write that crosses into the kept chunk needs no allocation.
  SetNoThrowAllocationFault(1, true);
  const unsigned char twenty[20] = {};
  EXPECT_EQ(file.Write(twenty, sizeof twenty), sizeof twenty);
  SetNoThrowAllocationFault(0);
  EXPECT_EQ(file.Size(), kChunk + 10);

  ASSERT_EQ(file.Seek(100, 0), 0);
  ASSERT_EQ(file.Write(big.data(), big.size()), big.size());
  EXPECT_EQ(file.ChunkCount(), 4u);
  std::vector<unsigned char> expected(before.begin(), before.begin() + 100);
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(Contents(file), expected);
}

// Room in place exists only inside an allocated chunk; what is committed there reads back as
// a Write of it would, and Clear empties the file but keeps the chunks asked for.
TEST(QZInMemoryFileTest, WritableRoomCommitAndClear) {
  QZInMemoryFile file;
  EXPECT_EQ(file.Writable(1), nullptr);  // no chunk yet
  Fill(file, 10);
  const std::vector<unsigned char> head = Contents(file);

  unsigned char* room = file.Writable(kChunk - 10);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(file.Writable(kChunk - 9), nullptr);  // would cross the chunk's end
  const std::vector<unsigned char> bytes = RandomBytes(20, 5);
  std::copy(bytes.begin(), bytes.end(), room);
  file.Commit(bytes.size());
  EXPECT_EQ(file.Tell(), 30u);
  EXPECT_EQ(file.Size(), 30u);
  std::vector<unsigned char> expected = head;
  expected.insert(expected.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(Contents(file), expected);

  // Committing over old bytes keeps the size, as an overwrite does.
  ASSERT_EQ(file.Seek(5, 0), 0);
  file.Writable(4)[0] = 0x5A;
  file.Commit(1);
  EXPECT_EQ(file.Tell(), 6u);
  EXPECT_EQ(file.Size(), 30u);
  expected[5] = 0x5A;
  EXPECT_EQ(Contents(file), expected);

  // Three chunks; Clear keeps those that hold the bytes asked for.
  ASSERT_EQ(file.Seek(0, 2), 0);
  Fill(file, 2 * kChunk + 7);
  ASSERT_EQ(file.ChunkCount(), 3u);
  file.Clear(kChunk + 1);
  EXPECT_EQ(file.ChunkCount(), 2u);
  EXPECT_EQ(file.Tell(), 0u);
  EXPECT_EQ(file.Size(), 0u);
  unsigned char buffer[4];
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(file.Seek(1, 0), -1);
  EXPECT_NE(file.Writable(kChunk), nullptr);  // the kept chunk has room again

  // A kept chunk is written again without an allocation.
  FaultOff off;
  SetNoThrowAllocationFault(1, true);
  const std::vector<unsigned char> again = RandomBytes(kChunk + 100, 6);
  EXPECT_EQ(file.Write(again.data(), again.size()), again.size());
  SetNoThrowAllocationFault(0);
  EXPECT_EQ(Contents(file), again);

  file.Clear(0);
  EXPECT_EQ(file.ChunkCount(), 0u);
  EXPECT_EQ(file.Writable(1), nullptr);
}

TEST(QZInMemoryFileTest, MappedChunksAddRoomAndNoData) {
  FaultOff off;
  QZInMemoryFile file;
  Fill(file, 100);
  const std::vector<unsigned char> head = Contents(file);
  ASSERT_TRUE(file.AddMappedChunk());
  ASSERT_TRUE(file.AddMappedChunk());
  EXPECT_EQ(file.ChunkCount(), 3u);
  EXPECT_EQ(file.Size(), 100u);
  EXPECT_EQ(Contents(file), head);

  // A refused chunk adds nothing.
  SetNoThrowAllocationFault(1);
  EXPECT_FALSE(file.AddMappedChunk());
  SetNoThrowAllocationFault(0);
  EXPECT_EQ(file.ChunkCount(), 3u);

  // The added chunks take the writes that reach them without an allocation, and after a
  // Clear that keeps them, the next chunk's bytes too.
  ASSERT_EQ(file.Seek(0, 2), 0);
  SetNoThrowAllocationFault(1, true);
  const std::vector<unsigned char> more = RandomBytes(2 * kChunk, 7);
  EXPECT_EQ(file.Write(more.data(), more.size()), more.size());
  file.Clear(3 * kChunk);
  EXPECT_EQ(file.Write(more.data(), more.size()), more.size());
  SetNoThrowAllocationFault(0);
  EXPECT_EQ(Contents(file), more);
}

}  // namespace
}  // namespace QZMath_931
