// Splitting independent items (column pairs, variable pairs) across threads.
//
// Invariants the callers rely on:
// - every item is processed by exactly one thread and writes only its own
//   outputs, so results are the same, bit for bit, for every thread count;
// - worker threads never call R: they see plain arrays only. The calling
//   thread alone polls for a user interrupt, every interrupt_poll;
// - an exception thrown by an item (std::bad_alloc, say) stops the handing
//   out of items and is rethrown on the calling thread once every worker has
//   joined.
#ifndef TAVREK_KERNELS_THREADS_H
#define TAVREK_KERNELS_THREADS_H

#include <R.h>
#include <Rinternals.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrek_kernels {

// How often the calling thread looks for a user interrupt while the workers
// run; an interrupt is honoured within this plus the time of the items that
// are running.
constexpr std::chrono::milliseconds interrupt_poll{100};

namespace detail {
inline void check_interrupt(void*) { R_CheckUserInterrupt(); }
}  // namespace detail

// TRUE when the user has asked to interrupt. R_ToplevelExec keeps the long
// jump of R_CheckUserInterrupt() inside it, so C++ frames are not skipped.
inline bool user_interrupted() {
  return R_ToplevelExec(detail::check_interrupt, nullptr) == FALSE;
}

// Runs body(item, worker) for every item in [0, n_items) on `threads` worker
// threads (at least 1, at most the number of chunks); worker, in [0,
// threads), indexes per-thread scratch that the caller allocated
// beforehand. Items are handed out in increasing order from a shared
// counter, `grain` consecutive items at a time (the last chunk shorter):
// for items of a few microseconds one fetch per item makes the threads
// contend for the counter's cache line, and neighbouring items, which
// write neighbouring outputs, land on different threads (false sharing).
// The grain changes only which thread runs an item, never what it computes.
// Returns false when the user interrupted: chunks not yet started are
// skipped, the running ones finish.
template <typename Body>
bool parallel_for(std::size_t n_items, int threads, Body body, std::size_t grain = 1) {
  if (n_items == 0) return true;
  if (grain < 1) grain = 1;
  const std::size_t n_chunks = (n_items + grain - 1) / grain;
  std::size_t n_threads = threads < 1 ? 1 : static_cast<std::size_t>(threads);
  if (n_threads > n_chunks) n_threads = n_chunks;

  // The counter every fetch writes, on a cache line of its own, so that the
  // flag every fetch reads is not invalidated by each fetch.
  alignas(64) std::atomic<std::size_t> next{0};  // the next item to hand out
  alignas(64) std::atomic<bool> stop{false};     // no more items: interrupt or failure
  std::size_t running = n_threads;       // workers not yet finished (under mutex)
  std::exception_ptr failure;            // the first exception, under mutex
  std::mutex mutex;
  std::condition_variable finished;

  auto work = [&](std::size_t worker) {
    try {
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) break;
        const std::size_t from = next.fetch_add(grain, std::memory_order_relaxed);
        if (from >= n_items) break;
        const std::size_t to = n_items - from < grain ? n_items : from + grain;
        for (std::size_t item = from; item < to; ++item) body(item, worker);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = std::current_exception();
      stop.store(true);
    }
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    finished.notify_one();
  };

  std::vector<std::thread> pool;
  pool.reserve(n_threads);
  try {
    for (std::size_t t = 0; t < n_threads; ++t) pool.emplace_back(work, t);
  } catch (...) {
    // A thread could not be started: the ones running finish the items.
    std::lock_guard<std::mutex> lock(mutex);
    running -= n_threads - pool.size();
    if (pool.empty()) throw;
  }

  bool interrupted = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
      if (finished.wait_for(lock, interrupt_poll, [&] { return running == 0; })) break;
      lock.unlock();
      if (!interrupted && user_interrupted()) {
        interrupted = true;
        stop.store(true);
      }
      lock.lock();
    }
  }
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return !interrupted;
}

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_THREADS_H
