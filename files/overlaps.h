// Files of a run that would overwrite each other, refused before anything
// is written.
#pragma once

#include <string>

namespace kolvi {

// Stops the run where a name of `sources` (the source arguments as given),
// the trace point file `tp_fname` or the merge file `mfname` ("" for none)
// leads to the file of another: a trace point file or merge file that is a
// source, a source's save copy, the save copy's working file or the
// source's temporary file; a source that is another source's save copy or
// working file; a source named twice. Names are compared by the file they
// finally lead to, or where that does not exist, by the folder and name it
// would have; the names a pass writes by their files too where a file of
// the run has a second name; names of one folder that differ only in case
// as one where the file system may fold case and both or neither lead to a
// file. Sources that do not exist are left to their own turn.
// `fulls` are the sources' full paths ("" where there is none).
void refuse_overlaps(int count, const char* const* sources, const std::string* fulls, const std::string& tp_fname,
                     const char* mfname, bool tp_replaced = false);

}  // namespace kolvi
