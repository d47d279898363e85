// DOCX text extraction as the worker runs it. A first byte of 0 hands the
// rest over as the document; any other wraps the rest, as the main part,
// into an archive with valid checksums, so that mutations reach the XML walk
// instead of dying at the archive's checksum.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trovex-core/docextract/extract_document.h"
#include "trovex-extract-worker/tests/fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string document(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] != 0) document = trovex::worker::testing::make_zip({{"word/document.xml", document}});
  auto passages = trovex::extract_document(trovex::ExtractionFormat::kDocx, document);
  (void)passages;
  return 0;
}
