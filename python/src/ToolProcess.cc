// Running the qzsort command in a child process.
#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "SortCommand.h"
#include "base/LargeBufferMapping.h"
#include "base/SignalCleanup.h"

namespace QZPython {

namespace {

//! The child: standard error to the pipe, the interpreter's signal handlers reset, then the
//! command. Never returns.
[[noreturn]] void RunChild(int writeFd, const std::vector<const char*>& argv) {
  if (::dup2(writeFd, STDERR_FILENO) < 0) ::_exit(127);
  ::close(writeFd);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  QZSortTool::KeepLargeBuffersMapped();  // as the qzsort executable does
  // The signals stay blocked from the fork on: the command's own handling takes them over.
  const int code = QZSortTool::RunQzsort(static_cast<int>(argv.size()) - 1, argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    Interrupt();
    while (!Poll(100)) {
    }
  }
  if (readFd_ >= 0) ::close(readFd_);
}

bool ToolProcess::Start(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    errorNumber_ = errno;
    return false;
  }
  // Pending C stdio output would otherwise be written twice, by the child too.
  std::fflush(nullptr);
  // The child starts with the command's signals blocked, so that none arrives before the
  // command handles them.
  sigset_t blocked = QZSortTool::CleanupSignals(), previous;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RunChild(fds[1], argv);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    errorNumber_ = forkError;
    return false;
  }
  pid_ = pid;
  readFd_ = fds[0];
  return true;
}

bool ToolProcess::Poll(int milliseconds) {
  if (pid_ < 0) return true;
  if (readFd_ >= 0) {
    struct pollfd entry {
      readFd_, POLLIN, 0
    };
    const int ready = ::poll(&entry, 1, milliseconds);
    if (ready > 0) {
      char buffer[4096];
      const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
      if (n > 0) {
        errors_.append(buffer, static_cast<std::size_t>(n));
        return false;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(readFd_);
        readFd_ = -1;
      }
    }
    if (readFd_ >= 0) return false;
  }
  // Standard error is closed: the child is ending, or has handed its descriptor on to
  // nobody else (the command's helper threads end with it).
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  pid_ = -1;
  if (done > 0 && WIFEXITED(status)) {
    exitCode_ = WEXITSTATUS(status);
  } else if (done > 0 && WIFSIGNALED(status)) {
    signal_ = WTERMSIG(status);
  }
  return true;
}

void ToolProcess::Interrupt() {
  if (pid_ > 0) ::kill(pid_, SIGINT);
}

}  // namespace QZPython
