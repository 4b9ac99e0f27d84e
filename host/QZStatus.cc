// QZStatus: success, an error code or a warning code.
#include "qzfilesort931r/QZCommon.h"

namespace QZCommon_931 {

QZStatus::QZStatus() : code_(0), warning_(false) {}

QZStatus::QZStatus(long code, bool warning) : code_(code), warning_(warning) {}

bool QZStatus::IsOK() const {
  return code_ == 0 && !warning_;
}

bool QZStatus::IsError() const {
  return code_ != 0 && !warning_;
}

bool QZStatus::IsWarning() const {
  return warning_;
}

long QZStatus::GetCode() const {
  return code_;
}

}  // namespace QZCommon_931
