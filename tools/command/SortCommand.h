// The qzsort command: reads the command line, sorts the input with the library and writes the
// output, or runs the demo. Entry point of the tool; main() only calls RunQzsort.
#pragma once

namespace QZSortTool {

//! Runs qzsort with its command line and returns the process exit code (kExitSuccess,
//! kExitFailure or kExitUsage). Errors go to standard error as one line each.
int RunQzsort(int argc, const char* const* argv);

}  // namespace QZSortTool
