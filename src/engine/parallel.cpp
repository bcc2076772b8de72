#include "engine/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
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
  std::atomic<bool> failed{false};
  std::exception_ptr error{};  // the first failure, set once, read by Run after `done`

  // Never throws: an exception leaving a worker would end the process, and
  // one leaving the caller would leave workers on a job that is gone.
  void Work() noexcept {
    for (index_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < num_chunks;) {
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          fn(ctx, c);
        } catch (...) {
          if (!failed.exchange(true)) error = std::current_exception();
        }
      }
      done.fetch_add(1, std::memory_order_release);
    }
  }
};

// Address space the workers about to start need at once: their stacks, and
// room for their first allocations (their share of the libraries'
// thread-local data). Workers start only when that much can be mapped just
// before: the C library ends the process when it cannot make a thread's
// thread-local data.
constexpr std::size_t kWorkersSlack = std::size_t{64} << 20;

std::size_t StackBytes() {
  pthread_attr_t attr;
  std::size_t bytes = std::size_t{8} << 20;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
  return bytes;
}

bool CanMap(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, bytes);
  return true;
}

// After a start that fell short, the missing workers are tried again at most this often.
constexpr auto kRestartInterval = std::chrono::seconds(1);

}  // namespace

struct ThreadPool::Impl {
  std::mutex run_mutex;  // one job at a time
  std::atomic<std::uint64_t> generation{0};
  std::atomic<Job*> current{nullptr};
  std::atomic<unsigned> active{0};    // workers that may be looking at `current`
  std::atomic<unsigned> sleepers{0};  // workers blocked on `wake`
  std::mutex wake_mutex;
  std::condition_variable wake;
  std::atomic<unsigned> ready{0};  // workers that have made their thread-local data
  std::atomic<std::int64_t> last_start{0};  // steady-clock ticks of the last StartWorkers
};

ThreadPool& ThreadPool::Global() {
  ThreadPool* p = g_pool.load(std::memory_order_acquire);
  if (p) {
    if (p->started_.load(std::memory_order_relaxed) < p->wanted_) {
      const std::int64_t now = Clock::now().time_since_epoch().count();
      if (Clock::duration(now - p->impl_->last_start.load(std::memory_order_relaxed)) >= kRestartInterval) {
        // not while a job runs: Run reads the worker count once per job
        std::unique_lock<std::mutex> exclusive(p->impl_->run_mutex, std::try_to_lock);
        if (exclusive.owns_lock()) p->StartWorkers();
      }
    }
    return *p;
  }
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

ThreadPool::ThreadPool(unsigned threads) : impl_(new Impl), wanted_(threads - 1) { StartWorkers(); }

// Starts as many of the missing workers as the address space left allows,
// and returns once each has made its thread-local data (before the caller's
// next allocation can take the memory for it). Stops at the first worker that
// cannot start.
void ThreadPool::StartWorkers() {
  Impl& s = *impl_;
  s.last_start.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  const unsigned first = started_.load(std::memory_order_relaxed);
  unsigned count = wanted_ - first;
  const std::size_t stack = StackBytes();
  while (count > 0 && !CanMap(count * stack + kWorkersSlack)) count /= 2;
  unsigned last = first;
  for (; last < first + count; ++last) {
    try {
      std::thread([this, id = last] { WorkerLoop(id); }).detach();
    } catch (const std::system_error&) {  // no thread to be had
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  for (unsigned seen; (seen = s.ready.load(std::memory_order_acquire)) != last;) s.ready.wait(seen);
  started_.store(last, std::memory_order_release);
}

void ThreadPool::WorkerLoop(unsigned id) {
  // This thread's share of the C++ runtime's thread-local data is made now,
  // while the memory is known to be there, not at its first exception. (Read
  // into a volatile: the library declares the call pure.)
  [[maybe_unused]] volatile int pending = std::uncaught_exceptions();
  Impl& s = *impl_;
  std::uint64_t seen = s.generation.load(std::memory_order_acquire);
  s.ready.fetch_add(1, std::memory_order_release);
  s.ready.notify_all();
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
  const unsigned workers = started_.load(std::memory_order_relaxed);
  if (!exclusive.owns_lock() || threads <= 1 || workers == 0) {
    for (index_t c = 0; c < num_chunks; ++c) fn(ctx, c);
    return;
  }
  Job job{fn, ctx, num_chunks, std::min<unsigned>(threads - 1, workers)};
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
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace engine
