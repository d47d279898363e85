// Prints the passages that document extraction makes of one file: the texts
// joined by form feeds, or the error on standard error with status 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "base/text.h"
#include "trovex-core/docextract/extract_document.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: trovex_docextract_dump FILE.pdf|FILE.docx\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
