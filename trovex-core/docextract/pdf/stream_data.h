// Decoded stream data under the per-stream cap.
#pragma once

#include <expected>
#include <string>

#include <qpdf/QPDFObjectHandle.hh>

namespace trovex::pdf {

// The stream's decoded data, at most 4,194,304 bytes; the error text says
// why it could not be decoded.
std::expected<std::string, std::string> read_stream(QPDFObjectHandle stream);

}  // namespace trovex::pdf
