// Fuzz target of the tool's Decompressor on arbitrary bytes taken as gzip or zstd data. The
// first byte picks the format (bit 0), and the sizes of the source's pieces and of the reads
// (the other bits); the rest is the stream. Checks: a read never hands out more than asked;
// after a short read, exactly one of a clean end or an error ended the stream and nothing more
// comes; the counts agree with the bytes handed out and never pass the
// stream; a second decoding with the whole stream as prefix and large reads gives the same
// bytes and the same outcome. The output is capped (the more the smaller the reads), so that
// a small bomb stays cheap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "input/Decompressor.h"

namespace {

using QZSortTool::Compression;
using QZSortTool::Decompressor;

//! Decoded bytes beyond which a decoding stops early (and the two decodings are compared up
//! to there only), and reads of a decoding at most.
constexpr std::size_t kMaxOutput = std::size_t{4} << 20;
constexpr std::size_t kMaxReads = 4096;

struct Outcome {
  std::string bytes;    //!< what Read handed out, up to kMaxOutput
  bool capped = false;  //!< stopped at the cap before the stream ended
  bool ok = false;      //!< IsOK at the end
  std::string error;    //!< Error at the end
};

Outcome Decode(Compression compression, std::string_view stream, std::size_t prefix,
               std::size_t sourcePiece, std::size_t readPiece) {
  prefix = std::min(prefix, stream.size());
  std::size_t position = prefix;
  Decompressor decompressor(
      compression,
      [&](char* into, std::size_t n) {
        const std::size_t k = std::min({n, sourcePiece, stream.size() - position});
        if (k > 0) std::memcpy(into, stream.data() + position, k);
        position += k;
        return k;
      },
      stream.substr(0, prefix));
  Outcome outcome;
  const std::size_t cap = std::min(kMaxOutput, readPiece * kMaxReads);
  std::vector<char> buffer(readPiece);
  for (;;) {
    const std::size_t got = decompressor.Read(buffer.data(), readPiece);
    QZ_FUZZ_CHECK(got <= readPiece);
    outcome.bytes.append(buffer.data(), got);
    QZ_FUZZ_CHECK(decompressor.BytesProduced() == outcome.bytes.size());
    QZ_FUZZ_CHECK(decompressor.CompressedBytesConsumed() <= stream.size());
    if (got < readPiece) {
      QZ_FUZZ_CHECK(decompressor.AtEnd() != !decompressor.IsOK());
      QZ_FUZZ_CHECK(decompressor.Read(buffer.data(), readPiece) == 0);
      break;
    }
    // A full read may end in an error too; the next one then hands out nothing.
    if (outcome.bytes.size() >= cap) {
      outcome.capped = true;
      break;
    }
  }
  outcome.ok = decompressor.IsOK();
  outcome.error = decompressor.Error();
  QZ_FUZZ_CHECK(outcome.ok == outcome.error.empty());
  QZ_FUZZ_CHECK(outcome.error.find('\n') == std::string::npos);
  if (outcome.ok && !outcome.capped) {
    QZ_FUZZ_CHECK(decompressor.CompressedBytesConsumed() == stream.size());
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const Compression compression = (control & 1) != 0 ? Compression::kZstd : Compression::kGzip;
  static const std::size_t kPieces[] = {1, 7, 64, 4093, Decompressor::kInputBufferBytes};
  const std::size_t sourcePiece = kPieces[(control >> 1) % 5];
  const std::size_t readPiece = kPieces[(control >> 4) % 5];
  // A heap copy, so that ASan sees a read past the end.
  const std::vector<char> copy(data + 1, data + size);
  const std::string_view stream(copy.data(), copy.size());

  const Outcome pieces = Decode(compression, stream, (control >> 7) * 2, sourcePiece, readPiece);
  const Outcome whole = Decode(compression, stream, stream.size(), stream.size() + 1, 1 << 16);
  const std::size_t common = std::min(pieces.bytes.size(), whole.bytes.size());
  QZ_FUZZ_CHECK(pieces.bytes.compare(0, common, whole.bytes, 0, common) == 0);
  if (!pieces.capped && !whole.capped) {
    QZ_FUZZ_CHECK(pieces.ok == whole.ok);
    if (pieces.ok) QZ_FUZZ_CHECK(pieces.bytes == whole.bytes);
  }
  return 0;
}
