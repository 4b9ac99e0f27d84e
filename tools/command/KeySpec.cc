// Parsing and resolution of the tool's key columns.
#include "command/KeySpec.h"

#include <algorithm>
#include <charconv>

namespace QZSortTool {

namespace {

// The test for empty text is needed because all_of is true for an empty range.
bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The key is built in result and moved out only on success, so a failed parse leaves *keySpec as
// it was.
ToolStatus ParseKeySpec(std::string_view text, KeySpec* keySpec) {
  KeySpec result;
  result.text = std::string(text);
  std::string_view column = text;
  // The last colon is taken, so an unquoted a:b:desc means column "a:b", descending.
  std::size_t colon = text.rfind(':');
  // A name in double quotes ends at its closing quote; a suffix may follow it.
  const bool quoted = !text.empty() && text.front() == '"';
  std::size_t close = quoted ? text.find('"', 1) : std::string_view::npos;
  if (quoted && close == std::string_view::npos) {
    return ToolStatus::Usage("key '" + result.text + "': the quoted name is not closed");
  }
  // A colon inside the quotes belongs to the name: in "a:b" it stands at 2, before the closing
  // quote at 4, and starts no suffix.
  if (quoted && colon != std::string_view::npos && colon < close) colon = std::string_view::npos;
  if (colon != std::string_view::npos) {
    std::string_view suffix = text.substr(colon + 1);
    // Any other suffix is an error after a number or a quoted name, as in 3:up. After a plain name
    // it stays part of the name, so time:utc is looked up whole.
    if (suffix == "desc" || suffix == "asc") {
      result.descending = suffix == "desc";
      column = text.substr(0, colon);
    } else if (quoted || AllDigits(text.substr(0, colon))) {
      return ToolStatus::Usage("key '" + result.text + "': the direction after ':' is asc or desc");
    }
  }
  if (quoted) {
    // With the direction cut off, the closing quote must be the last character: "price":desc
    // leaves 7 characters with the quote at 6.
    if (column.size() != close + 1) {
      return ToolStatus::Usage("key '" + result.text + "': text after the quoted name");
    }
    // A quoted name skips the digit test below, so "3" in quotes means a column named 3, not the
    // third column.
    result.name = std::string(column.substr(1, close - 1));
    if (result.name.empty()) return ToolStatus::Usage("key '" + result.text + "' names no column");
    *keySpec = std::move(result);
    return ToolStatus::OK();
  }
  // Reached by an empty key and by a bare direction such as :desc.
  if (column.empty()) {
    return ToolStatus::Usage("key '" + result.text + "' names no column");
  }
  if (AllDigits(column)) {
    unsigned number = 0;
    auto [ptr, ec] = std::from_chars(column.data(), column.data() + column.size(), number);
    // The digits may still overflow unsigned, as 4294967296 does, and zero is refused because
    // ResolveKeys subtracts 1.
    if (ec != std::errc() || ptr != column.data() + column.size() || number == 0) {
      return ToolStatus::Usage("key '" + result.text +
                               "': columns are numbered from 1 up to 4294967295");
    }
    result.number = number;
  } else {
    result.name = std::string(column);
  }
  *keySpec = std::move(result);
  return ToolStatus::OK();
}

ToolStatus ResolveKeys(const std::vector<KeySpec>& keySpecs,
                       const std::vector<std::string>& headerNames, bool hasHeader,
                       unsigned recordWidth, const std::string& inputName,
                       std::vector<QZMath_931::QZFileSort::SortKey>* keys) {
  std::vector<QZMath_931::QZFileSort::SortKey> result;
  for (const KeySpec& keySpec : keySpecs) {
    unsigned column = 0;  // 0-based
    // An empty name marks a key given by number, since ParseKeySpec accepts no empty name.
    if (keySpec.name.empty()) {
      // A recordWidth of 0 turns this check off, and the number is then taken as given.
      if (recordWidth != 0 && keySpec.number > recordWidth) {
        return ToolStatus::Usage(inputName + ": key column " + std::to_string(keySpec.number) +
                                 " is beyond the " + std::to_string(recordWidth) +
                                 " columns of a record");
      }
      column = keySpec.number - 1;
    } else {
      if (!hasHeader) {
        return ToolStatus::Usage(inputName + ": key '" + keySpec.text +
                                 "' names a column, but the input has no header row");
      }
      auto found = std::find(headerNames.begin(), headerNames.end(), keySpec.name);
      if (found == headerNames.end()) {
        // A mistyped direction such as price:dsc was kept as a name by ParseKeySpec, hence the
        // hint.
        const bool colon = keySpec.name.find(':') != std::string::npos;
        return ToolStatus::Usage(inputName + ": unknown key column '" + keySpec.name + "'" +
                                 (colon ? " (a direction after ':' is asc or desc)" : ""));
      }
      // A repeated name is refused only when a key uses it: with the header id,x,x the key x
      // reports columns 2 and 3, while id still works.
      auto again = std::find(found + 1, headerNames.end(), keySpec.name);
      if (again != headerNames.end()) {
        return ToolStatus::Usage(inputName + ": key column name '" + keySpec.name +
                                 "' is ambiguous: it names columns " +
                                 std::to_string(found - headerNames.begin() + 1) + " and " +
                                 std::to_string(again - headerNames.begin() + 1));
      }
      column = static_cast<unsigned>(found - headerNames.begin());
    }
    // Keys keep the order in which they were given, which sets their precedence, and *keys is
    // replaced only after all of them resolve.
    result.push_back({column, keySpec.descending ? -1 : 1});
  }
  *keys = std::move(result);
  return ToolStatus::OK();
}

}  // namespace QZSortTool
