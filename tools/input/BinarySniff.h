// BinarySniff: tells from an input's first bytes whether an input meant as CSV is text, so
// that the tool refuses a binary file, a compressed file it cannot read or UTF-16 text with a
// clear message instead of parsing it or echoing its bytes. Pure function, any thread.
//
// Text is what a CSV reader can take line by line: any ASCII-compatible encoding (UTF-8,
// with or without a byte order mark, or a legacy 8-bit one, whose bytes above 0x7f are not
// judged), and few control characters. The rules, in order:
//   1. A compressed or archive format's magic number (see Compression.h): compressed.
//   2. A UTF-16 or UTF-32 byte order mark: UTF-16 (wide) text.
//   3. A NUL byte: binary.
//   4. More than kMaxControlShare of the bytes, and more than kMaxControlBytes, are control
//      characters other than tab, line feed, vertical tab, form feed, carriage return and
//      escape: binary. A few stray ones in a text cell leave a file text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QZSortTool {

//! Bytes of an input's start that SniffInput looks at.
inline constexpr std::size_t kSniffBytes = 4096;
//! The share of control bytes above which an input is binary (random bytes have 10%).
inline constexpr double kMaxControlShare = 0.05;
//! Control bytes that an input may have whatever its length.
inline constexpr std::size_t kMaxControlBytes = 4;

//! What the first bytes of an input meant as CSV look like.
enum class SniffVerdict {
  kText,        //!< CSV text, as far as the bytes tell
  kBinary,      //!< NUL bytes or many control characters
  kCompressed,  //!< a compressed or archive format's magic number
  kWideText,    //!< UTF-16 or UTF-32 text
};

//! The verdict, and for anything but kText the message that explains it, naming neither the
//! input nor any of its bytes.
struct SniffResult {
  SniffVerdict verdict = SniffVerdict::kText;  //!< what the bytes look like
  std::string message;                         //!< empty for kText

  bool IsText() const { return verdict == SniffVerdict::kText; }
};

//! Judges `head`, the first bytes of an input meant as CSV (after any decompression the tool
//! does), kSniffBytes of them unless the input is shorter; later bytes are ignored.
SniffResult SniffInput(std::string_view head);

}  // namespace QZSortTool
