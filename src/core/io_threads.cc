#include "core/io_threads.h"

#include <sched.h>

#include <algorithm>

namespace kx {

// The processors the daemon may run on, so that a daemon pinned to one
// processor has one I/O thread.
unsigned IoThreads::DefaultCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(processors, 1u, kMaxThreads);
}

IoThreads::IoThreads(unsigned threads) : keep_running_(context_.get_executor()) {
  try {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { context_.run(); });
  } catch (...) {
    Stop();
    throw;
  }
}

IoThreads::~IoThreads() { Stop(); }

void IoThreads::Stop() {
  keep_running_.reset();
  context_.stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace kx
