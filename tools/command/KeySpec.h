// Key columns as the user names them on the command line: "COLUMN[:asc|:desc]", where COLUMN
// is a 1-based column number, as in sort(1) and cut(1), or a name from the CSV header; a name
// in double quotes ("1961") is a name even when it is all digits.
// ResolveKeys turns the list into the library's SortKey list once the input is known.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ToolStatus.h"
#include "qzfilesort931r/QZFileSort.h"

namespace QZSortTool {

struct KeySpec {
  std::string text;     //!< the argument as given, for messages
  std::string name;     //!< the header name; empty when the column is given by number
  unsigned number = 0;  //!< the 1-based column number; 0 when given by name
  bool descending = false;
};

//! Parses one -k argument. A COLUMN of digits only is a column number (from 1); a COLUMN in
//! double quotes is the name inside them; anything else is a header name. The suffix is split
//! off only when it is ":asc" or ":desc", so a name may itself contain colons; after a number
//! or a quoted name any other suffix is an error naming the two directions. Returns a usage
//! error for an empty column or a number of 0.
ToolStatus ParseKeySpec(std::string_view text, KeySpec* keySpec);

//! Resolves `keySpecs` against the input: numbers must lie within `recordWidth` (when the width
//! is known, that is not 0), names must occur exactly once in `headerNames`. `inputName`
//! names the input in messages. The result is in the order given; a usage error otherwise.
ToolStatus ResolveKeys(const std::vector<KeySpec>& keySpecs,
                       const std::vector<std::string>& headerNames, bool hasHeader,
                       unsigned recordWidth, const std::string& inputName,
                       std::vector<QZMath_931::QZFileSort::SortKey>* keys);

}  // namespace QZSortTool
