/*
 * Defines the per-thread stream objects that the header declares.
 */
#include "scan/streams.h"

namespace kolvi {

// constinit makes this stream's initialization static, so it needs no dynamic setup in each
// thread.
thread_local constinit InStream source_stream;
thread_local OutStream output_stream;

}  // namespace kolvi
