// Code ranges of CMaps and width arrays, looked up in logarithmic time
// however many ranges a font declares; where ranges overlap the one declared
// first wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace trovex::pdf {

class RangeIndex {
 public:
  // `ranges` holds inclusive (low, high) pairs in declaration order.
  void build(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges);
  // The position in `ranges` of the range that holds `code`.
  std::optional<std::size_t> find(std::uint32_t code) const;

 private:
  struct Segment {
    std::uint32_t low, high;
    std::size_t range;
  };
  std::vector<Segment> segments_;  // disjoint, ascending
};

}  // namespace trovex::pdf
