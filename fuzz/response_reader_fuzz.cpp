// The client's response reader: the first byte picks the request's format,
// the rest is the worker's standard output as the client reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/sha256.h"
#include "trovex-core/protocol/byte_stream.h"
#include "trovex-core/protocol/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using trovex::ExtractionFormat;
  const trovex::RequestHeader request{1, (data[0] & 1) != 0 ? ExtractionFormat::kDocx : ExtractionFormat::kPdf, 0,
                                      trovex::sha256_hex("")};
  trovex::protocol::StringSource output(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  auto response = trovex::protocol::read_response_frame(output, request);
  if (response) {
    char extra = 0;
    (void)output.read_some(&extra, 1);
  }
  return 0;
}
