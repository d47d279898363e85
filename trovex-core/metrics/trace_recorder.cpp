/*
 * Keeps a list of timed, nested spans with counters and turns it into metrics at the end. A handle
 * is the recorder's number plus an index into the list, so a handle from another recorder is
 * recognised and ignored. Spans are only appended, which puts a parent before its children, and
 * closing relies on that order. Finishing closes what is still open and empties the recorder. The
 * list has no lock, so calls on one recorder must not overlap; just the number counter is shared
 * between threads.
 */
#include "trovex-core/metrics/trace_recorder.h"

#include <atomic>
#include <utility>

#include "base/text.h"

namespace trovex {

namespace {

// Numbers tie span handles to the recorder that issued them; the first
// enabled recorder of the process gets 1.
std::atomic<std::uint64_t> next_recorder_number{1};

double milliseconds_between(std::chrono::steady_clock::time_point start,
                            std::chrono::steady_clock::time_point end) {
  if (end <= start) return 0.0;
  const auto elapsed = end - start;
  // Whole seconds and the rest are converted apart: 1.5 s becomes 1 second and 500000000
  // nanoseconds, then 1500.0 ms.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// Inserts under the cap: a full map only takes new values for names it holds.
void put_counter(SpanCounters& counters, std::string name, std::uint64_t value) {
  if (counters.size() < TraceRecorder::kMaxCounters) {
    counters.insert_or_assign(std::move(name), value);
    return;
  }
  if (auto it = counters.find(name); it != counters.end()) it->second = value;
}

}  // namespace

TraceRecorder::Entry* TraceRecorder::find(std::optional<SpanHandle> handle) {
  if (!handle || !spans_ || handle->recorder != number_ || handle->index >= spans_->size())
    return nullptr;
  // The pointer leads into the vector, so it is good only until the next span is appended.
  return &(*spans_)[handle->index];
}

TraceRecorder new_trace_recorder(bool enabled) {
  TraceRecorder recorder;
  // Set even when disabled, because the total time is reported either way.
  recorder.started_ = TraceRecorder::Clock::now();
  if (enabled) {
    recorder.spans_.emplace();
    // Relaxed order is enough: the numbers must differ, but no other data is published through
    // them.
    recorder.number_ = next_recorder_number.fetch_add(1, std::memory_order_relaxed);
  }
  return recorder;
}

std::optional<SpanHandle> open_trace_span(TraceRecorder& recorder, std::string_view name,
                                          std::optional<SpanHandle> parent) {
  if (!recorder.spans_) return std::nullopt;
  auto& spans = *recorder.spans_;
  const bool bad_parent = parent && (parent->recorder != recorder.number_ ||
                                     parent->index >= spans.size() || spans[parent->index].closed);
  if (bad_parent || spans.size() >= TraceRecorder::kMaxSpans) {
    // The count stops at its maximum instead of wrapping round to 0.
    if (recorder.dropped_spans_ != UINT64_MAX) ++recorder.dropped_spans_;
    return std::nullopt;
  }
  const auto now = TraceRecorder::Clock::now();
  TraceRecorder::Entry entry;
  entry.span.name = truncate_chars(name, TraceRecorder::kMaxNameChars);
  entry.span.start_ms = milliseconds_between(recorder.started_, now);
  if (parent) entry.span.parent = parent->index;
  entry.opened = now;
  spans.push_back(std::move(entry));
  return SpanHandle{recorder.number_, spans.size() - 1};
}

void set_span_counter(TraceRecorder& recorder, std::optional<SpanHandle> span,
                      std::string_view name, std::uint64_t value) {
  TraceRecorder::Entry* entry = recorder.find(span);
  if (entry == nullptr) return;
  put_counter(entry->span.counters, truncate_chars(name, TraceRecorder::kMaxNameChars), value);
}

void close_trace_span(TraceRecorder& recorder, std::optional<SpanHandle> span,
                      SpanCounters counters) {
  TraceRecorder::Entry* target = recorder.find(span);
  if (target == nullptr || target->closed) return;
  // One clock reading serves the whole subtree, so the spans closed here end at the same instant.
  const auto now = TraceRecorder::Clock::now();
  auto& spans = *recorder.spans_;
  const std::size_t root = span->index;
  // Parents always precede their children, so one forward pass marks the
  // subtree: a span belongs to it when its parent does.
  std::vector<bool> in_subtree(spans.size() - root, false);
  in_subtree[0] = true;
  for (std::size_t i = root; i < spans.size(); ++i) {
    auto& entry = spans[i];
    if (i != root) {
      const auto parent = entry.span.parent;
      // Take root 0, parent 1, child 2 under 1 and sibling 3 under 0, and close 1: span 2 is
      // marked through 1, while 3 is skipped because its parent 0 lies before 1.
      if (!parent || *parent < root || !in_subtree[*parent - root]) continue;
      in_subtree[i - root] = true;
    }
    if (!entry.closed) {
      entry.span.duration_ms = milliseconds_between(entry.opened, now);
      entry.closed = true;
    }
  }
  // Only the closed span takes the counters; entries beyond the 32nd are
  // never read.
  auto& target_counters = spans[root].span.counters;
  std::size_t taken = 0;
  for (auto& [key, value] : counters) {
    // Entries count as taken whether or not they are stored, so a full map does not make the loop
    // read further.
    if (taken++ == TraceRecorder::kMaxCounters) break;
    put_counter(target_counters, truncate_chars(key, TraceRecorder::kMaxNameChars), value);
  }
}

SearchMetrics finish_trace_recorder(TraceRecorder&& recorder, std::uint64_t result_count) {
  const auto now = TraceRecorder::Clock::now();
  SearchMetrics metrics;
  if (recorder.spans_) {
    std::vector<TraceSpan> trace;
    trace.reserve(recorder.spans_->size());
    for (auto& entry : *recorder.spans_) {
      if (!entry.closed) {
        entry.span.duration_ms = milliseconds_between(entry.opened, now);
        entry.closed = true;
      }
      trace.push_back(std::move(entry.span));
    }
    metrics.trace = std::move(trace);
    metrics.dropped_spans = recorder.dropped_spans_;
  }
  metrics.total_ms = milliseconds_between(recorder.started_, now);
  metrics.result_count = result_count;
  // From here on the recorder acts as a disabled one: old handles find nothing and new spans are
  // refused.
  recorder.spans_.reset();
  return metrics;
}

}  // namespace trovex
