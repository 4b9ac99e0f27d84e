// What tests of direct I/O look at: how much of a file is in the page cache, and whether a
// directory's file system takes O_DIRECT at all.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace QZTestPageCache {

//! Pages of the file at `path` that are in the page cache, or -1 when that cannot be seen.
inline long ResidentPages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  long resident = -1;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes = static_cast<std::size_t>(info.st_size);
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      std::vector<unsigned char> pages((bytes + page - 1) / page);
      if (::mincore(map, bytes, pages.data()) == 0) {
        resident = 0;
        for (unsigned char p : pages) resident += p & 1;
      }
      ::munmap(map, bytes);
    }
  }
  ::close(fd);
  return resident;
}

//! True when the file system of the directory `path` takes direct I/O and keeps files outside
//! memory.
inline bool TakesDirectIO(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0 || fs.f_type == 0x01021994 /* tmpfs */) return false;
  const std::string probe = path + "/probe";
  const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_DIRECT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  return fd >= 0;
}

}  // namespace QZTestPageCache
