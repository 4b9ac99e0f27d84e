// ToolStatus: the outcome of one step of qzsort, either success or a failure carrying the
// process exit code and the one-line message the tool prints for it. Copyable value type.
#pragma once

#include <string>
#include <utility>

namespace QZSortTool {

//! Exit code of a run that did what it was asked.
inline constexpr int kExitSuccess = 0;
//! Exit code of a failure of the input, the output or the sort.
inline constexpr int kExitFailure = 1;
//! Exit code of a command line that cannot be carried out as written.
inline constexpr int kExitUsage = 2;

class ToolStatus {
 public:
  ToolStatus() = default;  // success

  static ToolStatus OK() { return ToolStatus(); }
  //! A failure of input, output or the sort (exit code 1).
  static ToolStatus Failure(std::string message) {
    return ToolStatus(kExitFailure, std::move(message));
  }
  //! A usage error (exit code 2).
  static ToolStatus Usage(std::string message) {
    return ToolStatus(kExitUsage, std::move(message));
  }

  bool IsOK() const { return exitCode_ == kExitSuccess; }
  int ExitCode() const { return exitCode_; }
  //! The message without the tool's name in front; empty on success.
  const std::string& Message() const { return message_; }

 private:
  ToolStatus(int exitCode, std::string message)
      : exitCode_(exitCode), message_(std::move(message)) {}

  int exitCode_ = kExitSuccess;  //!< one of the kExit constants
  std::string message_;          //!< what went wrong, one line
};

}  // namespace QZSortTool
