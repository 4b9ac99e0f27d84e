// Escaping of input bytes for messages.
#include "input/PrintableExcerpt.h"

#include "input/Utf8.h"

namespace QZSortTool {

namespace {

constexpr char kHex[] = "0123456789abcdef";

//! True for the code points that a terminal would act on or that hide or reorder the text
//! around them.
bool IsHiddenOrControl(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) ||      // C1 controls (0x9b is CSI on some terminals)
         (c >= 0x200b && c <= 0x200f) ||  // zero-width characters, LRM and RLM
         (c >= 0x2028 && c <= 0x202e) ||  // line and paragraph separators, bidi embeddings
         (c >= 0x2060 && c <= 0x206f) ||  // word joiners, bidi isolates, invisible operators
         c == 0xfeff;                     // the byte order mark, a zero-width no-break space
}

void AppendByteEscape(std::string* out, unsigned char byte) {
  switch (byte) {
    case '\t':
      *out += "\\t";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    default:
      *out += "\\x";
      *out += kHex[byte >> 4];
      *out += kHex[byte & 0xf];
  }
}

}  // namespace

std::string PrintableExcerpt(std::string_view bytes, std::size_t maxChars) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t shown = 0; at < bytes.size() && shown < maxChars; ++shown) {
    const unsigned char byte = static_cast<unsigned char>(bytes[at]);
    char32_t c;
    const std::size_t length = DecodeUtf8(bytes, at, &c);
    if (length == 0 || c < 0x20 || c == 0x7f) {
      AppendByteEscape(&out, byte);
      ++at;
    } else if (IsHiddenOrControl(c)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
      at += length;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  if (at < bytes.size()) out += "...";
  return out;
}

}  // namespace QZSortTool
