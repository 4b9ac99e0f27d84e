// QZInMemoryFile: a growable byte file held in memory, in fixed chunks of kChunkBytes, so that
// growing never moves bytes already written and a large file never needs one contiguous block.
// The chunk sorter keeps a chunk's payloads in one, in the compact value stream.
//
// Byte p of the file lies in chunk p / kChunkBytes at offset p % kChunkBytes. Invariants:
// position <= size <= (number of chunks) * kChunkBytes, and every byte below size has been
// written. Chunk memory is not cleared. The file never shrinks.
//
// The object owns its chunks. It has no lock: one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace QZMath_931 {

// Final, so that calls through a QZInMemoryFile& bind statically and the short paths inline.
class QZInMemoryFile final {
 public:
  //! Bytes per memory chunk: 64 bytes short of 1 MiB.
  static constexpr std::uint64_t kChunkBytes = 0xFFFC0;

  //! An empty file with no chunk, positioned at 0. The bookkeeping record uses ordinary
  //! allocation (std::bad_alloc on failure); chunks are allocated by Write, without exceptions.
  QZInMemoryFile();
  //! Frees every chunk.
  virtual ~QZInMemoryFile();
  QZInMemoryFile(const QZInMemoryFile&) = delete;
  QZInMemoryFile& operator=(const QZInMemoryFile&) = delete;

  //! Does nothing; the file stays usable.
  virtual void Close();
  //! Always true.
  virtual bool IsOpen();
  //! Copies min(bytes, Size() - Tell()) bytes from the position to `destination` and advances
  //! the position by as many; returns that count (0 at the end).
  virtual std::uint64_t Read(void* destination, std::uint64_t bytes);
  //! Copies `bytes` bytes from `source` to the file at the position, overwriting or extending,
  //! and advances the position; returns `bytes`. Returns 0 and changes neither position, size
  //! nor contents when a needed chunk cannot be allocated (chunks already added stay for later
  //! writes). Growing the array of chunk pointers may throw std::bad_alloc.
  virtual std::uint64_t Write(const void* source, std::uint64_t bytes);
  //! Moves to `offset` from the start (origin 0), the position (1) or the end (2), computed
  //! modulo 2^64. Returns 0, or -1 when the target lies beyond Size() (position unchanged), or
  //! -2 for any other origin. Seeking exactly to Size() succeeds.
  virtual int Seek(std::int64_t offset, int origin);
  //! The position.
  virtual std::uint64_t Tell();
  //! True when the position is at the end of the data (a read would give 0 bytes).
  virtual bool IsEOF();

  //! Bytes of data: the highest position any write has reached.
  std::uint64_t Size() const { return data->size; }
  //! Number of chunks allocated so far.
  std::uint64_t ChunkCount() const { return data->memoryChunks.size(); }
  //! The bytes from the position to the end of the data or of its chunk, `*count` of them,
  //! without taking them (null when there are none); Skip takes them. The codec reads its
  //! blocks in place through these.
  const unsigned char* Held(std::uint64_t* count) const {
    const Storage& d = *data;
    const std::uint64_t offset = d.position % kChunkBytes;
    const std::uint64_t inChunk = kChunkBytes - offset;
    const std::uint64_t left = d.size - d.position;
    *count = left < inChunk ? left : inChunk;
    if (*count == 0) return nullptr;
    return d.memoryChunks[d.position / kChunkBytes].get() + offset;
  }
  //! Takes `count` of the bytes that Held reported.
  void Skip(std::uint64_t count) { data->position += count; }
  //! Room to write `bytes` bytes in place at the position, when they lie inside one chunk that
  //! is already allocated; null otherwise (Write then takes the bytes). Commit makes the bytes
  //! written there part of the file. The encoder writes its blocks in place through these.
  unsigned char* Writable(std::uint64_t bytes) const {
    const Storage& d = *data;
    const std::uint64_t index = d.position / kChunkBytes;
    const std::uint64_t offset = d.position % kChunkBytes;
    if (index >= d.memoryChunks.size() || bytes > kChunkBytes - offset) return nullptr;
    return d.memoryChunks[index].get() + offset;
  }
  //! Takes `count` of the bytes that Writable gave room for: the position advances by `count`
  //! and the size grows to it, as a Write of those bytes would do.
  void Commit(std::uint64_t count) {
    Storage& d = *data;
    d.position += count;
    if (d.position > d.size) d.size = d.position;
  }
  //! Empties the file for reuse: position and size become 0, the first chunks that hold
  //! `keepBytes` bytes stay allocated (their old bytes count as unwritten) and the others are
  //! freed. Reusing chunks spares the cost of fresh memory, which the system zeroes page by page.
  void Clear(std::uint64_t keepBytes);
  //! Adds one memory chunk after the others and writes to each of its pages, so that the system
  //! maps them now rather than at the writes that will fill them. The file's data is unchanged.
  //! False when the chunk cannot be allocated. Growing the array of chunk pointers may throw
  //! std::bad_alloc.
  bool AddMappedChunk();
  //! Asks the processor to start loading the bytes at `offset` into its caches; a hint with no
  //! effect on the file. Offsets at or beyond Size() are ignored.
  void Prefetch(std::uint64_t offset) const {
    const Storage& d = *data;
    if (offset < d.size) {
      __builtin_prefetch(d.memoryChunks[offset / kChunkBytes].get() + offset % kChunkBytes);
    }
  }

 private:
  //! The file's bookkeeping, kept apart from the object.
  struct Storage {
    std::vector<std::unique_ptr<unsigned char[]>> memoryChunks;  //!< owned, kChunkBytes each
    std::uint64_t position = 0;  //!< where the next read or write begins
    std::uint64_t size = 0;      //!< highest position any write has reached
  };

  //! Read of `bytes` (already limited to the data) that may cross chunks.
  std::uint64_t ReadAcrossChunks(void* destination, std::uint64_t bytes);
  //! Copies `bytes` bytes without a library call for the short copies of the codec.
  static void CopySmall(void* to, const void* from, std::uint64_t bytes);
  //! Write that may cross chunks or need new ones.
  std::uint64_t WriteAcrossChunks(const void* source, std::uint64_t bytes);

  std::unique_ptr<Storage> data;  //!< created by the constructor, never null
};

// Read, Write, Seek and Tell are defined here so that the codec's calls of 1 to 136 bytes, which
// nearly always lie inside one chunk, take a short path that the compiler can inline.

inline void QZInMemoryFile::CopySmall(void* to, const void* from, std::uint64_t bytes) {
  unsigned char* t = static_cast<unsigned char*>(to);
  const unsigned char* f = static_cast<const unsigned char*>(from);
  if (bytes > 16) {
    std::memcpy(t, f, bytes);
  } else if (bytes >= 8) {  // two 8-byte moves that overlap in the middle
    std::uint64_t head, tail;
    std::memcpy(&head, f, 8);
    std::memcpy(&tail, f + bytes - 8, 8);
    std::memcpy(t, &head, 8);
    std::memcpy(t + bytes - 8, &tail, 8);
  } else if (bytes >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, f, 4);
    std::memcpy(&tail, f + bytes - 4, 4);
    std::memcpy(t, &head, 4);
    std::memcpy(t + bytes - 4, &tail, 4);
  } else if (bytes > 0) {  // 1 to 3 bytes: first, middle, last
    const unsigned char first = f[0], middle = f[bytes / 2], last = f[bytes - 1];
    t[0] = first;
    t[bytes / 2] = middle;
    t[bytes - 1] = last;
  }
}

inline std::uint64_t QZInMemoryFile::Read(void* destination, std::uint64_t bytes) {
  Storage& d = *data;
  std::uint64_t m = d.size - d.position;
  if (bytes < m) m = bytes;
  const std::uint64_t offset = d.position % kChunkBytes;
  if (m == 0 || offset + m > kChunkBytes) return ReadAcrossChunks(destination, m);
  // position < size <= chunks * kChunkBytes, so the chunk exists.
  CopySmall(destination, d.memoryChunks[d.position / kChunkBytes].get() + offset, m);
  d.position += m;
  return m;
}

inline int QZInMemoryFile::Seek(std::int64_t offset, int origin) {
  Storage& d = *data;
  std::uint64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = d.position;
      break;
    case 2:
      base = d.size;
      break;
    default:
      return -2;
  }
  const std::uint64_t target = base + static_cast<std::uint64_t>(offset);
  if (target > d.size) return -1;
  d.position = target;
  return 0;
}

inline std::uint64_t QZInMemoryFile::Tell() {
  return data->position;
}

inline std::uint64_t QZInMemoryFile::Write(const void* source, std::uint64_t bytes) {
  // A write of nothing needs no chunk: position <= chunks * kChunkBytes always holds.
  if (bytes == 0) return 0;
  Storage& d = *data;
  const std::uint64_t index = d.position / kChunkBytes;
  const std::uint64_t offset = d.position % kChunkBytes;
  if (offset + bytes > kChunkBytes || index >= d.memoryChunks.size()) {
    return WriteAcrossChunks(source, bytes);
  }
  CopySmall(d.memoryChunks[index].get() + offset, source, bytes);
  d.position += bytes;
  if (d.position > d.size) d.size = d.position;
  return bytes;
}

}  // namespace QZMath_931
