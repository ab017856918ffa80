#include "files/save_copy.h"

namespace kolvi {

std::string save_name(const std::string& full) { return full + ".sav"; }
std::string working_name(const std::string& full) { return full + ".sa~"; }

}  // namespace kolvi
