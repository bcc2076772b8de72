#include "engine/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// After a job a worker polls for the next one, first hot, then yielding its
// core to anyone else runnable, then it sleeps. Consecutive passes arrive
// microseconds apart and waking a sleeping thread costs far more; yielding
// keeps a busy machine (more runnable threads than cores) from starving.
constexpr auto kHotPoll = std::chrono::microseconds(20);
constexpr auto kYieldPoll = std::chrono::microseconds(400);

// Polls `ready` until it holds or `limit` passes; true if it held.
template <typename Ready>
bool Poll(Ready&& ready, Clock::duration limit) {
  const auto start = Clock::now();
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      CpuRelax();
    }
    auto waited = Clock::now() - start;
    if (waited >= limit) return ready();
    if (waited >= kHotPoll) sched_yield();
  }
}

std::atomic<ThreadPool*> g_pool{nullptr};
std::mutex g_pool_mutex;

unsigned DefaultThreads() {
  if (const char* env = std::getenv("KORVID_NUM_THREADS")) {
    int n = std::atoi(env);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // The cores this process may run on, which a container or taskset can
  // make fewer than the machine has.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

// One Run call, on the caller's stack. Workers reach it only through
// Impl::current while registered in Impl::active, so it outlives every use.
struct Job {
  ThreadPool::ChunkFn fn;
  void* ctx;
  index_t num_chunks;
  unsigned participants;  // worker ids below this may take chunks
  std::atomic<index_t> next{0};
  std::atomic<index_t> done{0};

  void Work() {
    for (index_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < num_chunks;) {
      fn(ctx, c);
      done.fetch_add(1, std::memory_order_release);
    }
  }
};

}  // namespace

struct ThreadPool::Impl {
  std::mutex run_mutex;  // one job at a time
  std::atomic<std::uint64_t> generation{0};
  std::atomic<Job*> current{nullptr};
  std::atomic<unsigned> active{0};    // workers that may be looking at `current`
  std::atomic<unsigned> sleepers{0};  // workers blocked on `wake`
  std::mutex wake_mutex;
  std::condition_variable wake;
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

void ThreadPool::WorkerLoop(unsigned id) {
  Impl& s = *impl_;
  std::uint64_t seen = 0;
  for (;;) {
    auto fresh = [&] { return s.generation.load(std::memory_order_acquire) != seen; };
    if (!Poll(fresh, kYieldPoll)) {
      std::unique_lock<std::mutex> lock(s.wake_mutex);
      s.sleepers.fetch_add(1);
      s.wake.wait(lock, fresh);
      s.sleepers.fetch_sub(1);
    }
    seen = s.generation.load(std::memory_order_acquire);
    // Register before looking: Run clears `current` and then waits for
    // `active` to drain, so a job seen here is still alive.
    s.active.fetch_add(1);
    if (Job* job = s.current.load(); job && id < job->participants) job->Work();
    s.active.fetch_sub(1, std::memory_order_release);
  }
}

void ThreadPool::Run(unsigned threads, index_t num_chunks, ChunkFn fn, void* ctx) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> exclusive(s.run_mutex, std::try_to_lock);
  if (!exclusive.owns_lock() || threads <= 1 || workers_.empty()) {
    for (index_t c = 0; c < num_chunks; ++c) fn(ctx, c);
    return;
  }
  Job job{fn, ctx, num_chunks, std::min<unsigned>(threads - 1, static_cast<unsigned>(workers_.size()))};
  s.current.store(&job);
  s.generation.fetch_add(1);
  if (s.sleepers.load() > 0) {
    { std::lock_guard<std::mutex> lock(s.wake_mutex); }
    s.wake.notify_all();
  }
  // The caller works too, so the job finishes even if no worker turns up.
  job.Work();
  auto finished = [&] { return job.done.load(std::memory_order_acquire) == num_chunks; };
  while (!Poll(finished, std::chrono::seconds(1))) {
  }
  s.current.store(nullptr);
  auto drained = [&] { return s.active.load() == 0; };
  while (!Poll(drained, std::chrono::seconds(1))) {
  }
}

}  // namespace engine
