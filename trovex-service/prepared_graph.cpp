/*
 * Keeps the queue of freshly built graphs behind one mutex. Registration appends an entry and
 * hands back a guard; the guard's destructor takes the entry out again unless commit was called.
 * Lookup, registration and that removal all go through locked(), which refuses to work once the
 * registry is broken. Graphs are shared pointers, so a graph dropped from the queue lives on with
 * its other holders.
 */
#include "trovex-service/prepared_graph.h"

#include <algorithm>

namespace trovex {

namespace {

Error registry_unavailable() { return Error("Prepared graph registry unavailable"); }

}  // namespace

SharedGraph make_prepared_graph(AnnIndex index) {
  return std::make_shared<const PreparedGraph>(PreparedGraph{std::move(index)});
}

template <class Work>
bool PreparedGraphRegistry::locked(Work&& work) {
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  try {
    work(entries_);
  } catch (...) {
    // Work may have stopped halfway through a change to the queue, so its contents are not used
    // again. The mutex itself is released by unwinding, and later callers get false instead of
    // blocking.
    broken_ = true;
    throw;
  }
  return true;
}

void PreparedGraphRegistry::mark_broken() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

std::size_t PreparedGraphRegistry::size_for_testing() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<PreparedGraphRegistry> new_prepared_graph_registry() {
  return std::make_shared<PreparedGraphRegistry>();
}

Result<std::optional<SharedGraph>> lookup_prepared_graph(PreparedGraphRegistry& registry, std::int64_t generation,
                                                         std::string_view fingerprint, std::string_view ann_sha256) {
  std::optional<SharedGraph> found;
  const bool usable = registry.locked([&](std::deque<PreparedGraphRegistry::Entry>& entries) {
    for (const auto& entry : entries) {
      if (entry.generation == generation && entry.fingerprint == fingerprint && entry.ann_sha256 == ann_sha256) {
        // The shared pointer is copied under the lock, so a later trim cannot free the graph. The
        // return leaves the lambda, not the function.
        found = entry.graph;
        return;
      }
    }
  });
  if (!usable) return fail(registry_unavailable());
  return found;
}

Result<PreparedGraphGuard> register_prepared_graph(const std::shared_ptr<PreparedGraphRegistry>& registry,
                                                   std::int64_t generation, std::string fingerprint,
                                                   std::string ann_sha256, SharedGraph graph) {
  const bool usable = registry->locked([&](std::deque<PreparedGraphRegistry::Entry>& entries) {
    // The graph is copied here and moved into the guard below, so both hold the same object, which
    // the guard needs to find its entry. With A and B queued, adding C drops A.
    entries.push_back({std::move(fingerprint), std::move(ann_sha256), graph, generation});
    while (entries.size() > PreparedGraphRegistry::kCapacity) entries.pop_front();
  });
  if (!usable) return fail(registry_unavailable());
  return PreparedGraphGuard(registry, std::move(graph));
}

// The guard is taken by value, so it ends with this call, and its destructor sees the flag already
// set.
void commit_prepared_graph(PreparedGraphGuard guard) { guard.committed_ = true; }

PreparedGraphGuard::PreparedGraphGuard(PreparedGraphGuard&& other) noexcept
    : registry_(std::move(other.registry_)), graph_(std::move(other.graph_)), committed_(other.committed_) {
  // One guard alone may undo a registration, so the source is made to do nothing when destroyed.
  other.committed_ = true;
}

PreparedGraphGuard::~PreparedGraphGuard() {
  if (committed_ || !registry_) return;
  // By identity of the graph object: an equal graph of another registration
  // keeps its entry. A broken lock leaves the queue as it is.
  (void)registry_->locked([&](std::deque<PreparedGraphRegistry::Entry>& entries) {
    std::erase_if(entries, [&](const PreparedGraphRegistry::Entry& entry) { return entry.graph == graph_; });
  });
}

}  // namespace trovex
