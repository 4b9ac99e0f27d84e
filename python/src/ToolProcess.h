// ToolProcess: runs the qzsort command (QZSortTool::RunQzsort) for the Python module, in a
// child process forked from the interpreter. The command installs process-wide signal handling
// of its own (it blocks SIGINT, SIGTERM and SIGHUP and removes its temporary files when one
// arrives, then ends the process by that signal) and reports errors on standard error; in a
// child both stay out of the interpreter's way: its standard error goes to a pipe, and a
// signal ends the child alone.
//
// Use: Start, then Poll until it returns true, then read the result. Interrupt sends the child
// SIGINT, on which the command removes its temporary files and ends. One thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace QZPython {

class ToolProcess {
 public:
  ToolProcess() = default;
  ~ToolProcess();  // interrupts and reaps a child still running
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  //! Forks the child that runs the command with `arguments` (argv[0] first). False, with the
  //! errno value in ErrorNumber, when the pipe or the child could not be made.
  bool Start(const std::vector<std::string>& arguments);
  //! Waits up to `milliseconds` for the child's standard error and its end; true once the
  //! child has ended and been reaped.
  bool Poll(int milliseconds);
  //! Sends the child SIGINT.
  void Interrupt();

  int ErrorNumber() const { return errorNumber_; }
  //! The command's exit code, or -1 when a signal ended it.
  int ExitCode() const { return exitCode_; }
  //! The signal that ended the child, or 0.
  int Signal() const { return signal_; }
  //! Everything the command wrote to standard error.
  const std::string& Errors() const { return errors_; }

 private:
  pid_t pid_ = -1;   //!< the child, until reaped
  int readFd_ = -1;  //!< the read end of the child's standard error, until its end
  int errorNumber_ = 0;
  int exitCode_ = -1;
  int signal_ = 0;
  std::string errors_;
};

}  // namespace QZPython
