// The thread pool behind parallel_for() (threads.h): workers fetch chunks
// of items from a shared counter, the calling thread waits and polls for a
// user interrupt.
#include "threads.h"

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
namespace {

// How often the calling thread looks for a user interrupt while the workers
// run; an interrupt is honoured within this plus the time of the items that
// are running.
constexpr std::chrono::milliseconds interrupt_poll{100};

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// TRUE when the user has asked to interrupt. R_ToplevelExec keeps the long
// jump of R_CheckUserInterrupt() inside it, so C++ frames are not skipped.
bool user_interrupted() {
  return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
}

}  // namespace

bool detail::run_chunks(std::size_t n_items, int threads, std::size_t grain, detail::RunChunk run,
                        void* body) {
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
        run(body, from, to, worker);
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
