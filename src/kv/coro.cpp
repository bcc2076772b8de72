/*
 * Runs a C++20 coroutine as a host coroutine object, with the C++ frame placed inside that object.
 * CoroPromise::operator new makes the object, wrap_coroutine claims it for its frame, and send,
 * next and throw then meet in step, which drives the frame until an awaited iterator yields or the
 * body ends. The promise is the mailbox between the two sides: the body parks an iterator in
 * inner, feed_inner runs it and leaves a value or an error, and CoroAwaiter::await_resume picks
 * that up. The state field decides which calls are allowed at a given moment.
 */
#include "kv/coro.h"

#include <pybind11/pybind11.h>

#include "kv/errors.h"
#include "kv/ops.h"
#include "kv/walk.h"

namespace kv {

namespace {

// UNCLAIMED: the object only holds a frame that no host object has been made of yet.
enum State { CREATED, SUSPENDED, RUNNING, CLOSED, UNCLAIMED };

// A host coroutine; the C++ frame it runs lives in its trailing storage (ob_size bytes).
struct CoroObject {
  PyObject_VAR_HEAD
  Coro::handle_type frame;
  // Owned references, null until wrap_coroutine sets them.
  PyObject* name;
  PyObject* qualname;
  // Head of the weak reference list; build_type tells the host its offset.
  PyObject* weakrefs;
  // Holds a State; step, close and the finalizer choose by it what may be done with the frame.
  int state;
  // Aligned for the strictest ordinary type, since the compiler lays out the frame's locals from
  // this address on.
  alignas(std::max_align_t) unsigned char storage[];
};

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }
// Inverse of CoroPromise::operator new, which returns the address of storage. It holds just for
// frames allocated there.
CoroObject* owner_of(void* frame) {
  return reinterpret_cast<CoroObject*>(static_cast<unsigned char*>(frame) - offsetof(CoroObject, storage));
}

// The pending host error as an exception instance (traceback attached); clears it.
py::object fetch_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // The fetched value may still be null or a bare argument; after this it is an instance, which
  // the next step needs to attach the traceback.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return py::reinterpret_steal<py::object>(value);
}

// Makes exc the pending error again; the caller keeps its own reference. PyErr_Restore steals
// three references, so type and instance get new ones, while PyException_GetTraceback already
// returned a new one or null.
void restore_exception(PyObject* exc) {
  PyObject* tb = PyException_GetTraceback(exc);
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc), tb);
}

// May be called repeatedly: the handle is emptied before destroy(), because dropping the frame's
// objects can run host code that comes back to this coroutine and must not find a half-destroyed
// frame.
void destroy_frame(CoroObject* c) {
  if (c->frame) {
    Coro::handle_type h = std::exchange(c->frame, {});
    h.destroy();
  }
}

// YIELDED: the awaited iterator produced a value that goes out to the host, and the frame stays
// suspended. DELIVERED: the await is over and the frame can be resumed.
enum Fed { YIELDED, DELIVERED };

// Passes a send or throw to the awaited iterator, as the host's `yield from`
// does. When the iterator finishes, its outcome is left in the promise for
// the frame to pick up at its co_await.
Fed feed_inner(CoroPromise& p, PyObject* value, PyObject* exc, PyObject** out) {
  // The iterator leaves the promise while it runs and is put back only if it yields, so after
  // DELIVERED inner is empty for the next co_await to fill.
  py::object inner = std::move(p.inner);
  p.inner = py::object();
  if (exc) {
    // GeneratorExit closes the awaited iterator instead of being thrown into it. Afterwards the
    // body gets the GeneratorExit itself, or the error that close() raised in its place.
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
      PyObject* close = PyObject_GetAttrString(inner.ptr(), "close");
      if (!close) {
        PyErr_Clear();
        p.resume_error = py::reinterpret_borrow<py::object>(exc);
        return DELIVERED;
      }
      PyObject* r = PyObject_CallNoArgs(close);
      Py_DECREF(close);
      if (r) {
        Py_DECREF(r);
        p.resume_error = py::reinterpret_borrow<py::object>(exc);
      } else {
        p.resume_error = fetch_exception();
      }
      return DELIVERED;
    }
    PyObject* thrower = PyObject_GetAttrString(inner.ptr(), "throw");
    // An iterator that has no throw method cannot handle the error, so it is raised in the body at
    // its co_await.
    if (!thrower) {
      PyErr_Clear();
      p.resume_error = py::reinterpret_borrow<py::object>(exc);
      return DELIVERED;
    }
    PyObject* r = PyObject_CallOneArg(thrower, exc);
    Py_DECREF(thrower);
    // The iterator caught the exception and yielded again, so the body goes on waiting for it.
    if (r) {
      p.inner = std::move(inner);
      *out = r;
      return YIELDED;
    }
    // StopIteration is how an iterator returns from throw(): StopIteration(5) makes the co_await
    // evaluate to 5. Another exception is raised in the body.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
      PyObject* v = nullptr;
      _PyGen_FetchStopIterationValue(&v);
      p.resume_value = py::reinterpret_steal<py::object>(v);
    } else {
      p.resume_error = fetch_exception();
    }
    return DELIVERED;
  }
  PyObject* r = nullptr;
  // PyIter_Send reports a return as a status with its value, so the StopIteration case needs no
  // handling here as it does after throw().
  switch (PyIter_Send(inner.ptr(), value, &r)) {
    case PYGEN_NEXT:
      p.inner = std::move(inner);
      *out = r;
      return YIELDED;
    case PYGEN_RETURN:
      p.resume_value = py::reinterpret_steal<py::object>(r);
      return DELIVERED;
    case PYGEN_ERROR:
      p.resume_error = fetch_exception();
      return DELIVERED;
  }
  return DELIVERED;
}

// The frame has finished: hand its result or its exception to the host.
PySendResult finish(CoroObject* c, PyObject** out) {
  // The promise lives in the frame, so error and result are taken out before destroy_frame ends
  // its life.
  CoroPromise& p = c->frame.promise();
  std::exception_ptr error = p.error;
  py::object result = std::move(p.result);
  destroy_frame(c);
  c->state = CLOSED;
  // A result that was left empty is handed over as None.
  if (!error) {
    *out = result ? result.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
  }
  // The exception is rethrown so that the translation runs inside a handler, where the current
  // exception can be inspected. The check below then looks at the host error this leaves.
  try {
    std::rethrow_exception(error);
  } catch (...) {
    detail::translate_exception();
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    // as for the host's coroutines: StopIteration must not leak out as a return
    py::object cause = fetch_exception();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    py::object exc = fetch_exception();
    // Both setters steal a reference, hence one inc_ref for each; cause keeps its own until the
    // block ends.
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
    restore_exception(exc.ptr());
  }
  *out = nullptr;
  return PYGEN_ERROR;
}

// Advances the coroutine by one send or, when exc is set, one throw. On PYGEN_NEXT and
// PYGEN_RETURN *out is a new reference, on PYGEN_ERROR it is null and a host error is pending.
// value and exc are borrowed.
PySendResult step(CoroObject* c, PyObject* value, PyObject* exc, PyObject** out) {
  *out = nullptr;
  detail::prepare_thread();  // the frame may resume on another thread than the one that made it
  switch (c->state) {
    // Reached when the body, or something it awaits, calls back into this same coroutine; resuming
    // a frame that is already running is undefined.
    case RUNNING:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case CLOSED:
      // Throwing into a finished coroutine just raises that exception again, while sending to it
      // is an error of its own.
      if (exc) {
        restore_exception(exc);
      } else {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      }
      return PYGEN_ERROR;
    case CREATED:
      // The body has not started and so has no place to catch anything: the frame is dropped
      // without running and the exception goes straight back.
      if (exc) {
        destroy_frame(c);
        c->state = CLOSED;
        restore_exception(exc);
        return PYGEN_ERROR;
      }
      // No co_await is waiting to receive a value yet. The state stays CREATED, so the coroutine
      // can still be started with None.
      if (value && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      break;
    case SUSPENDED: {
      // Set before the awaited iterator runs, since its code may call back into this coroutine and
      // must then get the error for RUNNING.
      c->state = RUNNING;
      // While the awaited iterator keeps yielding, its values pass straight through and the body
      // is not resumed.
      if (feed_inner(c->frame.promise(), value ? value : Py_None, exc, out) == YIELDED) {
        c->state = SUSPENDED;
        return PYGEN_NEXT;
      }
      break;
    }
  }
  c->state = RUNNING;
  // Awaits that finish without yielding are handled within one step: a body awaiting three
  // coroutines that return at once goes round this loop three times and the host sees no
  // suspension.
  for (;;) {
    c->frame.resume();
    // The promise suspends at its final point, so a finished frame still exists here and finish
    // can read its promise.
    if (c->frame.done()) return finish(c, out);
    // suspended on a new co_await: start the awaited iterator
    if (feed_inner(c->frame.promise(), Py_None, nullptr, out) == YIELDED) {
      c->state = SUSPENDED;
      return PYGEN_NEXT;
    }
  }
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  return step(as_coro(self), arg, nullptr, out);
}

// Turns a step result into the form methods use: a yielded value is returned, a returned one
// becomes StopIteration, and an error stays pending behind the null. The helper keeps a returned
// tuple such as (1, 2) as one value instead of spreading it over the exception's arguments. r is
// consumed on return.
PyObject* return_as_stop_iteration(PySendResult status, PyObject* r) {
  if (status == PYGEN_NEXT) return r;
  if (status == PYGEN_RETURN) {
    if (r == Py_None) PyErr_SetNone(PyExc_StopIteration);
    else _PyGen_SetStopIterationValue(r);
    Py_DECREF(r);
  }
  return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* r = nullptr;
  PySendResult status = step(as_coro(self), arg, nullptr, &r);
  return return_as_stop_iteration(status, r);
}

PyObject* coro_iternext(PyObject* self) {
  PyObject* r = nullptr;
  PySendResult status = step(as_coro(self), Py_None, nullptr, &r);
  // For tp_iternext, null with no error set already means the end with None, which saves making a
  // StopIteration.
  if (status == PYGEN_RETURN && r == Py_None) {
    Py_DECREF(r);
    return nullptr;
  }
  return return_as_stop_iteration(status, r);
}

// Takes both throw(instance) and the older throw(type, value, traceback), and reduces them to one
// exception instance before step sees it.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  py::object exc;
  if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = py::reinterpret_borrow<py::object>(typ);
  } else if (PyExceptionClass_Check(typ)) {
    PyObject* made;
    // A value that already is an instance of typ is used as it is. Otherwise typ is called:
    // throw(ValueError, (1, 2)) makes ValueError(1, 2), throw(ValueError, 3) makes ValueError(3),
    // and no value makes ValueError().
    if (PyObject_IsInstance(val, typ) == 1) made = Py_NewRef(val);
    else if (val == Py_None) made = PyObject_CallNoArgs(typ);
    else if (PyTuple_Check(val)) made = PyObject_Call(typ, val, nullptr);
    else made = PyObject_CallOneArg(typ, val);
    if (!made) return nullptr;
    exc = py::reinterpret_steal<py::object>(made);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (tb != Py_None) {
    if (!PyTraceBack_Check(tb)) {
      PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
      return nullptr;
    }
    PyException_SetTraceback(exc.ptr(), tb);
  }
  PyObject* r = nullptr;
  // exc is a local owner, so the instance stays alive for the whole step.
  PySendResult status = step(as_coro(self), Py_None, exc.ptr(), &r);
  return return_as_stop_iteration(status, r);
}

PyObject* coro_close(PyObject* self, PyObject*) {
  CoroObject* c = as_coro(self);
  // An unstarted body has nothing to unwind, so its frame is destroyed without running, and the
  // finalizer will not warn about it later.
  if (c->state == CREATED) {
    destroy_frame(c);
    c->state = CLOSED;
    Py_RETURN_NONE;
  }
  if (c->state == CLOSED) Py_RETURN_NONE;
  PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!exit) return nullptr;
  PyObject* r = nullptr;
  // A RUNNING coroutine also gets this far, and step refuses it with ValueError.
  PySendResult status = step(c, Py_None, exit, &r);
  Py_DECREF(exit);
  // The body caught GeneratorExit and then awaited something that yielded, so it is still
  // suspended and was not closed.
  if (status == PYGEN_NEXT) {
    Py_DECREF(r);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (status == PYGEN_RETURN) {
    Py_DECREF(r);
    Py_RETURN_NONE;
  }
  // The exit coming back out of the body is the normal end of a close; other errors go to the
  // caller.
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

// The coroutine is its own iterator, as tp_iter also has it.
PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

void coro_finalize(PyObject* self) {
  CoroObject* c = as_coro(self);
  if (c->state == CLOSED) return;
  PyObject *t, *v, *tb;
  // Finalizers can run while another exception is pending; it is put aside here and restored at
  // the end, so that nothing done in between replaces it.
  PyErr_Fetch(&t, &v, &tb);
  if (c->state == CREATED) {
    destroy_frame(c);
    c->state = CLOSED;
    // The result is negative when warnings are turned into errors. A finalizer has no caller to
    // raise to, so the error is reported as unraisable.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", c->qualname) < 0)
      PyErr_WriteUnraisable(self);
  } else if (c->state == SUSPENDED) {
    // Closing throws GeneratorExit at the co_await, so the body's handlers and destructors run
    // before the object goes.
    PyObject* r = coro_close(self, nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(self);
  }
  PyErr_Restore(t, v, tb);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroObject* c = as_coro(self);
  // The frame is empty once the coroutine has finished or been cleared, and the promise is gone
  // with it.
  if (!c->frame) return 0;
  CoroPromise& p = c->frame.promise();
  Py_VISIT(p.inner.ptr());
  Py_VISIT(p.keepalive.ptr());
  Py_VISIT(p.result.ptr());
  Py_VISIT(p.resume_value.ptr());
  Py_VISIT(p.resume_error.ptr());
  // args is null for a body that does not take a Call; otherwise it points at the frame's own
  // copy, which lives as long as the frame.
  if (p.args) return p.visit_args(p.args, visit, arg);
  return 0;
}

int coro_clear(PyObject* self) {
  // the finalizer has already closed a suspended frame; what is left is dropped
  destroy_frame(as_coro(self));
  // Makes a later send fail as already awaited instead of reaching for the destroyed frame.
  as_coro(self)->state = CLOSED;
  return 0;
}

void coro_dealloc(PyObject* self) {
  CoroObject* c = as_coro(self);
  PyObject_GC_UnTrack(self);
  if (c->state != CLOSED) {  // a finished coroutine has nothing left to finalize
    // The finalizer runs host code and may bring the object back to life, in which case it has to
    // be tracked again like any live object; a negative result reports that, and nothing may be
    // freed.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
  }
  if (c->weakrefs) PyObject_ClearWeakRefs(self);
  // Must come before tp_free, because the frame lies in the object's own memory.
  destroy_frame(c);
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  Py_TYPE(self)->tp_free(self);
}

PyObject* coro_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coro(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coro(self)->qualname); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->state == RUNNING); }
PyObject* get_await(PyObject* self, void*) {
  CoroObject* c = as_coro(self);
  // inner is filled only while the body waits on something; inc_ref makes the new reference a
  // getter has to return.
  if (c->frame && c->state == SUSPENDED && c->frame.promise().inner) return c->frame.promise().inner.inc_ref().ptr();
  Py_RETURN_NONE;
}
// Serves cr_frame and cr_origin, which can be read but hold nothing here.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef coro_getset[] = {{"__name__", get_name, nullptr, nullptr, nullptr},
                             {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
                             {"cr_running", get_running, nullptr, nullptr, nullptr},
                             {"cr_await", get_await, nullptr, nullptr, nullptr},
                             {"cr_frame", get_none, nullptr, nullptr, nullptr},
                             {"cr_origin", get_none, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// coro_throw takes an argument array and a count, unlike PyCFunction, so its pointer is cast by
// way of a generic function type and METH_FASTCALL tells the host the real signature.
PyMethodDef coro_methods[] = {{"send", coro_send, METH_O, nullptr},
                              {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
                               METH_FASTCALL, nullptr},
                              {"close", coro_close, METH_NOARGS, nullptr},
                              {nullptr, nullptr, 0, nullptr}};

PyTypeObject* build_type() {
  static PyType_Slot slots[] = {{Py_am_await, reinterpret_cast<void*>(coro_await)},
                                {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
{Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
                                {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
                                {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
                                {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
                                {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                                {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
                                {Py_tp_getset, coro_getset},
                                {Py_tp_methods, coro_methods},
                                {0, nullptr}};
  // The fixed size ends where storage begins and the item size is 1, so ob_size counts frame
  // bytes: a 200-byte frame needs offsetof(CoroObject, storage) + 200 bytes, before rounding.
  static PyType_Spec type_spec = {"korvid.coroutine", static_cast<int>(offsetof(CoroObject, storage)), 1,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (!type) throw py::error_already_set();
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  // Set by hand on the finished type, after which PyType_Modified drops what the host has cached
  // about it.
  t->tp_weaklistoffset = offsetof(CoroObject, weakrefs);
  PyType_Modified(t);
  import("collections.abc").attr("Coroutine").attr("register")(py::handle(type));
  return t;
}

}  // namespace

PyTypeObject* coroutine_type() {
  // Built on first use. If build_type throws, the static stays uninitialised and the next call
  // tries again.
  static PyTypeObject* type = build_type();
  return type;
}

Coro::~Coro() {
  // Only a Coro that was never released still has a handle; destroying it frees the unclaimed host
  // object too, through operator delete.
  if (h_) h_.destroy();
}

// A frame holds host references, so it is only made and destroyed with the GIL held,
// and the host's allocator may serve it.
void* CoroPromise::operator new(std::size_t size) {
  static PyTypeObject* const type = coroutine_type();  // once: this runs for every coroutine made
  // The new object has one reference, is not yet tracked by the collector, and has unset fields
  // past its header, so they are all filled in below.
  CoroObject* c = PyObject_GC_NewVar(CoroObject, type, static_cast<Py_ssize_t>(size));
  if (!c) throw std::bad_alloc();
  c->frame = {};
  c->name = nullptr;
  c->qualname = nullptr;
  c->weakrefs = nullptr;
  c->state = UNCLAIMED;
  return c->storage;
}

// Once a host coroutine is made of the frame, the storage goes with that object;
// a frame never handed to the host takes its object with it.
void CoroPromise::operator delete(void* frame) noexcept {
  CoroObject* c = owner_of(frame);
  // Runs at the end of h.destroy(), after the frame's contents are gone. For a claimed object the
  // memory stays, and coro_dealloc frees it.
  if (c->state == UNCLAIMED) PyObject_GC_Del(c);
}

// Only parks the iterator. Control then returns from resume() to step, which starts it through
// feed_inner.
void CoroAwaiter::await_suspend(std::coroutine_handle<>) noexcept { promise_->inner = std::move(iterator_); }

// Runs when step resumes the frame, after feed_inner has left an outcome. Both fields are emptied
// on the way so that the next co_await does not see an old result.
py::object CoroAwaiter::await_resume() {
  if (promise_->resume_error) {
    py::object err = std::move(promise_->resume_error);
    promise_->resume_error = py::object();
    promise_->resume_value = py::object();
    restore_exception(err.ptr());
    throw py::error_already_set();
  }
  py::object v = std::move(promise_->resume_value);
  promise_->resume_value = py::object();
  return v ? v : py::none();
}

py::object await_iterator(py::handle awaitable) {
  PyObject* o = awaitable.ptr();
  // Matches the host's native coroutines only. A kv coroutine takes the am_await path below and
  // comes back as its own iterator.
  if (PyCoro_CheckExact(o)) return py::reinterpret_borrow<py::object>(o);
  if (PyGen_CheckExact(o)) {
    // a generator made awaitable with types.coroutine
    py::object flags = py::reinterpret_borrow<py::object>(o).attr("gi_code").attr("co_flags");
    // A plain generator lacks this flag and goes on to the am_await check, which rejects it with
    // TypeError.
    if (flags.cast<long>() & CO_ITERABLE_COROUTINE) return py::reinterpret_borrow<py::object>(o);
  }
  PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
  if (!am || !am->am_await) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
    throw py::error_already_set();
  }
  py::object it = steal(am->am_await(o));
  if (PyCoro_CheckExact(it.ptr())) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    throw py::error_already_set();
  }
  if (!PyIter_Check(it.ptr())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.ptr())->tp_name);
    throw py::error_already_set();
  }
  return it;
}

// Evaluated inside the body, so a TypeError for something not awaitable is raised at the co_await
// itself and can be caught there.
CoroAwaiter CoroPromise::await_transform(py::handle awaitable) { return CoroAwaiter(this, await_iterator(awaitable)); }

// A nested Coro gets a host object of its own, so it is driven through the same send, throw and
// close as another awaitable.
CoroAwaiter CoroPromise::await_transform(Coro&& coro) {
  return CoroAwaiter(this, make_coroutine(std::move(coro), "coroutine"));
}

namespace detail {
py::object wrap_coroutine(Coro&& coro, PyObject* name, PyObject* qualname) {
  // the object was made with the frame; it takes over the frame and that first reference
  auto* c = owner_of(coro.frame_address());
  // The object has a single first reference to give away, so a second claim would leave it with
  // two owners.
  if (c->state != UNCLAIMED) throw std::logic_error("coroutine frame already claimed");
  // After the release coro's destructor has nothing left to destroy.
  c->frame = coro.release();
  c->name = Py_NewRef(name);
  c->qualname = Py_NewRef(qualname);
  c->weakrefs = nullptr;
  c->state = CREATED;
  // Comes last: once tracked, the object can be traversed by a collection at any time, so its
  // fields must be valid by now.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}
}  // namespace detail

py::object make_coroutine(Coro&& coro, std::string_view qualname) {
  py::str q{std::string(qualname)};
  // The name is what follows the last dot: "Client.fetch" gives the name "fetch" and keeps
  // "Client.fetch" as qualname, while "fetch" serves as both.
  size_t dot = qualname.rfind('.');
  py::str n{std::string(dot == std::string_view::npos ? qualname : qualname.substr(dot + 1))};
  return detail::wrap_coroutine(std::move(coro), n.ptr(), q.ptr());
}

py::object run_sync(py::handle awaitable, std::string_view message_when_running) {
  py::object asyncio = import("asyncio");
  if (!asyncio.attr("_get_running_loop")().is_none()) {
    // the awaitable will never run: close it so the host does not warn about it
    if (py::hasattr(awaitable, "close")) awaitable.attr("close")();
    runtime_error(message_when_running);
  }
  py::object loop;
  try {
    loop = asyncio.attr("get_event_loop")();
  } catch (py::error_already_set& e) {
    // RuntimeError means the thread has no current loop; loop stays empty and one is created
    // below.
    if (!e.matches(PyExc_RuntimeError)) throw;
  }
  if (!loop || loop.attr("is_closed")().cast<bool>()) {
    loop = asyncio.attr("new_event_loop")();
    asyncio.attr("set_event_loop")(loop);
  }
  // The first check sees just this thread's running loop, while the current loop may be running in
  // another thread.
  if (loop.attr("is_running")().cast<bool>()) {
    if (py::hasattr(awaitable, "close")) awaitable.attr("close")();
    runtime_error(message_when_running);
  }
  return loop.attr("run_until_complete")(awaitable);
}

py::list make_coroutines(py::handle items, const std::function<py::object(py::handle, Py_ssize_t)>& make) {
  py::list coros;
  try {
    Py_ssize_t i = 0;
    for (py::handle item : items) coros.append(make(item, i++));
  } catch (...) {
    // close() on a kv coroutine that has not started destroys its frame without running the body.
    for (py::handle coro : each(coros)) coro.attr("close")();
    throw;
  }
  return coros;
}

Coro async_with(py::object manager, std::function<Coro(py::object)> body) {
  // If entering raises, the error leaves from here and __aexit__ is not called, as in the host's
  // statement.
  py::object value = co_await manager.attr("__aenter__")();
  py::object result = py::none();
  std::exception_ptr failure;
  py::object exc_type = py::none(), exc = py::none(), trace = py::none();
  try {
    result = co_await body(value);
  } catch (py::error_already_set& e) {
    // C++ does not allow co_await inside a handler, so the error is kept and __aexit__ is awaited
    // after the catch block.
    failure = std::current_exception();
    exc_type = e.type();
    exc = e.value();
    if (e.trace()) trace = e.trace();  // an error raised from C++ has none yet
  }
  // After a body without error, the exit gets None three times.
  py::object suppress = co_await manager.attr("__aexit__")(exc_type, exc, trace);
  // When the exit suppresses the error, result still has its initial None and that is returned.
  if (failure && !is_true(suppress)) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace kv
