// The save copy of a changed source: its names, and how the pass in flight
// (files/pass.h) makes it: the source's own file under a second name, or a
// copy. Each step returns false where it fails, the failure recorded
// (step_failed) for the pass to report.
#pragma once

#include <string>

namespace kolvi {

// The name of a source's save copy, "<source>.sav", and its name while it
// is made, "<source>.sa~": never a temporary file's name (which ends in
// ".tmp"), and as long as the save copy's, so that no name that fits the one
// is too long for the other.
std::string save_name(const std::string& full);
std::string working_name(const std::string& full);

// A copy, written under the working name and renamed onto the save path
// once complete.
bool make_save_copy_by_copying();

// The source's own file under the working name, which takes the save path
// once the rewritten text has taken the source's. `linked` false where the
// file system has no second names for a file (a copy is made instead).
bool make_save_link(bool& linked);

// A save copy that is still the source's own file becomes a copy of it (at
// a stop: the source stays where it is).
bool copy_instead_of_link();

}  // namespace kolvi
