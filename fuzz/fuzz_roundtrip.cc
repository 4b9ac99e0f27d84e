// Fuzz target for the encoder of the compact value stream: values made from the input are
// encoded in a series of calls, into an in-memory file and into a storage, and must come back
// bit for bit through DecodeCompactValues and through CopyCompactBlocks. The bytes of each call
// are also checked against the documented format: codes exactly for the missing value and for
// the doubles 0 to 253, no empty block except for a call of no values, and no block cut
// without a reason.
//
// Each input is read twice, and the two series of values are encoded one after the other: its
// bytes as doubles, and as a recipe of values biased toward the ones a codec gets wrong (NaNs with
// payloads, signed zeros, infinities, denormals, integers around the largest code, patterns beside
// the missing value).
//
// Input: flags, the gap byte, four call-length bytes, then the values.
//   flags bit 0    the stream starts `gap` bytes before the end of the in-memory file's first
//                  chunk, so that blocks straddle two chunks
//   call lengths   used in turn for the values of successive calls; 255 is a call with a
//                  negative count (which writes the empty block, like 0)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "FuzzSupport.h"
#include "storage/CompactValueStream.h"
#include "storage/QZInMemoryFile.h"

namespace {

using QZCommon_931::QZMemoryStorage;
using qzfuzz::Bits;
using qzfuzz::FromBits;
using qzfuzz::kMissingBits;
using QZMath_931::QZInMemoryFile;

//! The code byte of a value by the documented rule, or -1 for a value that stays raw.
int ExpectedCode(std::uint64_t bits) {
  if (bits == kMissingBits) return 255;
  const double v = FromBits(bits);
  if (!(v >= 0.0 && v <= 253.0 && v == std::floor(v))) return -1;
  const int i = static_cast<int>(v);
  // -0.0 passes the compares but not this: only the very pattern of the double i is coded.
  return Bits(static_cast<double>(i)) == bits ? i : -1;
}

//! Values biased toward the awkward ones: each recipe byte picks a kind, some kinds take
//! further bytes.
std::vector<double> BiasedValues(qzfuzz::InputReader in) {
  static const std::uint64_t kSpecial[] = {
      0x7FEFFFFFFFFFFFFFull,  // DBL_MAX
      0x0010000000000000ull,  // DBL_MIN
      0x8010000000000000ull,  // -DBL_MIN
      0x0000000000000001ull,  // the smallest denormal
      0x8000000000000001ull,  // its negative
      0x000FFFFFFFFFFFFFull,  // the largest denormal
      0x0000000100000000ull,  // a denormal whose low 32 bits are zero
      0x7FF8000000000000ull,  // the quiet NaN
      0xFFF8000000000000ull,  // the negative quiet NaN
      0x7FF0000000000001ull,  // a signalling NaN
      0x7FF4000000000000ull,  // a signalling NaN, low 32 bits zero
      0xFFEFFFFFFFFFFFFEull,  // beside the missing value
      0xFFF0000000000000ull,  // -infinity, the pattern after the missing value
      0x406FA00000000000ull,  // 253.0, the largest code
      0x406FA00000000001ull,  // just above it
      0x406F9FFFFFFFFFFFull,  // just below it
      0x3CD0000000000000ull,  // 2^-50
      0x41E0000000000000ull,  // 2^31
      0xC1E0000000000000ull,  // -2^31
  };
  constexpr std::size_t kSpecialCount = sizeof kSpecial / sizeof kSpecial[0];
  std::vector<double> values;
  while (in.Remaining() != 0) {
    const std::uint8_t recipe = in.Byte();
    const std::uint64_t sign = static_cast<std::uint64_t>((recipe >> 4) & 1) << 63;
    std::uint64_t bits = 0;
    switch (recipe & 15) {
      case 0:  // 0 to 255: codes, and the integers just past them
        bits = Bits(static_cast<double>(in.Byte()));
        break;
      case 1: {  // a NaN with a payload (never zero, which would be an infinity)
        std::uint64_t payload = in.U64() & 0x000FFFFFFFFFFFFFull;
        if (payload == 0) payload = 1;
        bits = sign | 0x7FF0000000000000ull | payload;
        break;
      }
      case 2:  // +-0.0
        bits = sign;
        break;
      case 3:  // +-infinity
        bits = sign | 0x7FF0000000000000ull;
        break;
      case 4:  // a denormal
        bits = sign | (in.U64() & 0x000FFFFFFFFFFFFFull);
        break;
      case 5:  // the missing value
        bits = kMissingBits;
        break;
      case 6:  // a pattern a few bits away from the missing value
        bits = kMissingBits ^ (std::uint64_t{1} << (in.Byte() % 64));
        break;
      case 7:  // a negative integer
        bits = Bits(-static_cast<double>(in.Byte()));
        break;
      case 8:  // an integer plus a fraction that sits in the high word alone
        bits = Bits(static_cast<double>(in.Byte()) + std::ldexp(1.0, -1 - in.Byte() % 20));
        break;
      case 9:  // a large integer: low 32 bits zero, above the codes
        bits = Bits(std::ldexp(static_cast<double>(1 + in.Byte()), 8 + in.Byte() % 60));
        break;
      case 10:  // any pattern whose low 32 bits are zero
        bits = (in.U64() & 0xFFFFFFFF00000000ull) | sign;
        break;
      case 11:  // near 253.0 by pattern
        bits = 0x406FA00000000000ull + (in.Byte() % 32) - 16;
        break;
      case 12:  // any pattern
        bits = in.U64();
        break;
      case 13:
        bits = kSpecial[in.Byte() % kSpecialCount];
        break;
      case 14:  // a short fraction, raw
        bits = Bits(static_cast<double>(in.Byte()) / 8.0);
        break;
      default:  // the previous value again, for runs of one kind
        bits = values.empty() ? 0 : Bits(values.back());
        break;
    }
    values.push_back(FromBits(bits));
  }
  return values;
}

//! Encodes `values` in the calls given by `callLengths` and checks every way back.
void CheckRoundTrip(const std::vector<double>& values, const std::uint8_t (&callLengths)[4],
                    bool atChunkBoundary, std::uint8_t gap) {
  // The counts of the calls: the lengths in turn, until the values are used up.
  std::vector<std::int32_t> counts;
  const bool anyLength = (callLengths[0] | callLengths[1] | callLengths[2] | callLengths[3]) != 0;
  std::size_t used = 0;
  for (std::size_t i = 0; used < values.size() || counts.empty(); ++i) {
    const std::uint8_t length = callLengths[i % 4];
    const std::size_t left = values.size() - used;
    // Calls that take nothing must not go on for ever: the last call takes the rest.
    if (!anyLength || counts.size() >= values.size() + 8) {
      counts.push_back(static_cast<std::int32_t>(left));
      used = values.size();
    } else if (length == 255) {
      counts.push_back(i % 2 ? -1 : INT32_MIN);
    } else {
      const std::size_t take = length < left ? length : left;
      counts.push_back(static_cast<std::int32_t>(take));
      used += take;
    }
  }

  const std::uint64_t base = atChunkBoundary ? QZInMemoryFile::kChunkBytes - gap : 0;
  QZInMemoryFile file;
  {
    static const std::vector<std::uint8_t> zeros(QZInMemoryFile::kChunkBytes, 0);
    QZ_FUZZ_CHECK(file.Write(zeros.data(), base) == base);
  }
  QZMemoryStorage storage;
  int err = -1;
  QZ_FUZZ_CHECK(storage.Open("wb", &err) != 0);

  // Encoding, and the bytes of each call.
  std::vector<std::size_t> callEnds;
  std::size_t lastValueEnd = 0;  // end of the last call with values: where readers stop
  std::size_t from = 0;
  for (const std::int32_t count : counts) {
    const double* first = values.data() + from;
    QZ_FUZZ_CHECK(QZMath_931::EncodeCompactValues(file, first, count).IsOK());
    QZ_FUZZ_CHECK(QZMath_931::EncodeCompactValues(storage, first, count).IsOK());
    callEnds.push_back(file.Size() - base);
    if (count > 0) {
      from += static_cast<std::size_t>(count);
      lastValueEnd = callEnds.back();
    }
  }
  QZ_FUZZ_CHECK(from == values.size());
  const std::vector<std::uint8_t>& stream = storage.Contents();
  {
    std::vector<std::uint8_t> fromFile(stream.size());
    QZ_FUZZ_CHECK(file.Seek(static_cast<std::int64_t>(base), 0) == 0);
    QZ_FUZZ_CHECK(file.Read(fromFile.data(), fromFile.size()) == fromFile.size());
    QZ_FUZZ_CHECK(file.IsEOF());
    QZ_FUZZ_CHECK(fromFile == stream);
  }

  // The format of each call's bytes.
  std::size_t start = 0;
  from = 0;
  for (std::size_t call = 0; call < counts.size(); ++call) {
    const std::size_t end = callEnds[call];
    if (counts[call] <= 0) {
      QZ_FUZZ_CHECK(end == start + 1 && stream[start] == 0x00);
      start = end;
      continue;
    }
    const qzfuzz::ExpectedRead e = qzfuzz::ParseStream(stream, start, counts[call]);
    QZ_FUZZ_CHECK(e.code == 0 && e.endPosition == end);
    QZ_FUZZ_CHECK(qzfuzz::SameBits(e.values.data(), values.data() + from, e.values.size()));
    std::size_t blockStart = start;
    std::size_t valueIndex = from;
    for (std::size_t b = 0; b < e.blockEnds.size(); ++b) {
      const unsigned h = stream[blockStart] >> 4;
      const unsigned r = stream[blockStart] & 15;
      QZ_FUZZ_CHECK(h + r != 0);
      for (unsigned j = 0; j < h + r; ++j) {
        const int code = ExpectedCode(Bits(values[valueIndex + j]));
        QZ_FUZZ_CHECK(j < h ? code == stream[blockStart + 1 + j] : code == -1);
      }
      valueIndex += h + r;
      // A block ends early only when the next value cannot join it: a code after a raw value
      // or after 15 codes, a raw value after 15 raw values (or a full block of codes).
      if (b + 1 < e.blockEnds.size()) {
        const bool nextIsCode = ExpectedCode(Bits(values[valueIndex])) >= 0;
        QZ_FUZZ_CHECK(nextIsCode ? (r != 0 || h == 15) : (r == 15 || h == 15));
      }
      blockStart = e.blockEnds[b];
    }
    from += static_cast<std::size_t>(counts[call]);
    start = end;
  }

  // Decoding with the same counts, from both stores and from a copy of the blocks.
  QZMemoryStorage copy;
  err = -1;
  QZ_FUZZ_CHECK(copy.Open("wb", &err) != 0);
  QZ_FUZZ_CHECK(file.Seek(static_cast<std::int64_t>(base), 0) == 0);
  for (const std::int32_t count : counts) {
    QZ_FUZZ_CHECK(QZMath_931::CopyCompactBlocks(file, copy, count < 0 ? 0 : count).IsOK());
  }
  QZ_FUZZ_CHECK(file.Tell() == base + lastValueEnd);
  QZ_FUZZ_CHECK(copy.Contents() ==
                std::vector<std::uint8_t>(stream.begin(), stream.begin() + lastValueEnd));

  for (QZMemoryStorage* written : {&storage, &copy}) {
    err = -1;
    QZ_FUZZ_CHECK(written->Close(&err) != 0);
    err = -1;
    QZ_FUZZ_CHECK(written->Open("rb", &err) != 0);
  }
  QZ_FUZZ_CHECK(file.Seek(static_cast<std::int64_t>(base), 0) == 0);
  from = 0;
  for (const std::int32_t count : counts) {
    const std::int32_t wanted = count < 0 ? 0 : count;
    const std::size_t n = static_cast<std::size_t>(wanted);
    std::vector<double> decoded(n);
    QZ_FUZZ_CHECK(QZMath_931::DecodeCompactValues(file, decoded.data(), wanted).IsOK());
    QZ_FUZZ_CHECK(qzfuzz::SameBits(decoded.data(), values.data() + from, n));
    QZ_FUZZ_CHECK(QZMath_931::DecodeCompactValues(storage, decoded.data(), wanted).IsOK());
    QZ_FUZZ_CHECK(qzfuzz::SameBits(decoded.data(), values.data() + from, n));
    QZ_FUZZ_CHECK(QZMath_931::DecodeCompactValues(copy, decoded.data(), wanted).IsOK());
    QZ_FUZZ_CHECK(qzfuzz::SameBits(decoded.data(), values.data() + from, n));
    from += n;
  }
  QZ_FUZZ_CHECK(file.Tell() == base + lastValueEnd);
  QZ_FUZZ_CHECK(storage.Tell(&err) == static_cast<std::int64_t>(lastValueEnd));
  QZ_FUZZ_CHECK(copy.Tell(&err) == static_cast<std::int64_t>(lastValueEnd));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzfuzz::InputReader in(data, size);
  const std::uint8_t flags = in.Byte();
  const std::uint8_t gap = in.Byte();
  std::uint8_t callLengths[4];
  for (std::uint8_t& length : callLengths) length = in.Byte();
  const bool atChunkBoundary = (flags & 1) != 0;

  // The plain doubles, then the biased ones, in one stream: an in-memory file takes a chunk of
  // about 1 MiB from its first byte on, and a second file per input would halve the speed.
  std::vector<double> values(in.Remaining() / 8);
  if (!values.empty()) std::memcpy(values.data(), in.Rest(), values.size() * 8);
  const std::vector<double> biased = BiasedValues(in);
  values.insert(values.end(), biased.begin(), biased.end());
  CheckRoundTrip(values, callLengths, atChunkBoundary, gap);
  return 0;
}
