// Helpers shared by the host library tests: a private scratch directory, file listings and
// descriptor counts, and doubles with awkward bit patterns.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qzfilesort931r/QZCommon.h"

namespace QZCommon_931 {
namespace test {

//! A fresh directory under $TMPDIR (or /tmp), removed with its files at destruction.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmpdir != nullptr && tmpdir[0] ? tmpdir : "/tmp") + "/qzhosttest-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() { RemoveTree(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  static void RemoveTree(const std::string& path) {
    if (path.empty()) return;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
      if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
          std::string name = entry->d_name;
          if (name != "." && name != "..") RemoveTree(path + "/" + name);
        }
        ::closedir(dir);
      }
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }

  std::string path_;  //!< the directory, empty if it could not be made
};

//! The names in `path` other than "." and ".."; empty when it cannot be read.
inline std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

inline bool PathExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

//! Open descriptors of this process.
inline std::size_t OpenDescriptorCount() {
  // The listing itself holds one descriptor, which is not counted.
  return ListDirectory("/proc/self/fd").size() - 1;
}

inline double FromBits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline std::uint64_t ToBits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

//! Values whose bits a careless copy would change: NaN payloads, signed zeros, infinities,
//! denormals, the extremes and the missing value.
inline std::vector<double> NastyValues() {
  return {0.0,
          -0.0,
          1.0,
          -1.5,
          std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(),
          FromBits(0x7FF8000000000000ull),
          FromBits(0xFFF8000000000001ull),
          FromBits(0x7FF0000000000001ull),
          FromBits(0x7FF4DEADBEEF0123ull),
          std::numeric_limits<double>::denorm_min(),
          -std::numeric_limits<double>::denorm_min(),
          FromBits(0x000FFFFFFFFFFFFFull),
          DBL_MIN,
          DBL_MAX,
          -DBL_MAX,
          QZMV::Missing(),
          3.141592653589793};
}

}  // namespace test
}  // namespace QZCommon_931
