// Decoded stream data under the per-stream cap.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <qpdf/QPDFObjectHandle.hh>

namespace trovex::pdf {

// The stream's decoded data, at most 4,194,304 bytes; the error text says
// why it could not be decoded.
std::expected<std::string, std::string> read_stream(QPDFObjectHandle stream);

// As read_stream, but decoding stops once the data holds `marker`: the data
// then ends with its first occurrence. A reader that needs only a stream's
// head (the clear-text part of a font program) is spared the rest.
std::expected<std::string, std::string> read_stream_through(QPDFObjectHandle stream, std::string_view marker);

// As read_stream, but decoding stops once the data holds `size` bytes: the
// data is then cut to them. A reader of a binary program's leading tables
// is spared the glyph data after them.
std::expected<std::string, std::string> read_stream_head(QPDFObjectHandle stream, std::size_t size);

// Bytes decoded by read_stream on this thread so far, whatever came of them:
// lets a caller charge the streams that a font reads (at its load, or when
// a shown code first needs its embedded program) to its page.
std::size_t decoded_stream_bytes();

}  // namespace trovex::pdf
