// Sizes of memory as the tool reads and prints them: a whole number of bytes with an optional
// suffix K, M, G or T, each a power of 1024 ("512M" is 512 MiB).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace QZSortTool {

//! Parses `text` (digits, then at most one of K, M, G, T in either case, optionally followed by
//! "B" or "iB") into `*bytes`. False for anything else, or for a size beyond 64 bits.
bool ParseMemorySize(std::string_view text, std::uint64_t* bytes);

//! The shortest exact spelling of `bytes` with a suffix: 536870912 gives "512M", 1000 "1000".
std::string FormatMemorySize(std::uint64_t bytes);

//! The size in a readable form for reports, such as "1.5 MiB" or "812 B".
std::string FormatByteCount(std::uint64_t bytes);

}  // namespace QZSortTool
