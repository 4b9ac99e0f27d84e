// Removal of the tool's temporary files on SIGINT, SIGTERM and SIGHUP.
#include "base/SignalCleanup.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace QZSortTool {

namespace {

//! How often a directory is emptied and removed before the cleanup gives up on it.
constexpr int kDirectoryAttempts = 100;

//! Unlinks every entry of `path` (the tool's private directory holds only files), then the
//! directory itself. True when the directory is gone.
bool RemoveDirectoryTree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return errno == ENOENT;
  while (struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
  return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

void Erase(std::vector<std::string>* paths, const std::string& path) {
  auto found = std::find(paths->begin(), paths->end(), path);
  if (found != paths->end()) paths->erase(found);
}

}  // namespace

sigset_t CleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

SignalCleanup& SignalCleanup::Instance() {
  static SignalCleanup* instance = new SignalCleanup();  // lives until the process ends
  return *instance;
}

bool SignalCleanup::Install() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (installed_) return true;
  sigset_t set = CleanupSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  try {
    std::thread(&SignalCleanup::WaitForSignals, this).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  installed_ = true;
  return true;
}

std::unique_lock<std::mutex> SignalCleanup::Hold() {
  return std::unique_lock<std::mutex>(mutex_);
}

void SignalCleanup::AddFile(const std::string& path, const std::unique_lock<std::mutex>&) {
  files_.push_back(path);
}

void SignalCleanup::RemoveFile(const std::string& path, const std::unique_lock<std::mutex>&) {
  Erase(&files_, path);
}

void SignalCleanup::AddDirectory(const std::string& path, const std::unique_lock<std::mutex>&) {
  directories_.push_back(path);
}

void SignalCleanup::RemoveDirectory(const std::string& path, const std::unique_lock<std::mutex>&) {
  Erase(&directories_, path);
}

void SignalCleanup::RemoveAll() {
  for (const std::string& file : files_) unlink(file.c_str());
  for (const std::string& directory : directories_) {
    // Workers may still be creating files in it; once it is gone they cannot.
    for (int attempt = 0; attempt < kDirectoryAttempts; ++attempt) {
      if (RemoveDirectoryTree(directory)) break;
      usleep(1000);
    }
  }
}

void SignalCleanup::WaitForSignals() {
  sigset_t set = CleanupSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  mutex_.lock();  // held until the process ends, so nothing new is registered or committed
  RemoveAll();
  // End the process the way the signal would have, so the parent sees it.
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace QZSortTool
