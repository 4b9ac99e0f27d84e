// Input bytes in messages: printable UTF-8 stays as it is, everything a terminal could act on
// or that hides text is escaped, and long excerpts are cut.
#include "input/PrintableExcerpt.h"

#include <gtest/gtest.h>

#include <string>

#include "input/Utf8.h"

namespace QZSortToolTest {
namespace {

using namespace std::string_literals;

TEST(PrintableExcerpt, OnlyPrintableTextIsKept) {
  const struct {
    std::string bytes;
    std::size_t maxChars;
    std::string shown;
  } cases[] = {
      {"General Motors", 64, "General Motors"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", 64, "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"a\tb\r\n", 64, "a\\tb\\r\\n"},
      {"\x1b]0;title\x07\x1b[2J", 64, "\\x1b]0;title\\x07\\x1b[2J"},
      {"\0\x7f"s, 64, "\\x00\\x7f"},
      {"caf\xe9", 64, "caf\\xe9"},                       // Latin-1
      {"\xc3", 64, "\\xc3"},                             // a cut-off sequence
      {"\xc0\xaf", 64, "\\xc0\\xaf"},                    // overlong '/'
      {"\xed\xa0\x80", 64, "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", 64, "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xc2\x9b"
       "31m",
       64, "\\u009b31m"},  // C1 CSI
      {"abc\xe2\x80\xae"
       "fed",
       64, "abc\\u202efed"},  // right-to-left override
      {"\xef\xbb\xbf"
       "id",
       64, "\\ufeffid"},  // byte order mark
      {"a\\b", 64, "a\\b"},
      {"abcdef", 3, "abc..."},
      {"\x01\x02\x03\x04", 2, "\\x01\\x02..."},
      {"\xe6\x97\xa5\xe6\x97\xa5", 1, "\xe6\x97\xa5..."},
      {"abc", 3, "abc"},
      {"", 64, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QZSortTool::PrintableExcerpt(c.bytes, c.maxChars), c.shown)
        << "case " << (&c - cases);
  }
}

TEST(PrintableExcerpt, NoByteBelowSpaceOrC1ControlSurvives) {
  // Every byte value, alone and after each lead byte: nothing comes out that a terminal acts on.
  for (int lead = 0; lead < 256; ++lead) {
    for (int byte = 0; byte < 256; ++byte) {
      const std::string bytes{static_cast<char>(lead), static_cast<char>(byte)};
      const std::string shown = QZSortTool::PrintableExcerpt(bytes);
      for (std::size_t at = 0; at < shown.size();) {
        char32_t c = 0;
        const std::size_t length = QZSortTool::DecodeUtf8(shown, at, &c);
        ASSERT_NE(length, 0u) << "not UTF-8 for " << lead << " " << byte;
        EXPECT_TRUE(c >= 0x20 && c != 0x7f && !(c >= 0x80 && c <= 0x9f))
            << "code point " << static_cast<unsigned>(c) << " for " << lead << " " << byte;
        at += length;
      }
    }
  }
}

}  // namespace
}  // namespace QZSortToolTest
