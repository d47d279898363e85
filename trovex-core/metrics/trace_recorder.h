// Per-operation timing: a recorder of named spans with counters, finished into
// SearchMetrics. A disabled recorder accepts every call and records nothing,
// so callers never test whether timing is wanted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trovex-core/metrics/types.h"

namespace trovex {

// An open span as callers hold it: absent (std::nullopt) when nothing was
// recorded.
struct SpanHandle {
  std::uint64_t recorder = 0;
  std::size_t index = 0;
  bool operator==(const SpanHandle&) const = default;
};

using SpanCounters = std::map<std::string, std::uint64_t>;

class TraceRecorder {
 public:
  static constexpr std::size_t kMaxSpans = 512;
  static constexpr std::size_t kMaxNameChars = 96;
  static constexpr std::size_t kMaxCounters = 32;

  TraceRecorder(TraceRecorder&&) noexcept = default;
  TraceRecorder& operator=(TraceRecorder&&) noexcept = default;
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  bool enabled() const { return spans_.has_value(); }
  // 0 for a disabled recorder, which takes no number.
  std::uint64_t number() const { return number_; }
  std::uint64_t dropped_spans() const { return dropped_spans_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    TraceSpan span;
    Clock::time_point opened;
    bool closed = false;
  };

  TraceRecorder() = default;

  friend TraceRecorder new_trace_recorder(bool enabled);
  friend std::optional<SpanHandle> open_trace_span(TraceRecorder&, std::string_view,
                                                   std::optional<SpanHandle>);
  friend void set_span_counter(TraceRecorder&, std::optional<SpanHandle>, std::string_view,
                               std::uint64_t);
  friend void close_trace_span(TraceRecorder&, std::optional<SpanHandle>, SpanCounters);
  friend SearchMetrics finish_trace_recorder(TraceRecorder&&, std::uint64_t);

  // The entry a handle names, or null when the handle is absent, foreign or
  // out of range (and always for a disabled recorder).
  Entry* find(std::optional<SpanHandle> handle);

  std::optional<std::vector<Entry>> spans_;  // absent: disabled
  std::uint64_t number_ = 0;
  std::uint64_t dropped_spans_ = 0;
  Clock::time_point started_;
};

TraceRecorder new_trace_recorder(bool enabled);

// A handle for the new span, or nothing when the recorder is disabled, the
// parent is unusable (foreign, unknown or closed) or 512 spans exist.
std::optional<SpanHandle> open_trace_span(TraceRecorder& recorder, std::string_view name,
                                          std::optional<SpanHandle> parent);

// Inserts or replaces one counter of a recorded span, open or closed.
void set_span_counter(TraceRecorder& recorder, std::optional<SpanHandle> span,
                      std::string_view name, std::uint64_t value);

// Closes the span and its still-open descendants (never siblings or
// ancestors) and merges `counters` into the span itself.
void close_trace_span(TraceRecorder& recorder, std::optional<SpanHandle> span,
                      SpanCounters counters = {});

// Closes what is still open and returns the trace.
SearchMetrics finish_trace_recorder(TraceRecorder&& recorder, std::uint64_t result_count);

}  // namespace trovex
