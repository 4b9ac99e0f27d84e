// Writes the seed corpus of the fuzz targets: small inputs in each target's layout (see the
// head of fuzz_decode.cc, fuzz_roundtrip.cc and fuzz_sort.cc), the streams encoded by the
// library's own encoder. Usage: make_fuzz_corpus OUTPUT_DIR; it fills OUTPUT_DIR/<target>/.
// The committed corpus under fuzz/corpus was made with it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qzfilesort931r/QZCommon.h"
#include "storage/CompactValueStream.h"
#include "storage/QZInMemoryFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

//! Values of every kind the encoder meets: codes, the missing value, raws, awkward patterns.
std::vector<double> MixedValues(std::size_t n, std::uint64_t seed) {
  static const double kAwkward[] = {-0.0,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::denorm_min(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    QZCommon_931::QZMV::Missing(),
                                    253.0,
                                    254.0,
                                    255.0,
                                    -1.0,
                                    std::ldexp(1.0, -50)};
  std::mt19937_64 rng(seed);
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t r = rng() % 4;
    values.push_back(r == 0   ? static_cast<double>(rng() % 254)
                     : r == 1 ? static_cast<double>(rng() % 1000) / 8.0 - 60.0
                     : r == 2 ? kAwkward[rng() % (sizeof kAwkward / sizeof kAwkward[0])]
                              : static_cast<double>(rng() % 10));
  }
  return values;
}

//! The library's stream of `values` cut into calls of `counts` values.
Bytes Encode(const std::vector<double>& values, const std::vector<std::int32_t>& counts) {
  QZMath_931::QZInMemoryFile file;
  std::size_t at = 0;
  for (std::int32_t count : counts) {
    if (!QZMath_931::EncodeCompactValues(file, values.data() + at, count).IsOK()) {
      std::fprintf(stderr, "encoding failed\n");
      std::exit(1);
    }
    at += count > 0 ? static_cast<std::size_t>(count) : 0;
  }
  Bytes bytes(file.Size());
  file.Seek(0, 0);
  file.Read(bytes.data(), bytes.size());
  return bytes;
}

void AppendU16(Bytes& bytes, std::uint16_t v) {
  bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(v >> 8));
}

void AppendDoubles(Bytes& bytes, const std::vector<double>& values) {
  for (double v : values) {
    std::uint64_t bits = QZMath_931::compact_value_stream::DoubleBits(v);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

void Append(Bytes& bytes, const Bytes& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

//! A decode input: flags, gap, budget, the calls' counts, the stream.
Bytes DecodeInput(std::uint8_t flags, std::uint8_t gap, std::uint16_t budget,
                  const std::vector<std::uint16_t>& counts, const Bytes& stream) {
  Bytes bytes = {static_cast<std::uint8_t>(flags | (counts.size() - 1)), gap};
  AppendU16(bytes, budget);
  for (std::uint16_t c : counts) AppendU16(bytes, c);
  Append(bytes, stream);
  return bytes;
}

//! A sort input: width byte, keys, threads, memory field, value kind, value bytes.
Bytes SortInput(std::uint8_t widthByte,
                const std::vector<std::pair<std::uint8_t, std::uint8_t>>& keys,
                std::uint8_t threadByte, std::uint16_t memory, std::uint8_t kind,
                const Bytes& values) {
  Bytes bytes = {widthByte, static_cast<std::uint8_t>(keys.size())};
  for (const auto& [column, direction] : keys) {
    bytes.push_back(column);
    bytes.push_back(direction);
  }
  bytes.push_back(threadByte);
  AppendU16(bytes, memory);
  bytes.push_back(kind);
  Append(bytes, values);
  return bytes;
}

//! `n` palette bytes: mostly small integers (many ties), some fractions, some awkward values.
Bytes PaletteBytes(std::size_t n, std::uint64_t seed, unsigned awkwardPercent) {
  std::mt19937_64 rng(seed);
  Bytes bytes;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned r = rng() % 100;
    bytes.push_back(static_cast<std::uint8_t>(r < awkwardPercent ? 200 + rng() % 55
                                              : r < 80           ? rng() % 160
                                                                 : 160 + rng() % 40));
  }
  return bytes;
}

void Write(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];

  // fuzz_decode: streams the encoder wrote, read whole, in pieces, cut short, at a chunk
  // boundary and into a target that runs out of room.
  {
    const std::filesystem::path dir = root / "fuzz_decode";
    const std::vector<double> mixed = MixedValues(41, 1);
    Write(dir, "one-call", DecodeInput(0, 0, 0, {41}, Encode(mixed, {41})));
    Write(dir, "three-calls", DecodeInput(0, 0, 0, {5, 0, 20}, Encode(mixed, {5, 0, 20})));
    const std::vector<double> raws(16, 2.5);
    Write(dir, "across-chunks", DecodeInput(4, 7, 0, {16}, Encode(raws, {16})));
    const std::vector<double> codes(30, 9.0);
    Write(dir, "short-target", DecodeInput(8, 0, 10, {30}, Encode(codes, {30})));
    Bytes cut = Encode(mixed, {20});
    cut.resize(cut.size() / 2);
    Write(dir, "cut-short", DecodeInput(0, 0, 0, {20}, cut));
    Write(dir, "count-beyond-stream", DecodeInput(0, 0, 0, {5}, Encode(mixed, {3})));
    Write(dir, "block-holds-more", DecodeInput(0, 0, 0, {3, 13}, Encode(codes, {16})));
    Write(dir, "negative-count", DecodeInput(0, 0, 0, {0x8001, 0xFFFF}, {0x00, 0x00}));
    Write(dir, "empty-stream", DecodeInput(0, 0, 0, {1}, {}));
    Write(dir, "code-254-empty-blocks",
          DecodeInput(0, 0, 0, {3}, {0x00, 0x20, 0xFE, 0xFF, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  }

  // fuzz_roundtrip: flags, gap, four call lengths, then the bytes (read as doubles and as a
  // recipe of biased values).
  {
    const std::filesystem::path dir = root / "fuzz_roundtrip";
    Bytes nasty = {0, 0, 0, 0, 0, 0};
    AppendDoubles(nasty, MixedValues(40, 2));
    Write(dir, "mixed-one-call", nasty);
    Bytes ints = {0, 0, 15, 16, 1, 0};
    std::vector<double> all;
    for (int i = 0; i < 256; ++i) all.push_back(i);
    AppendDoubles(ints, all);
    Write(dir, "integers-0-to-255", ints);
    Bytes boundary = {1, 3, 7, 255, 30, 2};
    AppendDoubles(boundary, MixedValues(40, 3));
    Write(dir, "across-chunks-negative-calls", boundary);
    Bytes recipes = {0, 0, 9, 0, 4, 31};
    for (int i = 0; i < 256; ++i) recipes.push_back(static_cast<std::uint8_t>(i));
    Write(dir, "every-recipe", recipes);
    Write(dir, "no-values", {0, 0, 0, 0, 0, 0});
  }

  // fuzz_sort: shapes of the sort tests, with memory targets that force many runs.
  {
    const std::filesystem::path dir = root / "fuzz_sort";
    Write(dir, "two-keys-many-runs",
          SortInput(3, {{0, 1}, {2, 0xFF}}, 1, 2048, 0, PaletteBytes(1200, 1, 5)));
    Bytes doubles;
    AppendDoubles(doubles, MixedValues(400, 4));
    Write(dir, "width1-doubles", SortInput(0, {{0, 1}}, 0, 1600, 1, doubles));
    Write(dir, "no-keys", SortInput(5, {}, 2, 4096, 0, PaletteBytes(600, 2, 10)));
    Write(
        dir, "repeated-columns",
        SortInput(4, {{1, 0}, {2, 1}, {1, 0xFF}, {2, 0xFF}}, 2, 4096, 0, PaletteBytes(900, 3, 0)));
    Write(dir, "nan-keys", SortInput(2, {{0, 1}, {1, 0xFF}}, 3, 1024, 0, PaletteBytes(900, 4, 40)));
    Write(dir, "one-chunk",
          SortInput(2, {{1, 1}}, 1, 0x8000 | 0x2000, 0, PaletteBytes(600, 5, 10)));
    Write(dir, "width-zero-refused", SortInput(250, {{0, 1}}, 0, 1024, 0, PaletteBytes(16, 6, 0)));
    Write(dir, "column-beyond-width",
          SortInput(3, {{1, 1}, {250, 1}}, 0, 1024, 0, PaletteBytes(64, 7, 0)));
    Write(dir, "wide-records",
          SortInput(210, {{72, 0xFF}, {5, 1}}, 2, 20000, 0, PaletteBytes(2200, 8, 10)));
    Write(dir, "extreme-directions",
          SortInput(3, {{3, 0x80}, {0, 0x7F}}, 3, 3000, 0, PaletteBytes(1600, 9, 10)));
    Write(dir, "one-record-per-chunk",
          SortInput(1, {{1, 0xFF}}, 3, 0, 0, PaletteBytes(500, 10, 10)));
    Bytes tagged = PaletteBytes(700, 11, 10);
    for (std::size_t i = 0; i < tagged.size(); i += 37) tagged[i] = 255;
    Write(dir, "tagged-doubles", SortInput(6, {{6, 1}, {0, 0xFF}}, 1, 2500, 2, tagged));
  }
  return 0;
}
