// A small work-sharing loop over worker threads, for work that runs without
// the interpreter lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace plotwick {

// Calls fn(i) for every i < n on up to `threads` threads (the calling one
// included), each taking the next index as it finishes one. An exception
// thrown by fn stops the handing out of indices; once every thread has
// stopped, the first one is rethrown on the calling thread (an exception
// never reaches the end of a std::thread, which would terminate the
// process). When no thread can be started, the calling thread does all the
// work.
template <class Fn>
void parallel_for(size_t n, unsigned threads, Fn&& fn) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex first_mu;
  auto work = [&]() noexcept {
    try {
      for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;) fn(i);
    } catch (...) {
      std::lock_guard lock(first_mu);
      if (!first) first = std::current_exception();
      failed.store(true);
    }
  };
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::min<size_t>(n, 1024))));
  std::vector<std::thread> pool;
  try {
    pool.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // fewer threads; this one still works through every index
  } catch (const std::bad_alloc&) {
  }
  work();
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace plotwick
