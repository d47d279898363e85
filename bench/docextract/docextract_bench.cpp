// Extraction cost of a text-heavy PDF page set and of a DOCX main part.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdlib>
#include <fstream>

#include "trovex-core/docextract/docx/docx_document.h"
#include "trovex-core/docextract/extract_document.h"
#include "trovex-core/docextract/tests/pdf_fixture.h"

namespace {

std::string text_page(int lines) {
  std::string content = "BT /F1 10 Tf 12 TL 72 760 Td ";
  for (int i = 0; i < lines; ++i)
    content += fmt::format("[(The quick brown)-250(fox jumps over)-250(the lazy dog {})] TJ T* ", i);
  return content + "ET";
}

void BM_PdfTwentyTextPages(benchmark::State& state) {
  const std::string pdf = trovex::testing::make_pdf(std::vector<std::string>(20, text_page(60)));
  for (auto _ : state) {
    auto passages = trovex::extract_document(trovex::ExtractionFormat::kPdf, pdf);
    benchmark::DoNotOptimize(passages);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pdf.size()));
}
BENCHMARK(BM_PdfTwentyTextPages);

// A PDF over the page limit, written as producers of long manuals write them
// (pages in compressed object streams), is refused from its page count
// without enumerating the pages. TROVEX_BENCH_PDF_OUT=path also writes it
// out, for timing `pdfinfo` on the same file.
std::string over_limit_pdf() {
  const std::string plain = trovex::testing::make_many_pages(1'500, text_page(5));
  QPDF qpdf;
  qpdf.processMemoryFile("plain", plain.data(), plain.size());
  QPDFWriter writer(qpdf);
  writer.setOutputMemory();
  writer.setObjectStreamMode(qpdf_o_generate);
  writer.write();
  std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
  std::string pdf(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  if (const char* out = std::getenv("TROVEX_BENCH_PDF_OUT")) std::ofstream(out, std::ios::binary) << pdf;
  return pdf;
}

void BM_PdfOverPageLimitRefused(benchmark::State& state) {
  const std::string pdf = over_limit_pdf();
  for (auto _ : state) {
    auto passages = trovex::extract_document(trovex::ExtractionFormat::kPdf, pdf);
    if (passages || passages.error().message() != "PDF exceeds 1000 pages") state.SkipWithError("not refused");
    benchmark::DoNotOptimize(passages);
  }
}
BENCHMARK(BM_PdfOverPageLimitRefused)->Unit(benchmark::kMillisecond);

void BM_DocxParagraphWalk(benchmark::State& state) {
  std::string xml = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (int i = 0; i < 5000; ++i)
    xml += "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:t>The quick brown fox</w:t></w:r><w:r><w:tab/>"
           "<w:t xml:space=\"preserve\"> jumps over the lazy dog</w:t></w:r></w:p>";
  xml += "</w:body></w:document>";
  for (auto _ : state) {
    auto passages = trovex::docx::extract_paragraphs(xml);
    benchmark::DoNotOptimize(passages);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_DocxParagraphWalk);

}  // namespace

BENCHMARK_MAIN();
