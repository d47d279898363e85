// Small PDFs written byte by byte, with a correct cross-reference table.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_String.hh>

namespace trovex::testing {

class PdfBuilder {
 public:
  // Returns the object number of the new object.
  int add(std::string body) {
    objects_.push_back(std::move(body));
    return static_cast<int>(objects_.size());
  }
  int reserve() { return add(""); }
  void set(int number, std::string body) { objects_[number - 1] = std::move(body); }

  static std::string stream(const std::string& data, const std::string& extra = "") {
    return fmt::format("<< /Length {} {} >>\nstream\n", data.size(), extra) + data + "\nendstream";
  }

  std::string build(int root) const {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      offsets.push_back(out.size());
      out += fmt::format("{} 0 obj\n", i + 1) + objects_[i] + "\nendobj\n";
    }
    std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
    for (std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
    out += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n", objects_.size() + 1, root, xref);
    return out;
  }

 private:
  std::vector<std::string> objects_;
};

inline std::string deflate(const std::string& data) {
  std::string out;
  Pl_String sink("sink", nullptr, out);
  Pl_Flate flate("deflate", &sink, Pl_Flate::a_deflate);
  flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  flate.finish();
  return out;
}

inline const char* kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// One page per content stream, every page with font /F1 = `font`.
inline std::string make_pdf(const std::vector<std::string>& contents, const std::string& font = kHelvetica,
                            const std::string& content_extra = "") {
  PdfBuilder b;
  int catalog = b.reserve();
  int pages = b.reserve();
  int font_obj = b.add(font);
  std::string kids;
  for (const std::string& c : contents) {
    int content = b.add(PdfBuilder::stream(c, content_extra));
    int page = b.add(fmt::format(
        "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R >> >> "
        "/Contents {} 0 R >>",
        pages, font_obj, content));
    kids += fmt::format("{} 0 R ", page);
  }
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
  b.set(pages, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, contents.size()));
  return b.build(catalog);
}

// `count` pages sharing one content stream.
inline std::string make_many_pages(std::size_t count, const std::string& content) {
  PdfBuilder b;
  int catalog = b.reserve();
  int pages = b.reserve();
  int font = b.add(kHelvetica);
  int stream = b.add(PdfBuilder::stream(content));
  std::string kids;
  for (std::size_t i = 0; i < count; ++i) {
    int page = b.add(fmt::format(
        "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R >> >> "
        "/Contents {} 0 R >>", pages, font, stream));
    kids += fmt::format("{} 0 R ", page);
  }
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
  b.set(pages, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, count));
  return b.build(catalog);
}

}  // namespace trovex::testing
