// Our own /FlateDecode, /LZWDecode and /RunLengthDecode for the PDF reader:
// output capped per stream, the PNG and TIFF predictors, registered before
// any document is loaded.
#pragma once

#include <cstddef>

namespace trovex::pdf {

// Registers the capped filter with the PDF reader (once per process) and
// silences the reader's default logger.
void install_pdf_reader_filters();

// Whether a stream's inflated output passed the cap on this thread since the
// last reset; the reader turns some decode failures into warnings, so the
// extraction checks this flag as well as the reader's errors.
void reset_stream_limit_flag();
bool stream_limit_hit();
void mark_stream_limit_hit();

}  // namespace trovex::pdf
