/*
 * Drives the trace recorder through its free functions: open spans, set counters, close, then
 * finish and inspect the metrics. Spans are read back by index, which is the order of the
 * successful opens; a refused open takes no index. The global operator new is replaced for the
 * whole test binary so that one test can compare allocation counts. Numbers of enabled recorders
 * come from a counter shared by the process, so they are compared with each other and not with
 * fixed values.
 */
#include "trovex-core/metrics/trace_recorder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

// Counts heap allocations so the test can show that a disabled recorder
// allocates nothing.
namespace {
// Atomic because the replaced operator new also runs on the threads that a test below starts.
std::atomic<std::size_t> allocations{0};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for size 0, while operator new must return a non-null pointer, so one
  // byte is asked for.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced new comes from malloc and must go back through free. Both forms are
// replaced, since the compiler may call the sized one.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace trovex {
namespace {

TEST(TraceRecorder, DisabledRecordsNothingAndAllocatesNothing) {
  auto recorder = new_trace_recorder(false);
  EXPECT_FALSE(recorder.enabled());
  EXPECT_EQ(recorder.number(), 0u);
  const std::string long_name(200, 'x');
  // Read after long_name is built, so that allocation is not counted. At 200 characters the name
  // is too long for a string's inline buffer, so a copy of it would show up in the count.
  const std::size_t before = allocations.load();
  for (int i = 0; i < 1000; ++i) {
    auto span = open_trace_span(recorder, long_name, std::nullopt);
    EXPECT_FALSE(span.has_value());
    set_span_counter(recorder, span, long_name, 1);
    // Unlike the empty span above, this handle holds values, and it too must be turned away before
    // the name is copied.
    set_span_counter(recorder, SpanHandle{1, 0}, long_name, 1);
    close_trace_span(recorder, span);
    close_trace_span(recorder, SpanHandle{1, 0});
  }
  EXPECT_EQ(allocations.load(), before);
  EXPECT_EQ(recorder.dropped_spans(), 0u);
  const auto metrics = finish_trace_recorder(std::move(recorder), 7);
  EXPECT_FALSE(metrics.trace.has_value());
  EXPECT_EQ(metrics.dropped_spans, 0u);
  EXPECT_EQ(metrics.result_count, 7u);
  EXPECT_GE(metrics.total_ms, 0.0);
}

TEST(TraceRecorder, NumbersOnlyEnabledRecordersInOrder) {
  // Other tests in this process create recorders too, so look at differences.
  const auto first = new_trace_recorder(true);
  const auto disabled = new_trace_recorder(false);
  // The disabled recorder created in between must not use up a number, hence the difference of
  // exactly 1.
  const auto second = new_trace_recorder(true);
  EXPECT_GE(first.number(), 1u);
  EXPECT_EQ(disabled.number(), 0u);
  EXPECT_EQ(second.number(), first.number() + 1);
}

TEST(TraceRecorder, NumbersAreDistinctAcrossThreads) {
  std::vector<std::uint64_t> numbers(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each one writes its own element
  // without a lock, and the joins come before the first read.
  for (std::size_t i = 0; i < numbers.size(); ++i)
    threads.emplace_back([&numbers, i] { numbers[i] = new_trace_recorder(true).number(); });
  for (auto& thread : threads) thread.join();
  // Sorting puts equal numbers side by side, where adjacent_find can see them.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
}

TEST(TraceRecorder, CapsSpansAt512AndCountsTheRest) {
  auto recorder = new_trace_recorder(true);
  for (int i = 0; i < 600; ++i) {
    const auto span = open_trace_span(recorder, "s", std::nullopt);
    EXPECT_EQ(span.has_value(), i < 512) << i;
  }
  EXPECT_EQ(recorder.dropped_spans(), 88u);
  const auto metrics = finish_trace_recorder(std::move(recorder), 0);
  ASSERT_TRUE(metrics.trace.has_value());
  EXPECT_EQ(metrics.trace->size(), 512u);
  EXPECT_EQ(metrics.dropped_spans, 88u);
}

TEST(TraceRecorder, UnusableParentsDropTheSpan) {
  auto recorder = new_trace_recorder(true);
  auto other = new_trace_recorder(true);
  // This handle has index 0, which is in range for both recorders, so only the recorder number
  // tells it apart.
  const auto foreign = open_trace_span(other, "foreign", std::nullopt);
  const auto closed = open_trace_span(recorder, "closed", std::nullopt);
  close_trace_span(recorder, closed);

  EXPECT_FALSE(open_trace_span(recorder, "child", closed).has_value());
  EXPECT_FALSE(open_trace_span(recorder, "child", foreign).has_value());
  // Only index 0 is taken, since the refused opens added nothing, so index 1 is out of range.
  EXPECT_FALSE(open_trace_span(recorder, "child", SpanHandle{recorder.number(), 1}).has_value());
  EXPECT_EQ(recorder.dropped_spans(), 3u);
  EXPECT_EQ(other.dropped_spans(), 0u);
}

TEST(TraceRecorder, NamesAreCutTo96Characters) {
  auto recorder = new_trace_recorder(true);
  const std::string ascii = std::string(96, 'a') + "bcde";
  std::string multibyte;
  // Two bytes per character, so the 96 that are kept make 192 bytes; a cut by bytes would keep
  // only 48.
  for (int i = 0; i < 100; ++i) multibyte += "\xC3\xA9";  // é
  const auto a = open_trace_span(recorder, ascii, std::nullopt);
  const auto b = open_trace_span(recorder, multibyte, std::nullopt);
  set_span_counter(recorder, a, ascii, 1);
  const auto metrics = finish_trace_recorder(std::move(recorder), 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*metrics.trace)[0].name, std::string(96, 'a'));
  EXPECT_EQ((*metrics.trace)[1].name.size(), 192u);
  EXPECT_EQ((*metrics.trace)[0].counters.count(std::string(96, 'a')), 1u);
}

TEST(TraceRecorder, ClosingClosesTheSubtreeOnly) {
  auto recorder = new_trace_recorder(true);
  // Indexes used below: root 0, parent 1, child 2, grandchild 3, done 4, closed-child 5, sibling
  // 6, and the two accepted x spans 7 and 8.
  const auto root = open_trace_span(recorder, "root", std::nullopt);
  const auto parent = open_trace_span(recorder, "parent", root);
  const auto child = open_trace_span(recorder, "child", parent);
  const auto grandchild = open_trace_span(recorder, "grandchild", child);
  const auto early_child = open_trace_span(recorder, "done", parent);
  (void)early_child;
  close_trace_span(recorder, open_trace_span(recorder, "closed-child", parent));
  const auto sibling = open_trace_span(recorder, "sibling", root);

  // The pause sets the end of closed-child apart from that of its parent, so the last check can be
  // strict.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  close_trace_span(recorder, parent);
  // The subtree is closed: no child can be opened under it any more.
  EXPECT_FALSE(open_trace_span(recorder, "x", child).has_value());
  EXPECT_FALSE(open_trace_span(recorder, "x", grandchild).has_value());
  // The ancestor and the later sibling are still open.
  EXPECT_TRUE(open_trace_span(recorder, "x", root).has_value());
  EXPECT_TRUE(open_trace_span(recorder, "x", sibling).has_value());

  // The sleep lasts at least 5 ms, which leaves room for the 4 ms that the sibling must end after
  // the parent.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto metrics = finish_trace_recorder(std::move(recorder), 0);
  const auto& t = *metrics.trace;
  ASSERT_EQ(t.size(), 9u);
  EXPECT_EQ(t[0].parent, std::nullopt);
  EXPECT_EQ(t[2].parent, 1u);
  EXPECT_EQ(t[3].parent, 2u);
  // parent, child, grandchild end at the same instant.
  const auto end = [&t](std::size_t i) { return t[i].start_ms + t[i].duration_ms; };
  EXPECT_NEAR(end(1), end(2), 1e-6);
  EXPECT_NEAR(end(1), end(3), 1e-6);
  // The sibling and the root were closed by finishing, later.
  EXPECT_GT(end(6), end(1) + 4.0);
  EXPECT_NEAR(end(0), end(6), 1e-6);
  // A span closed earlier keeps its own, earlier end.
  EXPECT_LT(end(5), end(1));
}

TEST(TraceRecorder, CountersMergeIntoTheClosedSpanOnly) {
  auto recorder = new_trace_recorder(true);
  const auto parent = open_trace_span(recorder, "parent", std::nullopt);
  const auto child = open_trace_span(recorder, "child", parent);
  SpanCounters forty;
  // Two digits make name order equal number order, so the 32 entries taken are k00 to k31.
  for (int i = 0; i < 40; ++i) forty[fmt::format("k{:02}", i)] = static_cast<std::uint64_t>(i);
  close_trace_span(recorder, parent, forty);
  // A second close changes nothing and discards its counters.
  close_trace_span(recorder, parent, {{"again", 1}});
  const auto metrics = finish_trace_recorder(std::move(recorder), 0);
  const auto& counters = (*metrics.trace)[0].counters;
  ASSERT_EQ(counters.size(), 32u);
  EXPECT_EQ(counters.begin()->first, "k00");
  EXPECT_EQ(counters.rbegin()->first, "k31");
  EXPECT_EQ(counters.count("again"), 0u);
  EXPECT_TRUE((*metrics.trace)[1].counters.empty());
  (void)child;
}

TEST(TraceRecorder, FullCounterMapOnlyReplaces) {
  auto recorder = new_trace_recorder(true);
  const auto span = open_trace_span(recorder, "s", std::nullopt);
  // Names c00 to c31 fill the map to its cap; after this a known name can change its value and a
  // new one is refused.
  for (int i = 0; i < 32; ++i) set_span_counter(recorder, span, fmt::format("c{:02}", i), 0);
  set_span_counter(recorder, span, "c05", 55);
  set_span_counter(recorder, span, "new", 1);
  close_trace_span(recorder, span, {{"c06", 66}, {"other", 2}});
  // Counters may still be set on a closed span.
  set_span_counter(recorder, span, "c07", 77);
  const auto metrics = finish_trace_recorder(std::move(recorder), 0);
  const auto& counters = (*metrics.trace)[0].counters;
  EXPECT_EQ(counters.size(), 32u);
  EXPECT_EQ(counters.at("c05"), 55u);
  EXPECT_EQ(counters.at("c06"), 66u);
  EXPECT_EQ(counters.at("c07"), 77u);
  EXPECT_EQ(counters.count("new") + counters.count("other"), 0u);
}

TEST(TraceRecorder, ClosedSpanAcceptsCountersBelowTheCap) {
  auto recorder = new_trace_recorder(true);
  const auto span = open_trace_span(recorder, "s", std::nullopt);
  close_trace_span(recorder, span, {{"rows", 3}});
  set_span_counter(recorder, span, "later", 4);
  set_span_counter(recorder, span, "rows", 5);
  const auto metrics = finish_trace_recorder(std::move(recorder), 0);
  EXPECT_EQ((*metrics.trace)[0].counters, (SpanCounters{{"later", 4}, {"rows", 5}}));
}

}  // namespace
}  // namespace trovex
