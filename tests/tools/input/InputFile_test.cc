// The tool's input file over plain, gzip and zstd files: the bytes handed out are the decoded
// ones, peeked and read in pieces of every size, again after a rewind; only a plain file is
// random access with a known size, while every file reports its progress by the raw bytes and
// an estimate of its decoded size; a spool takes every decoded byte once, across a rewind; a
// cut-short stream is a read error naming the file; inputs shorter than a magic number read.
#include "input/InputFile.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ToolTestUtil.h"
#include "input/InputSpool.h"
#include "output/Compressor.h"

namespace QZSortToolTest {
namespace {

using QZSortTool::Compression;

std::string Compress(Compression compression, const std::string& data) {
  if (compression == Compression::kNone) return data;
  std::string out;
  QZSortTool::Compressor compressor(compression, [&out](const char* bytes, std::size_t n) {
    out.append(bytes, n);
    return true;
  });
  EXPECT_TRUE(compressor.Write(data.data(), data.size()));
  EXPECT_TRUE(compressor.Finish());
  return out;
}

//! Text that compresses about 3 to 1, over several read buffers.
std::string MakeText(std::size_t bytes) {
  std::mt19937 rng(1);
  std::string text;
  while (text.size() < bytes) text += std::to_string(rng() % 100000) + ",x\n";
  return text;
}

//! Reads the rest of `file` in pieces of 1 to 3 MiB bytes.
std::string ReadRest(QZSortTool::InputFile& file) {
  std::mt19937 rng(2);
  std::string out;
  std::string buffer(3 << 20, '\0');
  for (;;) {
    const std::size_t want = 1 + rng() % buffer.size();
    const std::size_t got = file.Read(buffer.data(), want);
    out.append(buffer.data(), got);
    if (got < want) return out;
  }
}

constexpr Compression kAll[] = {Compression::kNone, Compression::kGzip, Compression::kZstd};

TEST(InputFile, DecodedBytesInEveryPassWithSizesAndProgressByTheRawBytes) {
  const std::string text = MakeText(5 << 20);
  for (const Compression compression : kAll) {
    SCOPED_TRACE(QZSortTool::CompressionName(compression));
    TempDir dir;
    const std::string raw = Compress(compression, text);
    WriteFile(dir.File("in"), raw);
    QZSortTool::InputFile file;
    ASSERT_TRUE(file.Open(dir.File("in")).IsOK());
    EXPECT_EQ(file.GetCompression(), compression);
    const bool plain = compression == Compression::kNone;
    EXPECT_EQ(file.RandomAccess(), plain);
    EXPECT_EQ(file.Size().has_value(), plain);
    EXPECT_EQ(file.FileSize(), raw.size());
    // The first block was decoded at Open: the estimate is there before anything is read
    // (rough: a decoder takes in compressed bytes ahead of what it has handed out).
    ASSERT_TRUE(file.EstimatedSize().has_value());
    EXPECT_NEAR(static_cast<double>(*file.EstimatedSize()), static_cast<double>(text.size()),
                text.size() * 0.25);
    EXPECT_EQ(file.Peek(100).substr(0, 100), text.substr(0, 100));
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      EXPECT_TRUE(ReadRest(file) == text);
      EXPECT_TRUE(file.Status().IsOK()) << file.Status().Message();
      EXPECT_EQ(file.BytesConsumed(), text.size());
      EXPECT_EQ(file.ReadFraction(), 1.0);
      EXPECT_NEAR(static_cast<double>(*file.EstimatedSize()), static_cast<double>(text.size()),
                  2.0);
      ASSERT_TRUE(file.Rewind().IsOK());
      EXPECT_EQ(file.ReadFraction(), 0.0);
    }
  }
}

TEST(InputFile, SpoolTakesEveryDecodedByteOnceAcrossARewind) {
  const std::string text = MakeText(3 << 20);
  for (const Compression compression : {Compression::kGzip, Compression::kZstd}) {
    SCOPED_TRACE(QZSortTool::CompressionName(compression));
    TempDir dir;
    WriteFile(dir.File("in"), Compress(compression, text));
    QZSortTool::InputFile file;
    ASSERT_TRUE(file.Open(dir.File("in")).IsOK());
    QZSortTool::InputSpool spool;
    ASSERT_TRUE(spool.Create(dir.Path(), dir.Path(), file.Name()).IsOK());
    file.Peek(1000);
    ASSERT_TRUE(file.SetSpool(&spool));
    std::string part(text.size() / 3, '\0');
    ASSERT_EQ(file.Read(part.data(), part.size()), part.size());
    ASSERT_TRUE(file.Rewind().IsOK());
    EXPECT_TRUE(ReadRest(file) == text);
    ASSERT_EQ(spool.Size(), text.size());
    std::string spooled(text.size(), '\0');
    ASSERT_EQ(pread(spool.Descriptor(), spooled.data(), spooled.size(), 0),
              static_cast<ssize_t>(spooled.size()));
    EXPECT_TRUE(spooled == text);
  }
}

TEST(InputFile, CutShortStreamIsAReadErrorNamingTheFile) {
  const std::string text = MakeText(3 << 20);
  for (const Compression compression : {Compression::kGzip, Compression::kZstd}) {
    SCOPED_TRACE(QZSortTool::CompressionName(compression));
    TempDir dir;
    const std::string raw = Compress(compression, text);
    WriteFile(dir.File("in"), raw.substr(0, raw.size() - 100));
    QZSortTool::InputFile file;
    ASSERT_TRUE(file.Open(dir.File("in")).IsOK());
    const std::string read = ReadRest(file);
    EXPECT_LT(read.size(), text.size());
    EXPECT_TRUE(text.compare(0, read.size(), read) == 0);
    EXPECT_EQ(
        file.Status().Message(),
        dir.File("in") + ": " + QZSortTool::CompressionName(compression) + " stream ends early");
  }
}

TEST(InputFile, InputsShorterThanAMagicNumberRead) {
  for (const std::string& text : {std::string(), std::string("3\n"), std::string("\x1f\x8b", 2)}) {
    SCOPED_TRACE(text.size());
    TempDir dir;
    WriteFile(dir.File("in"), text);
    QZSortTool::InputFile file;
    const QZSortTool::ToolStatus status = file.Open(dir.File("in"));
    if (text.size() == 2 && text[0] == '\x1f') {
      // A gzip ID alone: a stream that ends before its first member.
      EXPECT_EQ(status.Message(), dir.File("in") + ": gzip stream ends early");
      continue;
    }
    ASSERT_TRUE(status.IsOK()) << status.Message();
    EXPECT_EQ(file.Peek(100), text);
    EXPECT_EQ(ReadRest(file), text);
    ASSERT_TRUE(file.Rewind().IsOK());
    EXPECT_EQ(ReadRest(file), text);
  }
}

}  // namespace
}  // namespace QZSortToolTest
