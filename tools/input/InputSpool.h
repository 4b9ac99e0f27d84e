// InputSpool: a private copy of an input that cannot be read twice (standard input, a pipe, a
// decompressed stream), kept in an unlinked file in the tool's temporary directory so that the
// lines of a CSV input can be copied out of it after the sort with pread. The file has no name
// from the moment it is made, so nothing is left behind however the process ends.
//
// Appended by the thread that reads the input; read with pread after the input has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/ToolStatus.h"

namespace QZSortTool {

class InputSpool {
 public:
  InputSpool() = default;
  ~InputSpool();
  InputSpool(const InputSpool&) = delete;
  InputSpool& operator=(const InputSpool&) = delete;

  //! Makes the file in `directory`; messages name `shownDirectory` (the directory the user
  //! knows, such as the parent of a private one) and the input as `inputName`.
  ToolStatus Create(const std::string& directory, const std::string& shownDirectory,
                    const std::string& inputName);
  //! Appends `bytes` bytes; false once an append failed (see Status).
  bool Append(const char* data, std::size_t bytes);
  //! The first failure, e.g. "temporary directory DIR: No space left on device (...)".
  const ToolStatus& Status() const { return status_; }

  int Descriptor() const { return fd_; }
  std::uint64_t Size() const { return size_; }
  const std::string& Directory() const { return directory_; }

 private:
  int fd_ = -1;             //!< the unlinked file
  std::string directory_;   //!< where it lies, as messages name it
  std::string inputName_;   //!< the input it copies, for messages
  std::uint64_t size_ = 0;  //!< bytes appended
  ToolStatus status_;       //!< the first failure
};

}  // namespace QZSortTool
