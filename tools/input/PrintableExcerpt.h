// PrintableExcerpt: renders bytes of an input (a cell, a line) for an error message, so that
// no raw input byte can reach the terminal: control characters, invalid UTF-8 and characters
// that reorder or hide text are escaped, and long excerpts are cut. Pure function, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QZSortTool {

//! Characters of an excerpt shown when no limit is given.
inline constexpr std::size_t kExcerptChars = 64;

//! `bytes` as printable UTF-8 text: well-formed printable characters as they are; "\t",
//! "\n", "\r" and "\xNN" for the other bytes below 0x20, for DEL and for bytes that are not
//! well-formed UTF-8; "\uXXXX" for C1 controls, line and paragraph separators, bidirectional
//! marks and overrides, zero-width characters and the byte order mark. Backslashes stay as
//! they are. At most `maxChars` characters or escapes are rendered; "..." follows when bytes
//! were left out.
std::string PrintableExcerpt(std::string_view bytes, std::size_t maxChars = kExcerptChars);

}  // namespace QZSortTool
