// The two streams of one source pass. The file work (files/) opens them
// for each source; the scanner reads the source stream and closes it at the
// end of the source; the scanner and the converters write the rewritten
// text to the output stream, which the file work closes. A stream is open
// while its fd is not negative.
#pragma once

#include "scan/stream.h"

namespace kolvi {

// Each thread's own: a worker that plans sources ahead reads and compares
// with its own.
extern thread_local constinit InStream source_stream;  // the source, read byte by byte
extern thread_local OutStream output_stream;  // the temporary file that becomes the source

}  // namespace kolvi
