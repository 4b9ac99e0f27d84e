// Utf8: decoding one UTF-8 sequence, for the checks and renderings of input bytes that the
// tool makes before it trusts them as text. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace QZSortTool {

//! The length (1..4) of the well-formed UTF-8 sequence (RFC 3629) that starts at text[at],
//! with its code point in `*codePoint`; 0 when the bytes there are not one: a stray
//! continuation byte, an overlong form, a surrogate, a value above U+10FFFF, or a sequence
//! cut off by the end of `text`.
//! REQUIRES: at < text.size().
inline std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t* codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t least;  // the smallest code point of this length: anything below is overlong
  if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, least = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, least = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3f);
  }
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *codePoint = value;
  return length;
}

}  // namespace QZSortTool
