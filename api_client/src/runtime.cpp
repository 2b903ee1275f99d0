/*
 * Thread-local depth counters back the RuntimeContext and RequestScope guards; a counter rather
 * than a flag keeps nested guards on one thread marked until the outermost one ends.
 */
#include "runtime.h"

#include <atomic>

namespace tavlo::runtime {

namespace {

thread_local int t_runtime_depth = 0;
thread_local int t_request_depth = 0;

// Shared by all threads and only ever increased.
std::atomic<std::size_t> g_bridges{0};

}  // namespace

RuntimeContext::RuntimeContext() { ++t_runtime_depth; }
RuntimeContext::~RuntimeContext() { --t_runtime_depth; }
bool inside_runtime() { return t_runtime_depth > 0; }

RequestScope::RequestScope() { ++t_request_depth; }
RequestScope::~RequestScope() { --t_request_depth; }
bool inside_request() { return t_request_depth > 0; }

std::size_t bridge_threads_started() { return g_bridges.load(); }
void detail::note_bridge_started() { g_bridges.fetch_add(1); }

}  // namespace tavlo::runtime
