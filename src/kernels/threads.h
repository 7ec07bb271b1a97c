// Splitting independent items (column pairs, variable pairs) across threads.
//
// Invariants the callers rely on:
// - every item is processed by exactly one thread and writes only its own
//   outputs, so results are the same, bit for bit, for every thread count;
// - worker threads never call R: they see plain arrays only. The calling
//   thread alone polls for a user interrupt, every interrupt_poll
//   (threads.cpp);
// - an exception thrown by an item (std::bad_alloc, say) stops the handing
//   out of items and is rethrown on the calling thread once every worker has
//   joined.
//
// The thread pool itself lives in threads.cpp behind one function taking
// the body through a pointer: only that file instantiates the standard
// thread library, which every caller's file would otherwise repeat (in its
// code and, mostly, in its debug information). The body is still a
// template parameter and is inlined into the loop over a chunk; the
// indirection costs one call per chunk.
#ifndef TAVREK_KERNELS_THREADS_H
#define TAVREK_KERNELS_THREADS_H

#include <cstddef>

namespace tavrek_kernels {

namespace detail {
// Runs run(body, from, to, worker) for consecutive chunks [from, to) of
// `grain` items covering [0, n_items), as parallel_for() describes.
using RunChunk = void (*)(void* body, std::size_t from, std::size_t to, std::size_t worker);
bool run_chunks(std::size_t n_items, int threads, std::size_t grain, RunChunk run, void* body);
}  // namespace detail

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
  auto run = [](void* b, std::size_t from, std::size_t to, std::size_t worker) {
    Body& f = *static_cast<Body*>(b);
    for (std::size_t item = from; item < to; ++item) f(item, worker);
  };
  return detail::run_chunks(n_items, threads, grain, run, &body);
}

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_THREADS_H
