/*
 * Overlapping ranges are flattened by a sweep into disjoint ascending segments, so that a lookup
 * is one binary search. build replaces what an earlier build left, and before any build every
 * lookup finds nothing.
 */
#include "trovex-core/docextract/pdf/range_index.h"

#include <algorithm>
#include <set>

namespace trovex::pdf {

void RangeIndex::build(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  segments_.clear();
  // A sweep over the range ends: each stretch between two ends belongs to
  // the earliest range open over it.
  struct Event {
    std::uint64_t pos;
    std::size_t range;
    bool open;
  };
  std::vector<Event> events;
  events.reserve(2 * ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].first > ranges[i].second) continue;
    events.push_back({ranges[i].first, i, true});
    // Widened first, so that a range ending at 0xFFFFFFFF closes one past it instead of wrapping
    // to 0.
    events.push_back({std::uint64_t{ranges[i].second} + 1, i, false});
  }
  // Order among equal positions is free: all events at one position are applied before a segment
  // is cut.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.pos < b.pos; });
  std::set<std::size_t> open;
  for (std::size_t k = 0; k < events.size();) {
    const std::uint64_t pos = events[k].pos;
    for (; k < events.size() && events[k].pos == pos; ++k) {
      if (events[k].open) open.insert(events[k].range);
      else open.erase(events[k].range);
    }
    if (open.empty() || k == events.size()) continue;
    const auto low = static_cast<std::uint32_t>(pos);
    const auto high = static_cast<std::uint32_t>(events[k].pos - 1);
    const std::size_t winner = *open.begin();
    // Joins pieces with one winner: (10,20) and (15,30) cut at 10, 15, 21 and 31, giving 10-20 for
    // range 0 and 21-30 for range 1.
    if (!segments_.empty() && segments_.back().range == winner && std::uint64_t{segments_.back().high} + 1 == pos)
      segments_.back().high = high;
    else
      segments_.push_back({low, high, winner});
  }
}

std::optional<std::size_t> RangeIndex::find(std::uint32_t code) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), code,
                             [](std::uint32_t c, const Segment& s) { return c < s.low; });
  if (it == segments_.begin()) return std::nullopt;
  --it;
  if (code > it->high) return std::nullopt;
  return it->range;
}

}  // namespace trovex::pdf
