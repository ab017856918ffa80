#include "scan/streams.h"

namespace kolvi {

InStream source_stream;
OutStream output_stream;

}  // namespace kolvi
