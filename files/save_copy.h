// The save copy of a changed source: its names.
#pragma once

#include <string>

namespace kolvi {

// The name of a source's save copy, "<source>.sav", and its name while it
// is made, "<source>.sa~": never a temporary file's name (which ends in
// ".tmp"), and as long as the save copy's, so that no name that fits the one
// is too long for the other.
std::string save_name(const std::string& full);
std::string working_name(const std::string& full);

}  // namespace kolvi
