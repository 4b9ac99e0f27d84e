// Compressor and Decompressor: every byte comes back through both formats for sizes around
// the buffers, with the raw source handing out pieces of every size and a prefix already read;
// gzip members and zstd frames read through one after another; the gzip and zstd commands
// read what the Compressor writes and write what the Decompressor reads; truncated and
// corrupt streams and failing sources and sinks end in an error, never in a short success.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ToolTestUtil.h"
#include "input/Decompressor.h"
#include "output/Compressor.h"

namespace QZSortToolTest {
namespace {

using QZSortTool::Compression;
using QZSortTool::Compressor;
using QZSortTool::Decompressor;

constexpr std::size_t kIn = Decompressor::kInputBufferBytes;
constexpr std::size_t kOut = Compressor::kOutputBufferBytes;
constexpr Compression kFormats[] = {Compression::kGzip, Compression::kZstd};

std::string RandomBytes(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(bytes, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  return data;
}

//! Lines of numbers, as the tool's CSV input has: compresses by about 3 to 1.
std::string CsvLikeBytes(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-1e6, 1e6);
  std::string data;
  char line[96];
  while (data.size() < bytes) {
    const int n =
        std::snprintf(line, sizeof line, "%.6f,%.3f,%u,text%u\n", value(rng), value(rng),
                      static_cast<unsigned>(rng() % 1000), static_cast<unsigned>(rng() % 7));
    data.append(line, static_cast<std::size_t>(n));
  }
  data.resize(bytes);
  return data;
}

//! Compresses `data` handed over in pieces of `piece` bytes.
std::string Compress(Compression compression, std::string_view data, std::size_t piece,
                     Compressor::Options options = {}) {
  std::string out;
  Compressor compressor(
      compression,
      [&out](const char* bytes, std::size_t n) {
        EXPECT_LE(n, kOut);
        out.append(bytes, n);
        return true;
      },
      options);
  for (std::size_t at = 0; at < data.size(); at += piece) {
    EXPECT_TRUE(compressor.Write(data.data() + at, std::min(piece, data.size() - at)));
  }
  EXPECT_TRUE(compressor.Finish()) << compressor.Error();
  EXPECT_EQ(compressor.BytesIn(), data.size());
  EXPECT_EQ(compressor.BytesOut(), out.size());
  return out;
}

//! What a Decompressor made of a stream.
struct Decoded {
  std::string bytes;   //!< everything Read handed out
  bool ok = false;     //!< IsOK at the end
  bool atEnd = false;  //!< AtEnd at the end
  std::string error;   //!< Error at the end
};

//! Decodes `stream`: its first `prefix` bytes given as the prefix, the rest from a source that
//! hands out at most `sourcePiece` bytes per call and fails (returns 0) after `failAt` bytes;
//! Read asks for `readPiece` bytes at a time.
Decoded Decompress(Compression compression, std::string_view stream, std::size_t prefix,
                   std::size_t sourcePiece, std::size_t readPiece,
                   std::size_t failAt = std::string_view::npos) {
  prefix = std::min(prefix, stream.size());
  std::size_t position = prefix;
  const std::size_t limit = std::min(failAt, stream.size());
  Decompressor decompressor(
      compression,
      [&](char* into, std::size_t n) {
        const std::size_t k = std::min({n, sourcePiece, limit - std::min(limit, position)});
        std::memcpy(into, stream.data() + position, k);
        position += k;
        return k;
      },
      stream.substr(0, prefix));
  Decoded decoded;
  std::vector<char> buffer(readPiece);
  for (;;) {
    const std::size_t got = decompressor.Read(buffer.data(), readPiece);
    decoded.bytes.append(buffer.data(), got);
    if (got < readPiece) break;  // fewer only at the end or after an error
  }
  EXPECT_EQ(decompressor.Read(buffer.data(), readPiece), 0u);
  decoded.ok = decompressor.IsOK();
  decoded.atEnd = decompressor.AtEnd();
  decoded.error = decompressor.Error();
  EXPECT_EQ(decoded.ok, decoded.error.empty());
  EXPECT_EQ(decoded.ok, decoded.atEnd) << "exactly one of a clean end or an error";
  EXPECT_EQ(decompressor.BytesProduced(), decoded.bytes.size());
  if (decoded.ok) {
    EXPECT_EQ(decompressor.CompressedBytesConsumed(), stream.size());
  }
  return decoded;
}

//! Expects `stream` to decode to `expected` in every way of handing it over.
void ExpectDecodes(Compression compression, std::string_view stream, std::string_view expected) {
  struct Way {
    std::size_t prefix, sourcePiece, readPiece;
  };
  std::vector<Way> ways = {
      {0, kIn, kIn},                          // whole buffers
      {2, 4093, 1000},                        // odd pieces, the magic already read
      {10, kIn / 2 + 3, kIn + 1},             // reads larger than the input buffer
      {stream.size(), kIn, 65536},            // everything in the prefix
      {kIn + 100, 777, expected.size() + 1},  // a prefix larger than the input buffer
  };
  if (stream.size() < 20000) ways.push_back({1, 1, 3});  // a byte at a time
  for (const Way& way : ways) {
    SCOPED_TRACE("prefix " + std::to_string(way.prefix) + ", source pieces " +
                 std::to_string(way.sourcePiece) + ", reads " + std::to_string(way.readPiece));
    const Decoded decoded =
        Decompress(compression, stream, way.prefix, way.sourcePiece, way.readPiece);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    EXPECT_TRUE(decoded.atEnd);
    ASSERT_EQ(decoded.bytes.size(), expected.size());
    EXPECT_TRUE(decoded.bytes == expected);
  }
}

//! Whether `command` can be run here (the gzip and zstd commands are optional).
bool HaveCommand(const std::string& command) {
  return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

//! Runs a shell command line; true when it exits with 0.
bool Shell(const std::string& line) {
  return std::system(line.c_str()) == 0;
}

TEST(CompressionRoundTrip, EveryByteComesBackAroundTheBufferSizes) {
  const std::size_t sizes[] = {0, 1, 100, kIn - 1, kIn, kIn + 1, 3 * kIn + 17, kOut * 8 + 5};
  for (const Compression compression : kFormats) {
    for (const std::size_t size : sizes) {
      for (int kind = 0; kind < 3; ++kind) {
        const std::string data = kind == 0   ? RandomBytes(size, static_cast<unsigned>(size))
                                 : kind == 1 ? CsvLikeBytes(size, static_cast<unsigned>(size))
                                             : std::string(size, '\0');
        SCOPED_TRACE(std::string(QZSortTool::CompressionName(compression)) + ", " +
                     std::to_string(size) + " bytes of kind " + std::to_string(kind));
        // Whole, in odd pieces, and in pieces larger than the output buffer.
        for (const std::size_t piece :
             {std::max<std::size_t>(size, 1), std::size_t{4099}, kOut + 3}) {
          const std::string stream = Compress(compression, data, piece);
          if (piece == 4099) {
            ExpectDecodes(compression, stream, data);
          } else {
            const Decoded decoded = Decompress(compression, stream, 0, kIn, 100000);
            EXPECT_TRUE(decoded.ok) << decoded.error;
            EXPECT_TRUE(decoded.bytes == data);
          }
        }
      }
    }
  }
}

TEST(CompressionRoundTrip, EveryLevelAndThreadedZstdRoundTrip) {
  const std::string data = CsvLikeBytes(3 * kIn + 1, 9);
  for (int level = 1; level <= 9; ++level) {
    SCOPED_TRACE("gzip level " + std::to_string(level));
    ExpectDecodes(Compression::kGzip, Compress(Compression::kGzip, data, 5000, {level, 0}), data);
  }
  for (int level : {1, 2, 3, 9, 19}) {
    for (int threads : {0, 1, 3}) {
      SCOPED_TRACE("zstd level " + std::to_string(level) + ", threads " + std::to_string(threads));
      ExpectDecodes(Compression::kZstd, Compress(Compression::kZstd, data, 5000, {level, threads}),
                    data);
    }
  }
}

TEST(CompressionRoundTrip, PlainBytesPassThrough) {
  const std::string data = RandomBytes(2 * kIn + 3, 4);
  EXPECT_EQ(Compress(Compression::kNone, data, 1000), data);
  ExpectDecodes(Compression::kNone, data, data);
  ExpectDecodes(Compression::kNone, "", "");
}

TEST(CompressionRoundTrip, MembersAndFramesReadOneAfterAnother) {
  const std::string a = CsvLikeBytes(kIn + 5, 1), b = RandomBytes(1000, 2);
  for (const Compression compression : kFormats) {
    SCOPED_TRACE(QZSortTool::CompressionName(compression));
    const std::string empty = Compress(compression, "", 1);
    const std::string stream =
        Compress(compression, a, 3000) + empty + Compress(compression, b, 3000) + empty;
    ExpectDecodes(compression, stream, a + b);
  }
  // Skippable frames, which zstd streams may hold anywhere, carry no data.
  std::string skippable("\x5a\x2a\x4d\x18\x05\x00\x00\x00hello", 13);
  ExpectDecodes(Compression::kZstd, skippable + Compress(Compression::kZstd, a, 3000) + skippable,
                a);
}

TEST(CompressionRoundTrip, TheCommandsAgreeWithBothDirections) {
  TempDir dir;
  const std::string a = CsvLikeBytes(3 * kIn + 11, 3), b = CsvLikeBytes(7777, 4);
  WriteFile(dir.File("a"), a);
  WriteFile(dir.File("b"), b);
  struct Tool {
    Compression compression;
    std::string command, compress;  // the command, and its compressing arguments
  };
  const Tool tools[] = {{Compression::kGzip, "gzip", "gzip -c -9"},
                        {Compression::kZstd, "zstd", "zstd -q -c -T2 -5"}};
  for (const Tool& tool : tools) {
    if (!HaveCommand(tool.command)) {
      std::printf("skipping %s: the command is not installed\n", tool.command.c_str());
      continue;
    }
    SCOPED_TRACE(tool.command);
    // Their members or frames, concatenated, decode here.
    ASSERT_TRUE(Shell(tool.compress + " " + dir.File("a") + " > " + dir.File("ab.z") + " && " +
                      tool.compress + " " + dir.File("b") + " >> " + dir.File("ab.z")));
    ExpectDecodes(tool.compression, ReadFile(dir.File("ab.z")), a + b);
    // What is written here, they decode and check.
    WriteFile(dir.File("mine.z"), Compress(tool.compression, a + b, 10000));
    ASSERT_TRUE(Shell(tool.command + " -d -c " + dir.File("mine.z") + " > " + dir.File("out")));
    EXPECT_TRUE(ReadFile(dir.File("out")) == a + b);
  }
}

TEST(CompressionRoundTrip, TruncatedStreamsEndInAnError) {
  const std::string data = CsvLikeBytes(2 * kIn + 9, 5);
  for (const Compression compression : kFormats) {
    const std::string stream = Compress(compression, data, 4096);
    const std::string twoUnits = stream + stream;
    const std::pair<std::string, std::size_t> cuts[] = {
        {stream, 0},
        {stream, 1},
        {stream, 3},
        {stream, stream.size() / 2},
        {stream, stream.size() - 5},  // in the gzip trailer or the zstd checksum
        {stream, stream.size() - 1},
        {twoUnits, stream.size() + 2},  // the second member or frame starts and stops
        {twoUnits, twoUnits.size() - 1},
    };
    for (const auto& [whole, cut] : cuts) {
      SCOPED_TRACE(std::string(QZSortTool::CompressionName(compression)) + " cut to " +
                   std::to_string(cut) + " of " + std::to_string(whole.size()) + " bytes");
      const Decoded decoded =
          Decompress(compression, std::string_view(whole).substr(0, cut), 2, 4093, 1000);
      EXPECT_FALSE(decoded.ok);
      EXPECT_EQ(decoded.error,
                std::string(QZSortTool::CompressionName(compression)) + " stream ends early");
      // What came before the cut is right.
      EXPECT_TRUE(std::string_view(data + data).starts_with(decoded.bytes));
    }
  }
}

TEST(CompressionRoundTrip, ASourceThatFailsMidStreamEndsInAnError) {
  const std::string data = RandomBytes(3 * kIn, 6);
  for (const Compression compression : kFormats) {
    SCOPED_TRACE(QZSortTool::CompressionName(compression));
    const std::string stream = Compress(compression, data, 4096);
    for (const std::size_t failAt : {std::size_t{5}, kIn, stream.size() - 100}) {
      const Decoded decoded = Decompress(compression, stream, 0, kIn, 4096, failAt);
      EXPECT_FALSE(decoded.ok) << "failing after " << failAt;
      EXPECT_NE(decoded.error.find("ends early"), std::string::npos) << decoded.error;
      EXPECT_LT(decoded.bytes.size(), data.size());
    }
  }
}

TEST(CompressionRoundTrip, CorruptStreamsEndInAnError) {
  const std::string data = CsvLikeBytes(2 * kIn, 7);
  for (const Compression compression : kFormats) {
    const std::string stream = Compress(compression, data, 4096);
    const std::string name = QZSortTool::CompressionName(compression);
    struct Damage {
      std::string what;
      std::string stream;
    };
    std::vector<Damage> damages;
    for (const std::size_t at :
         {std::size_t{0}, stream.size() / 3, stream.size() / 2, stream.size() - 2}) {
      std::string bad = stream;
      bad[at] = static_cast<char>(bad[at] ^ 0x55);
      damages.push_back({"a byte changed at " + std::to_string(at), bad});
    }
    damages.push_back({"text after the end", stream + "trailing text\n"});
    damages.push_back({"a zero byte after the end", stream + std::string(1, '\0')});
    damages.push_back({"not compressed at all", "just,some\ntext\n"});
    for (const Damage& damage : damages) {
      SCOPED_TRACE(name + ": " + damage.what);
      const Decoded decoded = Decompress(compression, damage.stream, 0, kIn, 65536);
      EXPECT_FALSE(decoded.ok);
      EXPECT_FALSE(decoded.atEnd);
      // "corrupt gzip data: ...", with zlib's or libzstd's reason, or a cut-off stream.
      EXPECT_TRUE(decoded.error.starts_with("corrupt " + name + " data") ||
                  decoded.error == name + " stream ends early")
          << decoded.error;
    }
  }
}

TEST(CompressionRoundTrip, LegacyZstdFramesAreRefusedHoweverTheyAreRead) {
  // A frame of the zstd format before 0.8 (magic 0xFD2FB525 here): libzstd decoded it whole as
  // an empty frame but refused it byte by byte, so the outcome depended on the reads.
  const std::string legacy("\x25\xb5\x2f\xfd\x00\xfa\xf7\x01", 8);
  const std::string modern = Compress(Compression::kZstd, "a,b\n", 4096);
  for (const std::string& stream : {legacy, modern + legacy}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, kIn}) {
      SCOPED_TRACE(std::to_string(stream.size()) + " bytes in pieces of " + std::to_string(piece));
      const Decoded decoded = Decompress(Compression::kZstd, stream, 0, piece, piece);
      EXPECT_FALSE(decoded.ok);
      EXPECT_EQ(decoded.error, "corrupt zstd data: a frame of the zstd format before version 0.8");
    }
  }
}

TEST(CompressionRoundTrip, AFrameShorterThanItsHeaderSaysIsRefusedHoweverItIsRead) {
  // A zstd frame that declares 65 bytes of content and holds one empty last block: libzstd
  // refused it whole but took it byte by byte.
  const std::string frame("\x28\xb5\x2f\xfd\x21\x00\x41\x01\x00\x00", 10);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, kIn}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const Decoded decoded = Decompress(Compression::kZstd, frame, 0, piece, piece);
    EXPECT_FALSE(decoded.ok);
    EXPECT_TRUE(decoded.error.starts_with("corrupt zstd data")) << decoded.error;
  }
}

TEST(CompressionRoundTrip, AFailingSinkStopsTheCompressor) {
  const std::string data = RandomBytes(4 * kOut, 8);
  for (const Compression compression : kFormats) {
    SCOPED_TRACE(QZSortTool::CompressionName(compression));
    int calls = 0;
    Compressor compressor(compression, [&calls](const char*, std::size_t) {
      ++calls;
      return calls < 2;  // the second call fails
    });
    bool wrote = true;
    for (std::size_t at = 0; at < data.size() && wrote; at += 1000) {
      wrote = compressor.Write(data.data() + at, 1000);
    }
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(compressor.IsOK());
    EXPECT_EQ(compressor.Error(), "cannot write the compressed output");
    EXPECT_FALSE(compressor.Write(data.data(), 10));
    EXPECT_FALSE(compressor.Finish());
    EXPECT_EQ(calls, 2) << "no sink call after the failure";
  }
  // A failure at Finish, when everything fits in one buffer.
  for (const Compression compression : kFormats) {
    Compressor compressor(compression, [](const char*, std::size_t) { return false; });
    EXPECT_TRUE(compressor.Write("1,2\n", 4));
    EXPECT_FALSE(compressor.Finish());
    EXPECT_FALSE(compressor.IsOK());
  }
}

TEST(CompressionRoundTrip, LevelsOutOfRangeAreRefused) {
  const std::pair<Compression, int> cases[] = {{Compression::kGzip, -1},
                                               {Compression::kGzip, 10},
                                               {Compression::kZstd, -3},
                                               {Compression::kZstd, 99}};
  for (const auto& [compression, level] : cases) {
    int calls = 0;
    Compressor compressor(compression, [&calls](const char*, std::size_t) { return ++calls > 0; },
                          {level, 0});
    EXPECT_FALSE(compressor.Write("x", 1));
    EXPECT_FALSE(compressor.Finish());
    EXPECT_NE(compressor.Error().find("level " + std::to_string(level)), std::string::npos)
        << compressor.Error();
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
}  // namespace QZSortToolTest
