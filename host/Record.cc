// Record: an owned row of doubles, zero-filled at construction.
#include "qzfilesort931r/QZCommon.h"

namespace QZCommon_931 {

// A width below 1 makes an empty record (width 0) rather than an invalid allocation.
Record::Record(int width)
    : width_(width > 0 ? width : 0), values_(width_ > 0 ? new double[width_]() : nullptr) {}

Record::~Record() {
  delete[] values_;
}

double& Record::operator[](int index) {
  return values_[index];
}

const double* Record::GetAll() const {
  return values_;
}

int Record::GetWidth() const {
  return width_;
}

}  // namespace QZCommon_931
