/*
 * Registers native coroutines with the host module, so that a host event loop can drive C++ bodies
 * that suspend, return, raise, get cancelled or get closed. The bodies suspend by awaiting a host
 * awaitable, often asyncio.sleep, or another native coroutine such as plus_one.
 * register_coroutines adds the free functions first and then calls define_session, which builds
 * two classes whose asynchronous methods keep their state in attributes of the host object.
 */
#include "kv/kv.h"

// Only creates the awaitable; the delay begins when the caller awaits it. With 0 seconds
// asyncio.sleep still yields to the event loop once, which forces a real suspension.
static py::object sleep_for(double seconds) { return kv::import("asyncio").attr("sleep")(seconds); }

static kv::Coro plus_one(long long x) {
  co_await sleep_for(0);
  co_return py::int_(x + 1);
}

static void define_session(kv::Module& mod) {
  mod.class_("Session")
      .def("__init__(self, log: list)",
           [](kv::Call& c) -> py::object {
             c.self().attr("log") = c["log"];
             return py::none();
           })
      .def_async("__aenter__(self)",
                 [](kv::Call c) -> kv::Coro {
                   co_await sleep_for(0);
                   // Logged after the resumption, so "enter" in the log shows that the body got
                   // past its suspension.
                   c.self().attr("log").attr("append")("enter");
                   co_return c.self();
                 })
      .def_async("__aexit__(self, exc_type, exc, tb)", [](kv::Call c) -> kv::Coro {
        c.self().attr("log").attr("append")(c["exc_type"].is_none() ? "exit" : "exit with error");
        // A false result lets an exception from the async with block propagate; a true one would
        // swallow it.
        co_return py::bool_(false);
      })
      .build();
  mod.class_("Countdown")
      .def("__init__(self, start: int)",
           [](kv::Call& c) -> py::object {
             c.self().attr("n") = c["start"];
             return py::none();
           })
      .def("__aiter__(self)", [](kv::Call& c) -> py::object { return c.self(); })
      .def_async("__anext__(self)", [](kv::Call c) -> kv::Coro {
        long long n = c.self().attr("n").cast<long long>();
        // A start of 2 yields 2, then 1, then stops here with n at 0. A start of 0 or less stops
        // at once.
        if (n <= 0) {
          PyErr_SetNone(PyExc_StopAsyncIteration);
          throw py::error_already_set();
        }
        co_await sleep_for(0);
        // Stored after the sleep, so a step cancelled while suspended leaves the counter as it
        // was.
        c.self().attr("n") = py::int_(n - 1);
        co_return py::int_(n);
      })
      .build();
}

void register_coroutines(kv::Module& mod) {
  // Coroutine bodies take the Call by value: the parameter then lives in the coroutine frame and
  // is still there after a suspension. The plain def bodies finish before they return, so a
  // reference is enough for them.
  mod.def_async(
      "add_later(x: int, delay: float = 0.0)",
      [](kv::Call c) -> kv::Coro {
        co_await sleep_for(c.f64("delay"));
        co_return py::int_(c.i64("x") + 1);
      },
      "x + 1, after `delay` seconds.");
  mod.def_async("await_it(awaitable)", [](kv::Call c) -> kv::Coro {
    // awaited through the argument itself: no temporary reference lives across the suspension
    py::object r = co_await c.values[0];
    co_return r;
  });
  mod.def_async("catch_it(awaitable)", [](kv::Call c) -> kv::Coro {
    try {
      co_await c["awaitable"];
    } catch (py::error_already_set& e) {
      // An awaited ValueError("bad") gives "caught ValueError: bad". An await that succeeds drops
      // its result and gives "nothing".
      co_return py::str("caught " + kv::str(e.type().attr("__name__")) + ": " + kv::str(e.value()));
    }
    co_return py::str("nothing");
  });
  mod.def_async("guarded_sleep(seconds: float, log: list)", [](kv::Call c) -> kv::Coro {
    py::object log = c["log"];
    try {
      co_await sleep_for(c.f64("seconds"));
    } catch (py::error_already_set& e) {
      // Closing a suspended coroutine raises GeneratorExit at the await, while cancelling its task
      // raises CancelledError. Other errors pass through without a log entry.
      if (e.matches(PyExc_GeneratorExit)) log.attr("append")("closed");
      else if (e.matches(kv::import("asyncio").attr("CancelledError"))) log.attr("append")("cancelled");
      // Must be rethrown: a body that swallowed either signal would break close() or the
      // cancellation of its task.
      throw;
    }
    log.attr("append")("finished");
    co_return py::str("done");
  });
  mod.def_async("fail_after(awaitable)", [](kv::Call c) -> kv::Coro {
    co_await c["awaitable"];
    // Comes after the await, so with an awaitable that suspends the error leaves a resumed body,
    // not its first step.
    kv::value_error("failed in C++");
  });
  mod.def_async("chain(x: int)", [](kv::Call c) -> kv::Coro {
    // Each inner coroutine suspends once and is awaited in turn: x = 5 gives a = 6, then b = 7.
    py::object a = co_await plus_one(c.i64("x"));
    py::object b = co_await plus_one(a.cast<long long>());
    co_return b;
  });
  mod.def_async("many(a, b, c, d, e, f, g)", [](kv::Call c) -> kv::Coro {
    co_await sleep_for(0);
    // The arguments are first read after the suspension, so they must have survived it inside the
    // Call.
    py::tuple out(c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) out[i] = c.values[i];
    co_return out;
  });
  mod.def_async("drop_inner(x: int)", [](kv::Call c) -> kv::Coro {
    { kv::Coro dropped = plus_one(c.i64("x")); }  // made and destroyed, never run by the host
    co_return co_await plus_one(c.i64("x"));
  });
  mod.def_async("stop_iteration()", [](kv::Call) -> kv::Coro {
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
    // Never reached, but a co_return in the body is what makes this lambda a coroutine.
    co_return py::none();
  });
  mod.def("run_sync(awaitable)", [](kv::Call& c) -> py::object {
    return kv::run_sync(c["awaitable"], "Cannot run synchronously inside a running event loop");
  });
  mod.def("make_coroutines(items, factory)", [](kv::Call& c) -> py::object {
    py::object factory = c["factory"];
    return kv::make_coroutines(c["items"], [&](py::handle item, Py_ssize_t i) { return factory(item, i); });
  });
  // Borrowed, so the new object takes its own reference to the type and later gives back only that
  // one.
  mod.attr("coroutine_type", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(kv::coroutine_type())));
  define_session(mod);
}
