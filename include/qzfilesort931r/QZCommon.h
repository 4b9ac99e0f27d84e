// The host common library (qzcommon931r): status values, records of doubles, the missing-value
// convention, record iterators and the temporary byte storages that the sort writes its runs and
// its output to. The interfaces are implemented by the host application or by the stand-ins
// declared in QZFileStorage.h, QZMemoryStorage.h and QZRecordSources.h.
#pragma once

#include <cstdint>

#include "qzfilesort931r/Export.h"

namespace QZCommon_931 {

//! Result of an operation: success, an error code, or a warning code. A warning is neither OK
//! nor an error. Copyable value type.
class QZCOMMON_API QZStatus {
 public:
  QZStatus();  // success
  QZStatus(long code, bool warning);
  bool IsOK() const;
  bool IsError() const;
  bool IsWarning() const;
  long GetCode() const;  // 0 for success

 private:
  long code_;     //!< 0 for success
  bool warning_;  //!< the code is a warning, not an error
};

//! A row of `width` doubles. Owns its values; not copyable.
class QZCOMMON_API Record {
 public:
  explicit Record(int width);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  double& operator[](int index);
  const double* GetAll() const;  // the values in column order
  int GetWidth() const;

 private:
  int width_;       //!< number of values
  double* values_;  //!< owned array of width_ values
};

//! The missing-value convention: one bit pattern of a finite double (the lowest finite value,
//! so missing values sort first ascending). It is not a NaN, so missing keys order consistently.
class QZCOMMON_API QZMV {
 public:
  static double Missing();
  //! True for exactly the bit pattern of Missing(); no other value is taken for it.
  static bool IsMissing(double value);
};

//! A forward iterator over records. Next returns a record owned by the iterator, valid until
//! the next call; GetStatus is 0 while valid, 1 at the end and 2 or more after a failure.
class RecordIterator {
 public:
  virtual ~RecordIterator() = default;
  virtual bool IsValid() = 0;
  virtual Record* Next() = 0;
  virtual int GetStatus() = 0;
};

//! A record iterator that can start a new pass from its first record.
class MultiPassRecordIter : public RecordIterator {
 public:
  virtual int Rewind() = 0;
};

//! A byte file with stdio semantics. Open with "wb" truncates and writes, "rb" reads from the
//! start. Read and Write return the bytes moved (a short count is a failure); IsEOF is true only
//! once a read has tried to pass the end. Each err argument is set by the caller to -1 before
//! the call and is informational only. One thread at a time.
class IQZTempFileStorage {
 public:
  virtual ~IQZTempFileStorage() = default;
  virtual int Open(const char* mode, int* err) = 0;  // non-zero on success
  virtual bool IsOpenForRead() = 0;
  virtual bool IsOpenForWrite() = 0;
  virtual int Close(int* err) = 0;  // non-zero on success
  virtual bool IsOpen(int* err) = 0;
  virtual std::uint64_t Read(void* buffer, std::uint64_t bytes, int* err) = 0;
  virtual std::uint64_t Write(const void* buffer, std::uint64_t bytes, int* err) = 0;
  virtual int Seek(std::int64_t offset, int origin, int* err) = 0;  // 0 on success
  virtual bool IsEOF(int* err) = 0;
  virtual std::int64_t Tell(int* err) = 0;
};

//! Makes temporary storages. The caller owns each storage it gets and destroys it.
class IQZTempFileStorageFactory {
 public:
  virtual ~IQZTempFileStorageFactory() = default;
  virtual IQZTempFileStorage* CreateStorage(int* err) = 0;  // caller owns; null on failure
};

}  // namespace QZCommon_931
