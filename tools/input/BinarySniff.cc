// The text-or-binary judgement of an input's first bytes.
#include "input/BinarySniff.h"

#include "input/Compression.h"

namespace QZSortTool {

namespace {

//! True for the control bytes that do not belong in text.
bool IsStrayControl(unsigned char byte) {
  if (byte == 0x7f) return true;
  if (byte >= 0x20) return false;
  switch (byte) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x1b:  // escape, as in text coloured for a terminal
      return false;
    default:
      return true;
  }
}

//! True when `head` starts with a UTF-16 or UTF-32 byte order mark (either byte order).
bool HasWideByteOrderMark(std::string_view head) {
  using namespace std::string_view_literals;
  return head.starts_with("\xff\xfe"sv) || head.starts_with("\xfe\xff"sv) ||
         head.starts_with("\x00\x00\xfe\xff"sv);
}

constexpr const char* kBinaryMessage =
    "this looks like a binary file, not CSV (for binary records use --format binary "
    "--width N)";

}  // namespace

SniffResult SniffInput(std::string_view head) {
  head = head.substr(0, kSniffBytes);
  const CompressedFormat format = DetectCompressedFormat(head);
  if (format != CompressedFormat::kNone) {
    if (!SupportedCompression(format).has_value()) {
      return {SniffVerdict::kCompressed, UnsupportedFormatMessage(format)};
    }
    return {SniffVerdict::kCompressed, std::string("this looks like ") +
                                           CompressedFormatName(format) +
                                           "-compressed data, not CSV"};
  }
  if (HasWideByteOrderMark(head)) {
    return {SniffVerdict::kWideText,
            "this looks like UTF-16 or UTF-32 text; CSV input must be UTF-8 or another "
            "ASCII-compatible encoding (convert it, e.g. with iconv -t UTF-8)"};
  }
  std::size_t controls = 0;
  for (const char c : head) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == 0) return {SniffVerdict::kBinary, kBinaryMessage};
    controls += IsStrayControl(byte);
  }
  if (controls > kMaxControlBytes &&
      static_cast<double>(controls) > kMaxControlShare * static_cast<double>(head.size())) {
    return {SniffVerdict::kBinary, kBinaryMessage};
  }
  return {};
}

}  // namespace QZSortTool
