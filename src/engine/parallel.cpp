#include "engine/parallel.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace engine {
namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins before sleeping: consecutive gate passes arrive microseconds apart,
// and a condition-variable wake-up would cost more than the pass itself.
constexpr int kSpinRounds = 1 << 15;

std::atomic<ThreadPool*> g_pool{nullptr};
std::mutex g_pool_mutex;

unsigned DefaultThreads() {
  if (const char* env = std::getenv("KORVID_NUM_THREADS")) {
    int n = std::atoi(env);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

}  // namespace

struct ThreadPool::Impl {
  std::mutex run_mutex;  // one job at a time
  std::mutex wake_mutex;
  std::condition_variable wake;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<unsigned> pending{0};  // workers yet to acknowledge the job
  std::atomic<index_t> next_chunk{0};
  // The job: written before `generation` is bumped, stable until every
  // worker has acknowledged it.
  ChunkFn fn = nullptr;
  void* ctx = nullptr;
  index_t num_chunks = 0;
  unsigned participants = 0;  // worker ids below this take chunks
};

ThreadPool& ThreadPool::Global() {
  ThreadPool* p = g_pool.load(std::memory_order_acquire);
  if (p) return *p;
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  p = g_pool.load(std::memory_order_relaxed);
  if (!p) {
    // Never destroyed: workers may still be parked when the interpreter
    // tears down, and joining them from a static destructor can hang.
    p = new ThreadPool(DefaultThreads());
    g_pool.store(p, std::memory_order_release);
    static bool once = [] {
      // A forked child has none of the parent's threads: start afresh there.
      pthread_atfork(nullptr, nullptr, [] { g_pool.store(nullptr, std::memory_order_relaxed); });
      return true;
    }();
    (void)once;
  }
  return *p;
}

ThreadPool::ThreadPool(unsigned threads) : impl_(new Impl) {
  for (unsigned id = 0; id + 1 < threads; ++id) {
    auto* t = new std::thread([this, id] { WorkerLoop(id); });
    t->detach();
    workers_.push_back(t);
  }
}

void ThreadPool::Drain() {
  Impl& s = *impl_;
  for (;;) {
    index_t c = s.next_chunk.fetch_add(1, std::memory_order_relaxed);
    if (c >= s.num_chunks) return;
    s.fn(s.ctx, c);
  }
}

void ThreadPool::WorkerLoop(unsigned id) {
  Impl& s = *impl_;
  std::uint64_t seen = 0;
  for (;;) {
    std::uint64_t gen = s.generation.load(std::memory_order_acquire);
    for (int i = 0; gen == seen && i < kSpinRounds; ++i) {
      CpuRelax();
      gen = s.generation.load(std::memory_order_acquire);
    }
    if (gen == seen) {
      std::unique_lock<std::mutex> lock(s.wake_mutex);
      s.wake.wait(lock, [&] { return s.generation.load(std::memory_order_acquire) != seen; });
      gen = s.generation.load(std::memory_order_acquire);
    }
    seen = gen;
    if (id < s.participants) Drain();
    s.pending.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void ThreadPool::Run(unsigned threads, index_t num_chunks, ChunkFn fn, void* ctx) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> job(s.run_mutex, std::try_to_lock);
  if (!job.owns_lock() || threads <= 1 || workers_.empty()) {
    for (index_t c = 0; c < num_chunks; ++c) fn(ctx, c);
    return;
  }
  s.fn = fn;
  s.ctx = ctx;
  s.num_chunks = num_chunks;
  s.participants = std::min<unsigned>(threads - 1, static_cast<unsigned>(workers_.size()));
  s.next_chunk.store(0, std::memory_order_relaxed);
  s.pending.store(static_cast<unsigned>(workers_.size()), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(s.wake_mutex);
    s.generation.fetch_add(1, std::memory_order_release);
  }
  s.wake.notify_all();
  Drain();
  while (s.pending.load(std::memory_order_acquire) != 0) CpuRelax();
}

}  // namespace engine
