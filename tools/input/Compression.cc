// Magic numbers and suffixes of the compressed formats.
#include "input/Compression.h"

namespace QZSortTool {

namespace {

//! True when `head` starts with the `magic` bytes.
bool StartsWith(std::string_view head, std::string_view magic) {
  return head.substr(0, magic.size()) == magic;
}

bool EndsWith(std::string_view path, std::string_view suffix) {
  return path.size() > suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
}

constexpr std::string_view kGzipSuffix = ".gz";
constexpr std::string_view kZstdSuffix = ".zst";

}  // namespace

CompressedFormat DetectCompressedFormat(std::string_view head) {
  using namespace std::string_view_literals;
  // gzip (RFC 1952): ID1 ID2, then CM 8 (deflate, the only method) and FLG with its three
  // reserved bits clear, as gzip and zlib require: 2^-29 of arbitrary binary records start
  // so, not 2^-16. A head cut short after ID1 ID2 is a gzip stream that ends early.
  if (StartsWith(head, "\x1f\x8b"sv) && (head.size() < 3 || head[2] == 8) &&
      (head.size() < 4 || (static_cast<unsigned char>(head[3]) & 0xe0) == 0)) {
    return CompressedFormat::kGzip;
  }
  // A zstd frame, or a skippable frame (magic 0x184D2A50..0x184D2A5F, little-endian) that
  // zstd streams may start with.
  if (StartsWith(head, "\x28\xb5\x2f\xfd"sv)) return CompressedFormat::kZstd;
  if (head.size() >= 4 && (static_cast<unsigned char>(head[0]) & 0xf0) == 0x50 &&
      head.substr(1, 3) == "\x2a\x4d\x18"sv) {
    return CompressedFormat::kZstd;
  }
  if (StartsWith(head, "\xfd\x37\x7a\x58\x5a\x00"sv)) return CompressedFormat::kXz;
  // bzip2: "BZh", the block size '1'..'9', then the magic of a block (the digits of pi) or of
  // the end of the stream (of sqrt(pi)). The six bytes after "BZh" keep a CSV line that starts
  // with "BZh1" from being taken for one.
  if (head.size() >= 10 && StartsWith(head, "BZh") && head[3] >= '1' && head[3] <= '9' &&
      (head.substr(4, 6) == "\x31\x41\x59\x26\x53\x59"sv ||
       head.substr(4, 6) == "\x17\x72\x45\x38\x50\x90"sv)) {
    return CompressedFormat::kBzip2;
  }
  // zip: a local file header, or the end record of an empty archive.
  if (StartsWith(head, "PK\x03\x04"sv) || StartsWith(head, "PK\x05\x06"sv)) {
    return CompressedFormat::kZip;
  }
  return CompressedFormat::kNone;
}

std::optional<Compression> SupportedCompression(CompressedFormat format) {
  switch (format) {
    case CompressedFormat::kNone:
      return Compression::kNone;
    case CompressedFormat::kGzip:
      return Compression::kGzip;
    case CompressedFormat::kZstd:
      return Compression::kZstd;
    case CompressedFormat::kXz:
    case CompressedFormat::kBzip2:
    case CompressedFormat::kZip:
      break;
  }
  return std::nullopt;
}

const char* CompressedFormatName(CompressedFormat format) {
  switch (format) {
    case CompressedFormat::kNone:
      return "";
    case CompressedFormat::kGzip:
      return "gzip";
    case CompressedFormat::kZstd:
      return "zstd";
    case CompressedFormat::kXz:
      return "xz";
    case CompressedFormat::kBzip2:
      return "bzip2";
    case CompressedFormat::kZip:
      return "zip";
  }
  return "";
}

const char* CompressionName(Compression compression) {
  switch (compression) {
    case Compression::kNone:
      return "none";
    case Compression::kGzip:
      return "gzip";
    case Compression::kZstd:
      return "zstd";
  }
  return "none";
}

std::string UnsupportedFormatMessage(CompressedFormat format) {
  if (format == CompressedFormat::kZip) {
    return "zip archives are not supported (extract the file first)";
  }
  return std::string(CompressedFormatName(format)) +
         "-compressed input is not supported (decompress it first)";
}

Compression CompressionForPath(std::string_view path) {
  if (EndsWith(path, kGzipSuffix)) return Compression::kGzip;
  if (EndsWith(path, kZstdSuffix)) return Compression::kZstd;
  return Compression::kNone;
}

std::string_view StripCompressionSuffix(std::string_view path) {
  switch (CompressionForPath(path)) {
    case Compression::kGzip:
      return path.substr(0, path.size() - kGzipSuffix.size());
    case Compression::kZstd:
      return path.substr(0, path.size() - kZstdSuffix.size());
    case Compression::kNone:
      break;
  }
  return path;
}

}  // namespace QZSortTool
