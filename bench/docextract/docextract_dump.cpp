// Prints the passages that document extraction makes of one file: the texts
// joined by form feeds, or the error on standard error with status 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "base/text.h"
#include "trovex-core/docextract/extract_document.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: trovex_docextract_dump FILE.pdf|FILE.docx\n";
    return 2;
  }
  // Read in one piece: a byte-at-a-time read of a manual costs a tenth of
  // its extraction, which this program exists to time.
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::string bytes;
  if (const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1; size > 0) {
    bytes.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(bytes.data(), size);
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  }
  const auto format = trovex::file_extension(argv[1]) == "docx" ? trovex::ExtractionFormat::kDocx
                                                                  : trovex::ExtractionFormat::kPdf;
  auto passages = trovex::extract_document(format, bytes);
  if (!passages) {
    std::cerr << passages.error().to_string() << "\n";
    return 1;
  }
  for (const auto& p : *passages) std::cout << p.text << "\n\f";
  return 0;
}
