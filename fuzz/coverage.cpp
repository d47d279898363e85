// Coverage feedback for libFuzzer from g++'s instrumentation. The project
// builds with g++ (its clang cannot compile the standard library's
// std::expected), and g++ marks each basic block with a call to
// __sanitizer_cov_trace_pc, which current libFuzzer no longer counts. This
// counts each block, by its address, in 8-bit counters that libFuzzer reads
// as its coverage map; comparisons (-fsanitize-coverage=trace-cmp) go to
// libFuzzer directly.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(64) std::uint8_t g_counters[kCounters];
// The block address behind each counter, filled on its first count, so that
// libFuzzer reports covered blocks ("cov:") and can print them.
std::uintptr_t g_pcs[2 * kCounters];

struct Registration {
  __attribute__((no_sanitize_coverage)) Registration() {
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters);
    __sanitizer_cov_pcs_init(g_pcs, g_pcs + 2 * kCounters);
  }
} g_registration;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::size_t slot = (pc ^ (pc >> 18)) & (kCounters - 1);
  ++g_counters[slot];
  if (g_pcs[2 * slot] == 0) g_pcs[2 * slot] = pc;
}

// g++ also marks floating-point comparisons, which libFuzzer has no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
