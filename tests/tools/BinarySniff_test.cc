// The text-or-binary judgement of an input meant as CSV: text in UTF-8 (with a byte order
// mark), in a legacy encoding or with a few stray control bytes is text; NUL bytes, an
// executable, binary records, compressed data and UTF-16 are not, and the messages that say
// so hold none of the input's bytes.
#include "input/BinarySniff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ToolTestUtil.h"
#include "output/Compressor.h"

namespace QZSortToolTest {
namespace {

using QZSortTool::SniffVerdict;
using namespace std::string_literals;

std::string Gzipped(const std::string& text) {
  std::string out;
  QZSortTool::Compressor compressor(QZSortTool::Compression::kGzip,
                                    [&out](const char* data, std::size_t bytes) {
                                      out.append(data, bytes);
                                      return true;
                                    });
  EXPECT_TRUE(compressor.Write(text.data(), text.size()));
  EXPECT_TRUE(compressor.Finish());
  return out;
}

//! Random bytes with every NUL made 0x01, so that only the control share can tell.
std::string RandomWithoutNul(std::size_t bytes) {
  std::mt19937 rng(11);
  std::string data(bytes, '\0');
  for (char& c : data) c = static_cast<char>(rng() % 255 + 1);
  return data;
}

//! Little-endian doubles 1, 2, 3, ..., as a binary record file holds them.
std::string BinaryRecords() {
  std::string data;
  for (int i = 1; i <= 100; ++i) {
    const double value = i;
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    data.append(bytes, sizeof bytes);
  }
  return data;
}

TEST(BinarySniff, TextAndBinaryAreToldApart) {
  std::string longText;
  while (longText.size() < QZSortTool::kSniffBytes) longText += "1.5,2.25,name\n";
  const std::string csv = "id,name,price\n1,caf\xc3\xa9,2.5\n2,\xe6\x97\xa5\xe6\x9c\xac,3\n";
  const struct {
    std::string what;
    std::string head;
    SniffVerdict verdict;
  } cases[] = {
      {"UTF-8 CSV", csv, SniffVerdict::kText},
      {"UTF-8 CSV with a byte order mark", "\xef\xbb\xbf"s + csv, SniffVerdict::kText},
      {"Latin-1 CSV", "id,name\n1,caf\xe9\n2,na\xefve\n"s, SniffVerdict::kText},
      {"CRLF, tabs and a form feed", "a\tb\r\n1\t2\r\n\f"s, SniffVerdict::kText},
      {"ANSI colours", "\x1b[1ma,b\x1b[0m\n1,2\n"s, SniffVerdict::kText},
      {"a few stray control bytes", "a,b\x01\n1,\x02\x03\n"s + longText, SniffVerdict::kText},
      {"a NUL after the bytes looked at", longText + "\0"s, SniffVerdict::kText},
      {"empty", ""s, SniffVerdict::kText},
      {"a NUL byte", "a,b\n1,2\0\n"s, SniffVerdict::kBinary},
      {"binary records", BinaryRecords(), SniffVerdict::kBinary},
      {"random bytes without NUL", RandomWithoutNul(QZSortTool::kSniffBytes),
       SniffVerdict::kBinary},
      {"control bytes in a short file", "\x01\x02\x03\x04\x05\x06,1\n"s, SniffVerdict::kBinary},
      {"gzip data", Gzipped(csv), SniffVerdict::kCompressed},
      {"xz data", "\xfd\x37\x7a\x58\x5a\x00\x00\x04\xe6\xd6"s, SniffVerdict::kCompressed},
      {"a zip archive", "PK\x03\x04\x14\x00\x00\x00\x08\x00"s, SniffVerdict::kCompressed},
      {"UTF-16LE with a byte order mark",
       "\xff\xfe"
       "a\0,\0b\0\n\0"s,
       SniffVerdict::kWideText},
      {"UTF-16BE with a byte order mark", "\xfe\xff\0a\0,\0b\0\n"s, SniffVerdict::kWideText},
  };
  for (const auto& c : cases) {
    const QZSortTool::SniffResult result = QZSortTool::SniffInput(c.head);
    EXPECT_EQ(result.verdict, c.verdict) << c.what;
    EXPECT_EQ(result.message.empty(), c.verdict == SniffVerdict::kText) << c.what;
    // The message is plain ASCII words, whatever the input held.
    for (const char ch : result.message) {
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.what << ": " << result.message;
    }
  }
}

TEST(BinarySniff, TheMessagesSayWhatTheInputIs) {
  EXPECT_EQ(QZSortTool::SniffInput("\0\0\0"s).message,
            "this looks like a binary file, not CSV (for binary records use --format binary "
            "--width N)");
  EXPECT_EQ(QZSortTool::SniffInput(Gzipped("1\n")).message,
            "this looks like gzip-compressed data, not CSV");
  EXPECT_EQ(QZSortTool::SniffInput("\xfd\x37\x7a\x58\x5a\x00\x00\x04"s).message,
            "xz-compressed input is not supported (decompress it first)");
}

TEST(BinarySniff, AnExecutableIsBinary) {
  const std::string path = "/bin/ls";
  if (!FileExists(path)) GTEST_SKIP() << path << " is not here";
  const std::string bytes = ReadFile(path).substr(0, QZSortTool::kSniffBytes);
  EXPECT_EQ(QZSortTool::SniffInput(bytes).verdict, SniffVerdict::kBinary);
}

}  // namespace
}  // namespace QZSortToolTest
