// The file work of one source pass: the save copy, the temporary file that
// receives the rewritten text, and its move into the source's place.
#pragma once

#include <string>

namespace kolvi {

// Opens the source named `arg` (whose full path is `full`), makes its save
// copy, creates the temporary file and reads the source's first byte. A
// name that is a symbolic link leads to the file that is rewritten.
void prepare_source(const char* arg, const std::string& full);

// Puts the rewritten text in the source's place, unless it is the same. A
// read-only source is replaced only with `replace_read_only`.
void replace_source(bool replace_read_only);

}  // namespace kolvi
