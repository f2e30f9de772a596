#include "core/io_threads.h"

#include <algorithm>

namespace kx {

unsigned IoThreads::DefaultCount() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads); }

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
