// QZInMemoryFile: the paths of Read and Write that cross chunks or grow the file, and the
// remaining operations.
#include "storage/QZInMemoryFile.h"

#include "framework/NoThrowAlloc.h"

namespace QZMath_931 {

QZInMemoryFile::QZInMemoryFile() : data(std::make_unique<Storage>()) {}

QZInMemoryFile::~QZInMemoryFile() = default;

void QZInMemoryFile::Close() {}

bool QZInMemoryFile::IsOpen() {
  return true;
}

// Read has already limited `bytes` to size - position, so each chunk indexed here exists and no
// bound is checked. Zero bytes skip the loop and return 0.
std::uint64_t QZInMemoryFile::ReadAcrossChunks(void* destination, std::uint64_t bytes) {
  Storage& d = *data;
  unsigned char* out = static_cast<unsigned char*>(destination);
  std::uint64_t left = bytes;
  while (left > 0) {
    const std::uint64_t offset = d.position % kChunkBytes;
    // A piece ends at the chunk's end at the latest. With 1048512-byte chunks, 20 bytes at
    // position 1048500 go as 12 from chunk 0, then 8 from offset 0 of chunk 1.
    std::uint64_t piece = kChunkBytes - offset;
    if (left < piece) piece = left;
    std::memcpy(out, d.memoryChunks[d.position / kChunkBytes].get() + offset, piece);
    out += piece;
    d.position += piece;
    left -= piece;
  }
  return bytes;
}

std::uint64_t QZInMemoryFile::WriteAcrossChunks(const void* source, std::uint64_t bytes) {
  Storage& d = *data;
  if (bytes == 0) return 0;
  const std::uint64_t end = d.position + bytes;
  // Rounds up: an end of 1048512 needs one chunk, 1048513 needs two.
  const std::uint64_t needed = (end + kChunkBytes - 1) / kChunkBytes;
  if (d.memoryChunks.size() < needed) {
    // Reserve first, so that the array cannot throw once a chunk is allocated and hold it.
    d.memoryChunks.reserve(needed);
    while (d.memoryChunks.size() < needed) {
      unsigned char* chunk = NewArrayNoThrow<unsigned char>(kChunkBytes);
      if (chunk == nullptr) return 0;
      d.memoryChunks.emplace_back(chunk);
    }
  }
  const unsigned char* in = static_cast<const unsigned char*>(source);
  std::uint64_t left = bytes;
  while (left > 0) {
    const std::uint64_t offset = d.position % kChunkBytes;
    std::uint64_t piece = kChunkBytes - offset;
    if (left < piece) piece = left;
    std::memcpy(d.memoryChunks[d.position / kChunkBytes].get() + offset, in, piece);
    in += piece;
    d.position += piece;
    left -= piece;
  }
  // An overwrite that stops short of the old end leaves the size alone.
  if (d.position > d.size) d.size = d.position;
  return bytes;
}

bool QZInMemoryFile::AddMappedChunk() {
  Storage& d = *data;
  d.memoryChunks.reserve(d.memoryChunks.size() + 1);
  unsigned char* chunk = NewArrayNoThrow<unsigned char>(kChunkBytes);
  if (chunk == nullptr) return false;
  d.memoryChunks.emplace_back(chunk);
  constexpr std::uint64_t kPageBytes = 4096;
  // The new chunk lies past the size, so these zeros overwrite no file data.
  for (std::uint64_t at = 0; at < kChunkBytes; at += kPageBytes) chunk[at] = 0;
  return true;
}

void QZInMemoryFile::Clear(std::uint64_t keepBytes) {
  Storage& d = *data;
  // Rounding up through the remainder cannot overflow, even for the largest `keepBytes`; 0 keeps
  // no chunk.
  const std::uint64_t keep = keepBytes / kChunkBytes + (keepBytes % kChunkBytes != 0 ? 1 : 0);
  // Only ever shrinks: growing by resize would add null pointers that Write would take for
  // allocated chunks.
  if (d.memoryChunks.size() > keep) d.memoryChunks.resize(keep);
  d.position = 0;
  d.size = 0;
}

bool QZInMemoryFile::IsEOF() {
  return data->position >= data->size;
}

}  // namespace QZMath_931
