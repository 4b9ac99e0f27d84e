// Buffered reading of the tool's input.
#include "input/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace QZSortTool {

namespace {

//! Bytes read from the descriptor at a time; a line longer than this grows the buffer.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;

}  // namespace

InputFile::~InputFile() {
  // Standard input stays open for the rest of the process. After a failed open, fd_ is still
  // negative and there is nothing to close.
  if (ownsFd_ && fd_ >= 0) close(fd_);
}

ToolStatus InputFile::Open(const std::string& path, std::size_t maxWindowBytes) {
  maxWindowBytes_ = maxWindowBytes;
  if (path.empty() || path == "-") {
    fd_ = STDIN_FILENO;
    ownsFd_ = false;
    name_ = "standard input";
  } else {
    name_ = path;
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      return ToolStatus::Failure(name_ + ": cannot open: " + std::strerror(errno));
    }
    ownsFd_ = true;
  }
  struct stat info;
  if (fstat(fd_, &info) != 0) {
    return ToolStatus::Failure(name_ + ": cannot read: " + std::strerror(errno));
  }
  // open with O_RDONLY succeeds on a directory and only the later read would fail, so it is
  // refused here with a clearer message.
  if (S_ISDIR(info.st_mode)) {
    return ToolStatus::Failure(name_ + ": is a directory");
  }
  if (S_ISREG(info.st_mode)) {
    fileSize_ = static_cast<std::uint64_t>(info.st_size);
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  buffer_.resize(kReadBytes);
  // The format shows in the first bytes; a pipe may hand them out in pieces.
  char head[kMagicBytes];
  std::size_t got = 0;
  // Only a 0 from ReadRaw ends this loop early, so a head shorter than kMagicBytes means the end
  // of the input or a recorded error.
  while (got < kMagicBytes) {
    const std::size_t more = ReadRaw(head + got, kMagicBytes - got);
    if (more == 0) break;
    got += more;
  }
  if (!status_.IsOK()) return status_;
  const CompressedFormat format = DetectCompressedFormat(std::string_view(head, got));
  const std::optional<Compression> compression = SupportedCompression(format);
  if (!compression.has_value()) {
    return ToolStatus::Failure(name_ + ": " + UnsupportedFormatMessage(format));
  }
  compression_ = *compression;
  if (compression_ == Compression::kNone) {
    // The bytes read are the input's first ones, at their offsets.
    std::memcpy(buffer_.data(), head, got);
    end_ = got;
    // These bytes bypassed ReadSome, so they are counted here. SetSpool and ReadSome rely on this
    // offset to line the spool up with the input.
    streamOffset_ = got;
    atEnd_ = got < kMagicBytes;
    return ToolStatus::OK();
  }
  // The head goes in as the prefix because a pipe cannot hand it out again.
  StartDecoder(std::string_view(head, got));
  // The first block tells the decompression ratio for the estimates, and a stream that is
  // corrupt from its start fails here.
  Fill();
  return status_;
}

void InputFile::StartDecoder(std::string_view prefix) {
  decoder_.reset();
  decoder_ = std::make_unique<Decompressor>(
      compression_, [this](char* into, std::size_t bytes) { return ReadRaw(into, bytes); }, prefix,
      maxWindowBytes_);
  rawRead_.store(0, std::memory_order_relaxed);
  decoded_.store(0, std::memory_order_relaxed);
}

// With a 100 MiB file of which 1 MiB has been decoded into 4 MiB, this gives 400 MiB. Right after
// a rewind raw is 0, so there is no ratio yet.
std::optional<std::uint64_t> InputFile::EstimatedSize() const {
  if (!decoder_ || !fileSize_.has_value()) return Size();
  const std::uint64_t raw = rawRead_.load(std::memory_order_relaxed);
  const std::uint64_t decoded = decoded_.load(std::memory_order_relaxed);
  if (raw == 0) return std::nullopt;
  return static_cast<std::uint64_t>(static_cast<double>(*fileSize_) *
                                    (static_cast<double>(decoded) / static_cast<double>(raw)));
}

std::optional<double> InputFile::ReadFraction() const {
  if (!fileSize_.has_value() || *fileSize_ == 0) return std::nullopt;
  const std::uint64_t read = decoder_ ? rawRead_.load(std::memory_order_relaxed) : BytesConsumed();
  return std::min(1.0, static_cast<double>(read) / static_cast<double>(*fileSize_));
}

std::size_t InputFile::ReadRaw(char* into, std::size_t bytes) {
  for (;;) {
    const ssize_t got = read(fd_, into, bytes);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    // The first error is kept. It is recorded before the 0 reaches the decoder, which would
    // otherwise report only a stream that ends early.
    if (status_.IsOK()) {
      status_ = ToolStatus::Failure(name_ + ": read error: " + std::strerror(errno));
    }
    return 0;
  }
}

std::size_t InputFile::ReadSome(char* into, std::size_t bytes) {
  std::size_t got;
  if (decoder_) {
    got = decoder_->Read(into, bytes);
    // The decoder's own counters are plain integers, so they are copied into atomics that progress
    // reports can read from other threads.
    rawRead_.store(decoder_->CompressedBytesConsumed(), std::memory_order_relaxed);
    decoded_.store(decoder_->BytesProduced(), std::memory_order_relaxed);
    // A failed raw read also ends the stream early: its errno is the cause to report. A read
    // that filled `into` may have met the error too.
    if (!decoder_->IsOK() && status_.IsOK()) {
      status_ = ToolStatus::Failure(name_ + ": " + decoder_->Error());
    }
  } else {
    got = ReadRaw(into, bytes);
  }
  if (spool_ != nullptr && got > 0) {
    // After a rewind the spool holds the first bytes already: it takes only those beyond.
    const std::uint64_t held = spool_->Size();
    const std::uint64_t end = streamOffset_ + got;
    if (end > held) {
      // Say the spool holds 1500 bytes after a rewind and reads return 1000 each. The first ends
      // at 1000 and appends nothing; the second covers 1000 to 2000, skips 500 and appends the
      // last 500.
      const std::size_t skip =
          held > streamOffset_ ? static_cast<std::size_t>(held - streamOffset_) : 0;
      if (!spool_->Append(into + skip, got - skip)) {
        if (status_.IsOK()) status_ = spool_->Status();
        streamOffset_ = end;
        return 0;
      }
    }
  }
  streamOffset_ += got;
  return got;
}

bool InputFile::Fill() {
  if (atEnd_ || !status_.IsOK()) return false;
  // Moving the unconsumed bytes to the front makes room without growing, but invalidates views
  // handed out earlier.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // The buffer is still full only when one unconsumed line or peek fills it. Without growth the
  // read would ask for 0 bytes, and the 0 it returned would pass for the end.
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  std::size_t got = ReadSome(buffer_.data() + end_, buffer_.size() - end_);
  if (got == 0) {
    atEnd_ = true;
    return false;
  }
  end_ += got;
  return true;
}

bool InputFile::SetSpool(InputSpool* spool) {
  spool_ = spool;
  // Bytes that Open or Peek buffered were read before the spool was set. Appending them makes its
  // size equal streamOffset_, provided nothing has been consumed.
  if (end_ > begin_ && !spool_->Append(buffer_.data() + begin_, end_ - begin_)) {
    if (status_.IsOK()) status_ = spool_->Status();
    return false;
  }
  return true;
}

std::string_view InputFile::Peek(std::size_t bytes) {
  while (end_ - begin_ < bytes) {
    if (!Fill()) break;
  }
  // The view holds everything buffered, which may be more than was asked for.
  return std::string_view(buffer_.data() + begin_, end_ - begin_);
}

void InputFile::Consume(std::size_t bytes) {
  begin_ += bytes;
  // A separate load and store are enough because only the reading thread writes this counter.
  consumed_.store(consumed_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

bool InputFile::ReadLine(std::string_view* line) {
  std::size_t searched = begin_;
  for (;;) {
    const void* newline = std::memchr(buffer_.data() + searched, '\n', end_ - searched);
    if (newline != nullptr) {
      std::size_t at = static_cast<const char*>(newline) - buffer_.data();
      *line = std::string_view(buffer_.data() + begin_, at - begin_);
      consumed_.store(consumed_.load(std::memory_order_relaxed) + (at + 1 - begin_),
                      std::memory_order_relaxed);
      begin_ = at + 1;
      return true;
    }
    std::size_t scanned = end_ - begin_;
    if (!Fill()) break;
    // Fill may move the bytes or reallocate the buffer, so the position is rebuilt from an offset.
    // Bytes already scanned are not searched again, which keeps long lines linear.
    searched = begin_ + scanned;
  }
  // After an error the partial line is withheld. An input "a\nb" gives "a" and "b", while "a\n"
  // gives only "a".
  if (!status_.IsOK() || begin_ == end_) return false;
  // The last line of an input that does not end in '\n'.
  *line = std::string_view(buffer_.data() + begin_, end_ - begin_);
  consumed_.store(consumed_.load(std::memory_order_relaxed) + (end_ - begin_),
                  std::memory_order_relaxed);
  begin_ = end_;
  return true;
}

std::size_t InputFile::Read(void* buffer, std::size_t bytes) {
  char* into = static_cast<char*>(buffer);
  std::size_t done = std::min(bytes, end_ - begin_);
  std::memcpy(into, buffer_.data() + begin_, done);
  begin_ += done;
  // The buffer is empty whenever this loop runs, so reading straight into the caller's memory
  // keeps the order and saves a copy.
  while (done < bytes && !atEnd_ && status_.IsOK()) {
    std::size_t got = ReadSome(into + done, bytes - done);
    if (got == 0) {
      atEnd_ = status_.IsOK();
      break;
    }
    done += got;
  }
  consumed_.store(consumed_.load(std::memory_order_relaxed) + done, std::memory_order_relaxed);
  return done;
}

ToolStatus InputFile::Rewind() {
  if (!status_.IsOK()) return status_;
  // A failed seek returns before any state changes and is not recorded in status_.
  if (lseek(fd_, 0, SEEK_SET) != 0) {
    return ToolStatus::Failure(name_ +
                               ": cannot read the input a second time: " + std::strerror(errno));
  }
  begin_ = end_ = 0;
  atEnd_ = false;
  streamOffset_ = 0;
  consumed_.store(0, std::memory_order_relaxed);
  // The prefix is empty because the descriptor is back at byte 0, so the decoder reads the magic
  // number itself.
  if (decoder_) StartDecoder({});
  return ToolStatus::OK();
}

}  // namespace QZSortTool
