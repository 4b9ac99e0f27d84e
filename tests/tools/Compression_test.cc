// Compressed formats by their first bytes, including those only named, and the output
// compression by a path's suffix.
#include "input/Compression.h"

#include <gtest/gtest.h>

#include <string>

namespace QZSortToolTest {
namespace {

using QZSortTool::CompressedFormat;
using QZSortTool::Compression;
using namespace std::string_literals;

// Near misses sit beside the matches to pin how many bytes each format needs. Two bytes are enough
// for gzip, but a third or fourth byte that is present must fit too: flags 0x1f pass, 0x20 does
// not. Zstd needs all four of its bytes and xz all six, and "BZh9" alone stays plain text.
// Skippable zstd frames are tried at both ends of their range, 0x50 and 0x5f, with 0x60 just
// outside.
TEST(Compression, FormatsAreToldByTheirFirstBytes) {
  const struct {
    // Filled from literals with the s suffix, which keep their zero bytes. From a plain literal
    // the string would end at the first zero, cutting the ten-byte gzip head to three.
    std::string head;
    CompressedFormat format;
  } cases[] = {
      {"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"s, CompressedFormat::kGzip},
      {"\x1f\x8b"s, CompressedFormat::kGzip},  // cut short: the decoder says it ends early
      {"\x28\xb5\x2f\xfd\x04\x58"s, CompressedFormat::kZstd},
      {"\x50\x2a\x4d\x18\x00\x00\x00\x00"s, CompressedFormat::kZstd},  // skippable frames
      {"\x5f\x2a\x4d\x18\x00\x00\x00\x00"s, CompressedFormat::kZstd},
      {"\xfd\x37\x7a\x58\x5a\x00\x00\x04"s, CompressedFormat::kXz},
      {"BZh91AY&SY"s, CompressedFormat::kBzip2},
      {"BZh9\x17\x72\x45\x38\x50\x90"s, CompressedFormat::kBzip2},  // an empty bzip2 file
      {"PK\x03\x04\x14\x00"s, CompressedFormat::kZip},
      {"PK\x05\x06\x00\x00"s, CompressedFormat::kZip},
      // Text that starts like a magic number is text.
      {"BZh1,2,3\n4,5"s, CompressedFormat::kNone},
      {"BZh9"s, CompressedFormat::kNone},
      {"PK,value\n1,2\n"s, CompressedFormat::kNone},
      {"\x1f"s, CompressedFormat::kNone},
      {"\x28\xb5\x2f"s, CompressedFormat::kNone},
      {"\xfd\x37\x7a\x58\x5a"s, CompressedFormat::kNone},
      {"\x8b\x1f"s, CompressedFormat::kNone},
      // Binary records may start with ID1 ID2; a method other than deflate or a reserved flag
      // is no gzip stream.
      {"\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03"s, CompressedFormat::kNone},
      {"\x1f\x8b\x08\x20\x00\x00\x00\x00\x00\x03"s, CompressedFormat::kNone},
      {"\x1f\x8b\x08\x1f\x00\x00\x00\x00\x00\x03"s, CompressedFormat::kGzip},
      {"\x60\x2a\x4d\x18"s, CompressedFormat::kNone},
      {"a,b\n1,2\n"s, CompressedFormat::kNone},
      {"\xef\xbb\xbf"s
       "a,b\n"s,
       CompressedFormat::kNone},
      {""s, CompressedFormat::kNone},
  };
  for (const auto& c : cases) {
    // The heads hold unprintable bytes, so a failure reports the row's index and length instead.
    // The index needs c to be a reference into the array, not a copy.
    EXPECT_EQ(QZSortTool::DetectCompressedFormat(c.head), c.format)
        << "case " << (&c - cases) << " (" << c.head.size() << " bytes)";
  }
}

TEST(Compression, OnlyGzipAndZstdAreRead) {
  const struct {
    CompressedFormat format;
    // Plain input gives Compression::kNone, a value, while nullopt marks a format that is
    // recognised but cannot be read.
    std::optional<Compression> compression;
    std::string name, message;
  } cases[] = {
      {CompressedFormat::kNone, Compression::kNone, "", ""},
      {CompressedFormat::kGzip, Compression::kGzip, "gzip", ""},
      {CompressedFormat::kZstd, Compression::kZstd, "zstd", ""},
      {CompressedFormat::kXz, std::nullopt, "xz",
       "xz-compressed input is not supported (decompress it first)"},
      {CompressedFormat::kBzip2, std::nullopt, "bzip2",
       "bzip2-compressed input is not supported (decompress it first)"},
      {CompressedFormat::kZip, std::nullopt, "zip",
       "zip archives are not supported (extract the file first)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QZSortTool::SupportedCompression(c.format), c.compression) << c.name;
    EXPECT_EQ(QZSortTool::CompressedFormatName(c.format), c.name);
    // An empty message marks a format that is read; for those rows the refusal text is not asked
    // for.
    if (!c.message.empty()) {
      EXPECT_EQ(QZSortTool::UnsupportedFormatMessage(c.format), c.message);
    }
  }
}

// A suffix counts only in lower case, at the very end and after a non-empty name: "out.GZ",
// "out.csv.gz.tmp" and ".gz" ask for nothing.
TEST(Compression, OutputSuffixesAskForACompression) {
  const struct {
    std::string path;
    Compression compression;
    // Equals path wherever compression is kNone.
    std::string stripped;
  } cases[] = {
      {"out.csv.gz", Compression::kGzip, "out.csv"},
      {"dir.gz/out.bin.zst", Compression::kZstd, "dir.gz/out.bin"},
      {"out.csv", Compression::kNone, "out.csv"},
      {"out.gzip", Compression::kNone, "out.gzip"},
      {"out.zstd", Compression::kNone, "out.zstd"},
      {"out.GZ", Compression::kNone, "out.GZ"},
      {"out.csv.gz.tmp", Compression::kNone, "out.csv.gz.tmp"},
      {".gz", Compression::kNone, ".gz"},
      {"-", Compression::kNone, "-"},
      {"", Compression::kNone, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QZSortTool::CompressionForPath(c.path), c.compression) << c.path;
    // Both functions must agree on what a suffix is. Only the last one goes: "dir.gz/out.bin.zst"
    // keeps its directory's ".gz".
    EXPECT_EQ(QZSortTool::StripCompressionSuffix(c.path), c.stripped) << c.path;
  }
}

}  // namespace
}  // namespace QZSortToolTest
