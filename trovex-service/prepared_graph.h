// Graphs ready to search, and the small per-store registry of graphs that
// activation has just built, so that a search in the same process uses such
// a graph without reading and checking its blob again.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "trovex-service/ann.h"

namespace trovex {

// Only searched after construction; released with its last holder.
struct PreparedGraph {
  AnnIndex index;
};
using SharedGraph = std::shared_ptr<const PreparedGraph>;

SharedGraph make_prepared_graph(AnnIndex index);

class PreparedGraphGuard;

// Newest graphs registered by activation, oldest first; at most two after
// every registration.
class PreparedGraphRegistry {
 public:
  static constexpr std::size_t kCapacity = 2;

  struct Entry {
    std::string fingerprint;  // as stored for the generation
    std::string ann_sha256;   // of the blob the graph was saved to
    SharedGraph graph;
    std::int64_t generation = 0;
  };

  // Marks the lock unusable for the registry's life, as a fault inside a
  // critical section does.
  void mark_broken();
  std::size_t size_for_testing();

 private:
  friend Result<std::optional<SharedGraph>> lookup_prepared_graph(PreparedGraphRegistry&, std::int64_t,
                                                                  std::string_view, std::string_view);
  friend class PreparedGraphGuard;
  friend Result<PreparedGraphGuard> register_prepared_graph(const std::shared_ptr<PreparedGraphRegistry>&,
                                                            std::int64_t, std::string, std::string, SharedGraph);

  // Runs `work` on the queue under the lock; false when the lock is broken.
  // A fault escaping `work` breaks the lock.
  template <class Work>
  bool locked(Work&& work);

  std::mutex mutex_;
  bool broken_ = false;
  std::deque<Entry> entries_;
};

// A registration not yet final: released without commit_prepared_graph, it
// takes its own entry (this very graph object) out of the registry again.
class PreparedGraphGuard {
 public:
  PreparedGraphGuard(PreparedGraphGuard&& other) noexcept;
  PreparedGraphGuard& operator=(PreparedGraphGuard&&) = delete;
  ~PreparedGraphGuard();

 private:
  friend Result<PreparedGraphGuard> register_prepared_graph(const std::shared_ptr<PreparedGraphRegistry>&,
                                                            std::int64_t, std::string, std::string, SharedGraph);
  friend void commit_prepared_graph(PreparedGraphGuard guard);
  PreparedGraphGuard(std::shared_ptr<PreparedGraphRegistry> registry, SharedGraph graph)
      : registry_(std::move(registry)), graph_(std::move(graph)) {}

  std::shared_ptr<PreparedGraphRegistry> registry_;
  SharedGraph graph_;
  bool committed_ = false;
};

std::shared_ptr<PreparedGraphRegistry> new_prepared_graph_registry();

// The graph of the oldest entry with this generation, fingerprint and blob
// digest (compared byte for byte); none when no entry matches.
Result<std::optional<SharedGraph>> lookup_prepared_graph(PreparedGraphRegistry& registry, std::int64_t generation,
                                                         std::string_view fingerprint, std::string_view ann_sha256);

// Appends an entry, even beside an equal one, and trims the oldest beyond
// the capacity.
Result<PreparedGraphGuard> register_prepared_graph(const std::shared_ptr<PreparedGraphRegistry>& registry,
                                                   std::int64_t generation, std::string fingerprint,
                                                   std::string ann_sha256, SharedGraph graph);

// The entry stays in the registry.
void commit_prepared_graph(PreparedGraphGuard guard);

// The store's graph of its active generation, once built or loaded.
struct CachedGraph {
  std::int64_t generation = 0;
  SharedGraph graph;
};

}  // namespace trovex
