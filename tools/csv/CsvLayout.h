// CsvLayout: what the tool takes from each CSV record. Converting CSV to binary parses every
// cell into the record; sorting CSV into CSV parses only the key cells and adds the record's
// byte offset and length in the input, after which the lines are copied out unchanged.
#pragma once

#include <vector>

#include "csv/CsvParser.h"

namespace QZSortTool {

struct CsvLayout {
  unsigned columns = 0;    //!< cells of every record
  std::vector<int> slots;  //!< per column: the record value its number goes to, or kSkip
  unsigned parsed = 0;     //!< values parsed per record (the slots in use)
  bool lines = false;      //!< the record ends in its byte offset and its length

  //! Values per record the sort gets.
  unsigned Width() const { return parsed + (lines ? 2u : 0u); }

  //! Every column parsed, in order.
  static CsvLayout AllColumns(unsigned columns) {
    CsvLayout layout;
    layout.columns = columns;
    for (unsigned c = 0; c < columns; ++c) layout.slots.push_back(static_cast<int>(c));
    layout.parsed = columns;
    return layout;
  }
};

}  // namespace QZSortTool
