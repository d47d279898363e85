// A passage of extracted text and its location inside its file.
#pragma once

#include <cstdint>
#include <string>

namespace trovex {

struct SourceLocation {
  std::string kind;  // "page", "paragraph" or "line"
  std::uint32_t number = 0;  // from 1
  bool operator==(const SourceLocation&) const = default;
};

struct DocumentPassage {
  std::string text;
  SourceLocation source;
  bool operator==(const DocumentPassage&) const = default;
};

}  // namespace trovex
