// DirectOutput: binary output written by the sort itself. The sort's output iterator stores the
// sorted records back to back as raw little-endian doubles, which is exactly the tool's binary
// output format, so on a little-endian machine the tool can give the sort an output storage
// that appends straight to the OutputFile instead of to a temporary file that would be read
// back and copied. QZFileSort asks its storage factory for the output iterator's storage first,
// before any run storage; DirectOutputFactory hands out the output storage for that first
// request and temporary files for every later one.
//
// The output storage is write-only and written once: it opens for writing while nothing has
// been written, refuses to open for reading, and counts the bytes it took, which the tool
// checks against the records the sort reported before it commits the output.
//
// Threads: the first CreateStorage comes before the sort starts any thread; later calls go to
// the temporary factory, which may be called from any thread. The output storage is used by
// the one thread that writes the sorted output.
#pragma once

#include <cstdint>

#include "output/OutputFile.h"
#include "qzfilesort931r/QZCommon.h"

namespace QZSortTool {

class DirectOutputFactory : public QZCommon_931::IQZTempFileStorageFactory {
 public:
  //! `output` and `temporaries` must outlive the factory and every storage it makes.
  DirectOutputFactory(OutputFile* output, QZCommon_931::IQZTempFileStorageFactory* temporaries)
      : output_(output), temporaries_(temporaries) {}
  DirectOutputFactory(const DirectOutputFactory&) = delete;
  DirectOutputFactory& operator=(const DirectOutputFactory&) = delete;

  //! The output storage on the first call, a temporary storage on every later one.
  QZCommon_931::IQZTempFileStorage* CreateStorage(int* err) override;

  //! Bytes written to the output storage so far.
  std::uint64_t OutputBytes() const { return outputBytes_; }
  //! True once the output storage has been handed out.
  bool OutputMade() const { return outputMade_; }

 private:
  OutputFile* output_;                                    //!< not owned
  QZCommon_931::IQZTempFileStorageFactory* temporaries_;  //!< not owned
  bool outputMade_ = false;
  std::uint64_t outputBytes_ = 0;  //!< kept by the output storage
};

}  // namespace QZSortTool
