// Probes of engine/parallel.h.
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/parallel.h"
#include "probe.h"

void register_parallel(py::module_& m) {
  m.def("pool_address", [] { return reinterpret_cast<std::uintptr_t>(&engine::ThreadPool::Global()); });
  m.def("pool_threads", [] { return engine::ThreadPool::Global().max_threads(); });
  // Runs `chunks` chunks on every thread of the pool; each one a worker takes throws, and the
  // caller's own wait a little so that workers take some. Returns the chunks run on the caller.
  m.def("fail_on_workers", [](index_t chunks) {
    struct Ctx {
      std::thread::id caller = std::this_thread::get_id();
      std::atomic<index_t> on_caller{0};
    } ctx;
    {
      py::gil_scoped_release nogil;
      engine::ThreadPool& pool = engine::ThreadPool::Global();
      pool.Run(pool.max_threads(), chunks, [](void* p, index_t c) {
        auto* x = static_cast<Ctx*>(p);
        if (std::this_thread::get_id() != x->caller) throw std::runtime_error("chunk " + std::to_string(c) + " failed");
        x->on_caller.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }, &ctx);
    }
    return ctx.on_caller.load();
  });
}
