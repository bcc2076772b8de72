// C++20 coroutines that the host runs as its own coroutines.
//
//   kv::Coro fetch(kv::Call c) {
//     py::object r = co_await c["session"].attr("get")(url);   // any host awaitable
//     co_return r;
//   }
//
// The object handed to the host registers as collections.abc.Coroutine, so
// asyncio.run, create_task, gather and wait_for take it. `co_await` has the
// host's await semantics: the awaited result, its exception thrown into the
// C++ code as py::error_already_set, and send/throw/close (cancellation
// included) delivered through to whatever is awaited.
//
// The host's collector sees what a suspended coroutine holds through its
// kv::Call arguments and what it awaits; references kept only in C++ locals
// (or temporaries) across a co_await are invisible to it, so a cycle through
// them is not collected.
#pragma once
#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <type_traits>
#include <string_view>
#include <utility>

#include <pybind11/pytypes.h>
#include <pybind11/cast.h>

namespace kv {
namespace py = pybind11;

struct CoroPromise;

class Coro {
 public:
  using promise_type = CoroPromise;
  using handle_type = std::coroutine_handle<CoroPromise>;
  explicit Coro(handle_type h) noexcept : h_(h) {}
  Coro(Coro&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Coro& operator=(Coro&&) = delete;
  ~Coro();
  handle_type release() noexcept { return std::exchange(h_, {}); }
  CoroPromise& promise() const { return h_.promise(); }
  void* frame_address() const noexcept { return h_.address(); }

 private:
  handle_type h_;
};

class CoroAwaiter {
 public:
  CoroAwaiter(CoroPromise* promise, py::object iterator) : promise_(promise), iterator_(std::move(iterator)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) noexcept;
  py::object await_resume();

 private:
  CoroPromise* promise_;
  py::object iterator_;
};

class Call;

struct CoroPromise {
  CoroPromise() = default;
  // A body taking its arguments as kv::Call: keep a pointer to the frame's copy
  // so the collector can see what the coroutine holds (self, arguments). Call
  // is complete where a body is written (kv/function.h), not here, so these are
  // templates and the visit is made where they are instantiated.
  template <std::same_as<Call> C>
  explicit CoroPromise(C& call) : args(&call), visit_args(&visit_values<C>) {}
  // a lambda or member body: the object comes first
  template <class Self, std::same_as<Call> C>
    requires(!std::is_same_v<std::remove_cvref_t<Self>, Call>)
  CoroPromise(Self&, C& call) : args(&call), visit_args(&visit_values<C>) {}

  const void* args = nullptr;
  int (*visit_args)(const void* args, visitproc visit, void* arg) = nullptr;
  py::object keepalive;  // the function whose body (and its captures) the frame runs
  py::object result;
  std::exception_ptr error;
  py::object inner;         // iterator of the awaitable the body waits on
  py::object resume_value;  // what that awaitable returned
  py::object resume_error;  // or the exception it raised

  // The frame is made inside the host coroutine object that will run it, so a call
  // makes one allocation, as the host's own coroutines do (see coro.cpp).
  static void* operator new(std::size_t size);
  static void operator delete(void* frame) noexcept;

  Coro get_return_object() noexcept { return Coro(Coro::handle_type::from_promise(*this)); }
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void return_value(py::object value) { result = std::move(value); }
  void unhandled_exception() noexcept { error = std::current_exception(); }
  CoroAwaiter await_transform(py::handle awaitable);
  CoroAwaiter await_transform(Coro&& coro);

 private:
  template <class C>
  static int visit_values(const void* args, visitproc visit, void* arg) {
    for (const py::object& v : static_cast<const C*>(args)->values) Py_VISIT(v.ptr());
    return 0;
  }
};

// The iterator the host's `await` uses for an awaitable; TypeError when it is none.
py::object await_iterator(py::handle awaitable);

// Runs an awaitable to completion from synchronous code: reuses the thread's
// current event loop or creates and installs one; inside a running loop it
// raises RuntimeError(message_when_running). The loop is left open.
py::object run_sync(py::handle awaitable,
                    std::string_view message_when_running = "run_sync() cannot be called from a running event loop");

namespace detail {
py::object wrap_coroutine(Coro&& coro, PyObject* name, PyObject* qualname);
}

// A host coroutine object from a C++ coroutine, named as given.
py::object make_coroutine(Coro&& coro, std::string_view qualname);

// One host coroutine per item through `make(item, index)`, for gathering them. If making one fails
// (a wrong argument kind), the ones made so far are closed unawaited, so the host never warns that
// they were not awaited, and the error propagates.
py::list make_coroutines(py::handle items, const std::function<py::object(py::handle, Py_ssize_t)>& make);

// `async with manager as value: return await body(value)`: the exit sees the body's error (and
// may suppress it, as the host's statement lets it); cancellation passes through the exit too.
// A body whose lambda captures host objects goes in as a named std::function, not as a lambda
// written inside the co_await expression: GCC 12 destroys such a temporary's captures twice.
Coro async_with(py::object manager, std::function<Coro(py::object)> body);

// The host type of kv coroutines.
PyTypeObject* coroutine_type();

}  // namespace kv
