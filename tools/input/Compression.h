// Compression: the compressed formats the tool reads and writes (gzip, zstd), how an input's
// first bytes show its format (including formats the tool only names, so that it can refuse
// them by name), and how an output path's suffix asks for one. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace QZSortTool {

//! A compression the tool reads and writes.
enum class Compression { kNone, kGzip, kZstd };

//! What an input's first bytes show: a supported compression, a compressed or archive format
//! the tool does not read, or none of these.
enum class CompressedFormat { kNone, kGzip, kZstd, kXz, kBzip2, kZip };

//! Bytes of an input's start that DetectCompressedFormat needs to tell every format apart.
//! Fewer are enough only at the end of the input.
inline constexpr std::size_t kMagicBytes = 10;

//! The format whose magic number `head` (the first bytes of an input, kMagicBytes of them
//! unless the input is shorter) starts with; kNone when it matches none.
CompressedFormat DetectCompressedFormat(std::string_view head);

//! The compression that reads `format`; nullopt for formats the tool does not read (xz,
//! bzip2, zip). kNone gives Compression::kNone.
std::optional<Compression> SupportedCompression(CompressedFormat format);

//! The format's name for messages: "gzip", "zstd", "xz", "bzip2", "zip"; "" for kNone.
const char* CompressedFormatName(CompressedFormat format);
//! The compression's name for messages and statistics: "gzip", "zstd"; "none" for kNone.
const char* CompressionName(Compression compression);

//! The message for an input in a format the tool does not read, without the input's name,
//! e.g. "xz-compressed input is not supported (decompress it first)".
std::string UnsupportedFormatMessage(CompressedFormat format);

//! The compression an output path asks for: ".gz" gzip, ".zst" zstd, anything else none.
Compression CompressionForPath(std::string_view path);
//! The path without a ".gz" or ".zst" suffix, so that "data.csv.gz" is named like a CSV file.
std::string_view StripCompressionSuffix(std::string_view path);

}  // namespace QZSortTool
