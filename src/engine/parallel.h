// Parallel-for policies. Kernels are written once as "process items
// [begin, end)"; the policy decides whether and how that range is split.
//
//   SequentialFor          everything on the calling thread.
//   ParallelFor<MinSize>   splits across a persistent thread pool once the
//                          work (amplitudes touched) reaches MinSize.
//   WithPolicy(threads, fn)  calls fn with the policy a thread count names.
//
// Element-wise kernels give identical results under any policy. Reductions go
// through BlockPartials, whose block layout is fixed, so sums are bit-for-bit
// the same whatever the thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/types.h"

namespace engine {

// Worker threads shared by every ParallelFor in the process.
class ThreadPool {
 public:
  using ChunkFn = void (*)(void* ctx, index_t chunk);

  // The process-wide pool, created on first use with one thread per core the
  // process may run on (or KORVID_NUM_THREADS when that is set). Workers that
  // cannot be started (no memory for their stacks, a thread limit) leave
  // their share to the threads that are there; a later Run tries again.
  static ThreadPool& Global();

  // Threads a job may use, the calling thread included.
  unsigned max_threads() const { return started_.load(std::memory_order_acquire) + 1; }

  // Runs fn(ctx, c) for every c in [0, num_chunks) on up to `threads` threads
  // (the caller is one of them) and returns when all chunks are done. Workers
  // join as they wake; the caller takes chunks too, so a slow or descheduled
  // worker delays nothing. A call that finds the pool busy (another caller,
  // or a call from inside a chunk) runs every chunk on its own thread. An
  // exception from a chunk is rethrown here, on the caller's thread, once
  // every chunk has finished (the chunks after it are skipped).
  void Run(unsigned threads, index_t num_chunks, ChunkFn fn, void* ctx);

  ~ThreadPool() = delete;  // lives until process exit; see Global()

 private:
  explicit ThreadPool(unsigned threads);
  void StartWorkers();
  void WorkerLoop(unsigned id);

  struct Impl;
  Impl* impl_;
  unsigned wanted_;                  // workers asked for
  std::atomic<unsigned> started_{0};  // workers running, ids [0, started_)
};

// Runs everything on the calling thread.
struct SequentialFor {
  unsigned num_threads() const { return 1; }

  // Calls f(begin, end) once over [0, items); `work` and `grain` are ignored.
  template <typename F>
  void Run(index_t work, index_t items, index_t grain, F&& f) const {
    if (items) f(index_t{0}, items);
  }
};

// Chunks per thread a range is split into (see ParallelFor::Run).
inline constexpr index_t kChunksPerThread = 8;

// Splits a range over the shared pool when `work` >= MinSize amplitudes.
template <index_t MinSize = (index_t{1} << 14)>
class ParallelFor {
 public:
  static constexpr index_t kMinSize = MinSize;

  // num_threads 0 means every thread of the pool.
  explicit ParallelFor(unsigned num_threads = 0) : requested_(num_threads) {}

  unsigned num_threads() const {
    unsigned pool = ThreadPool::Global().max_threads();
    return requested_ == 0 ? pool : std::min(requested_, pool);
  }

  // Calls f(begin, end) over a partition of [0, items) whose inner bounds are
  // multiples of `grain`; below MinSize work it is one call on this thread.
  template <typename F>
  void Run(index_t work, index_t items, index_t grain, F&& f) const {
    if (items == 0) return;
    unsigned threads = work >= MinSize ? num_threads() : 1;
    index_t units = (items + grain - 1) / grain;
    if (threads <= 1 || units < 2) {
      f(index_t{0}, items);
      return;
    }
    // Several chunks per thread, claimed as threads come free, so one slow
    // or descheduled thread does not hold the whole pass back.
    index_t chunks = std::min<index_t>(index_t{threads} * kChunksPerThread, units);
    struct Ctx {
      F* f;
      index_t items, grain, units, chunks;
    } ctx{&f, items, grain, units, chunks};
    auto call = [](void* p, index_t c) {
      auto* x = static_cast<Ctx*>(p);
      index_t b = x->units * c / x->chunks * x->grain;
      index_t e = std::min(x->items, x->units * (c + 1) / x->chunks * x->grain);
      if (b < e) (*x->f)(b, e);
    };
    ThreadPool::Global().Run(threads, chunks, call, &ctx);
  }

 private:
  unsigned requested_;
};

// Items per reduction block; fixed so partial sums never depend on threads.
inline constexpr index_t kReduceBlock = index_t{1} << 12;

// Splits [0, items) into blocks of kReduceBlock and returns, block by block,
// `width` partial sums: f(begin, end, acc) adds block [begin, end) into
// acc[0..width), a zeroed buffer of the calling thread (so threads never
// write to neighbouring cache lines while they sum). Blocks run in parallel
// under a threaded policy.
template <typename For, typename F>
std::vector<double> BlockPartials(const For& pf, index_t items, unsigned width, F&& f) {
  index_t blocks = (items + kReduceBlock - 1) / kReduceBlock;
  std::vector<double> partial(blocks * width, 0.0);
  pf.Run(items, blocks, 1, [&](index_t b0, index_t b1) {
    std::vector<double> acc(width);
    for (index_t b = b0; b < b1; ++b) {
      std::fill(acc.begin(), acc.end(), 0.0);
      f(b * kReduceBlock, std::min(items, (b + 1) * kReduceBlock), acc.data());
      std::copy(acc.begin(), acc.end(), partial.begin() + b * width);
    }
  });
  return partial;
}

// Sums over [0, items) with the fixed blocking of BlockPartials; writes
// `width` totals to out.
template <typename For, typename F>
void BlockedSum(const For& pf, index_t items, unsigned width, F&& f, double* out) {
  std::vector<double> partial = BlockPartials(pf, items, width, std::forward<F>(f));
  std::fill(out, out + width, 0.0);
  for (std::size_t b = 0; b < partial.size(); b += width)
    for (unsigned w = 0; w < width; ++w) out[w] += partial[b + w];
}

// Calls fn(policy) with the policy a thread count names, and returns what fn
// returns: threads < 0 runs on the calling thread only (SequentialFor),
// 0 on every thread of the pool, k > 0 on at most k threads (ParallelFor).
// fn is usually a generic lambda, instantiated once per policy:
//
//   double n = engine::WithPolicy(threads, [&](auto pf) { return StateSpace<decltype(pf)>(pf).Norm2(s); });
template <typename Fn>
auto WithPolicy(int threads, Fn&& fn) {
  if (threads < 0) return fn(SequentialFor{});
  return fn(ParallelFor<>(unsigned(threads)));
}

}  // namespace engine
