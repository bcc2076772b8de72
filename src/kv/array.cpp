/*
 * Moves array data between Python and C++ through numpy's own Python functions and the buffer
 * protocol. Outwards, adopt wraps C++ memory in a small owner object that numpy arrays keep alive
 * and that frees the memory at the end. Inwards, ArrayView holds an exported buffer for its
 * lifetime, and Float64Run, MatrixView and the finiteness check build on it. Failures come in two
 * styles: the ArrayView constructor and Float64Run throw, while buffer_of and MatrixView::of
 * answer with nothing so that the caller can fall back to numpy. The Python calls need the GIL
 * held.
 */
#include "kv/array.h"

#include <bit>
#include <cmath>

#include "kv/errors.h"

namespace kv {

const Kept& numpy() {
  // set under the GIL, without a static-initialisation guard: a guard would hold a second thread
  // (and the GIL with it) while the import of the first gives the GIL up
  static Kept np;
  // If two threads both find it empty, both imports yield the same module, so the second
  // assignment changes nothing.
  if (!np) np = import("numpy");
  return np;
}

static py::tuple shape_tuple(const std::vector<Py_ssize_t>& shape) {
  py::tuple t(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) t[i] = py::int_(shape[i]);
  return t;
}

py::object asarray(py::handle value, std::string_view dtype) {
  if (dtype.empty()) return numpy().attr("asarray")(value);
  return numpy().attr("asarray")(value, py::arg("dtype") = std::string(dtype));
}

py::object ascontiguousarray(py::handle value, std::string_view dtype) {
  if (dtype.empty()) return numpy().attr("ascontiguousarray")(value);
  return numpy().attr("ascontiguousarray")(value, py::arg("dtype") = std::string(dtype));
}

py::object empty(std::initializer_list<Py_ssize_t> shape, std::string_view dtype) {
  // The explicit vector selects the other overload; passing the list on as it is would call this
  // one again.
  return empty(std::vector<Py_ssize_t>(shape), dtype);
}

py::object empty(const std::vector<Py_ssize_t>& shape, std::string_view dtype) {
  // numpy leaves the items unset, so the caller must write each one before reading it.
  return numpy().attr("empty")(shape_tuple(shape), py::arg("dtype") = std::string(dtype));
}

py::object zeros(const std::vector<Py_ssize_t>& shape, std::string_view dtype) {
  return numpy().attr("zeros")(shape_tuple(shape), py::arg("dtype") = std::string(dtype));
}

namespace {

// Owner of C++ memory that numpy views through the buffer protocol.
struct OwnerObject {
  // The Python header has to come first, because the casts between PyObject and OwnerObject rely
  // on both starting at the same address.
  PyObject_HEAD
  void* data;
  Py_ssize_t bytes;
  // Held by pointer because PyObject_New runs no C++ constructor and tp_free no destructor; null
  // when there is nothing to release.
  std::function<void()>* release;
};

// Exports the memory as writable bytes (the 0 is the read-only flag). The filled view takes a
// reference to self, which keeps the memory alive as long as any view of it.
int owner_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* o = reinterpret_cast<OwnerObject*>(self);
  return PyBuffer_FillInfo(view, self, o->data, o->bytes, 0, flags);
}

// Runs once the last reference is gone, those held by numpy arrays included.
void owner_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<OwnerObject*>(self);
  if (o->release) {
    (*o->release)();
    delete o->release;
  }
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject* owner_type() {
  // Built on the first call and kept. If the creation throws, the static stays uninitialised and
  // the next call tries again.
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {{Py_bf_getbuffer, reinterpret_cast<void*>(owner_getbuffer)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
                                  {0, nullptr}};
    static PyType_Spec type_spec = {"korvid.buffer_owner", sizeof(OwnerObject), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* t = PyType_FromSpec(&type_spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

}  // namespace

py::object adopt(void* data, size_t bytes, std::function<void()> release, std::string_view dtype,
                 const std::vector<Py_ssize_t>& shape) {
  auto* o = PyObject_New(OwnerObject, owner_type());
  if (!o) {
    // adopt takes over the memory even when it fails, so without an owner object it has to be
    // released here.
    if (release) release();
    throw py::error_already_set();
  }
  o->data = data;
  o->bytes = static_cast<Py_ssize_t>(bytes);
  o->release = release ? new std::function<void()>(std::move(release)) : nullptr;
  // From here on the owner holds the release: if frombuffer or reshape throws, dropping this
  // reference frees the memory.
  py::object owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
  // The buffer is read as one flat run and then shaped, so bytes must match the shape: 96 bytes of
  // complex128 are 6 items, which fit {2, 3}.
  py::object flat = numpy().attr("frombuffer")(owner, py::arg("dtype") = std::string(dtype));
  return flat.attr("reshape")(shape_tuple(shape));
}

namespace {

// Whether every item starts at a multiple of its type's alignment (that of its size, at most 8).
bool aligned(const Py_buffer& view) {
  // Finds the largest power of two up to 8 that divides the item size: 16 gives 8, 12 gives 4 and
  // 6 gives 2.
  Py_ssize_t size = view.itemsize, align = 1;
  while (align < 8 && size % (2 * align) == 0) align *= 2;
  if (reinterpret_cast<uintptr_t>(view.buf) % static_cast<uintptr_t>(align) != 0) return false;
  // An axis of extent 1 is never stepped along, so its stride does not matter.
  for (int axis = 0; axis < view.ndim && view.strides; ++axis)
    if (view.shape[axis] > 1 && view.strides[axis] % align != 0) return false;
  return true;
}

constexpr const char* kUnalignedOutput = "an array written in place must be aligned";

}  // namespace

ArrayView::ArrayView(py::handle array, bool writable, bool bytewise) {
  // Strided buffers are accepted, so a reader has to use stride() or ask contiguous() first.
  int flags = PyBUF_RECORDS_RO | PyBUF_FORMAT;
  if (writable) flags |= PyBUF_WRITABLE;
  if (PyObject_GetBuffer(array.ptr(), &view_, flags) < 0) throw py::error_already_set();
  if (bytewise || aligned(view_)) return;
  // typed loads from odd addresses are undefined
  PyBuffer_Release(&view_);
  // A copy is no help here: the writes would land in it and never reach the caller's array.
  if (writable) value_error(kUnalignedOutput);
  copy_ = numpy().attr("array")(array, py::arg("copy") = true);
  if (PyObject_GetBuffer(copy_.ptr(), &view_, flags) < 0) {
    view_ = Py_buffer{};
    throw py::error_already_set();
  }
}

std::unique_ptr<ArrayView> ArrayView::try_writable(py::handle array) {
  std::unique_ptr<ArrayView> view(new ArrayView());
  // PyBUF_RECORDS includes the request for write access. Alignment is not tested here, so users of
  // the view check it themselves.
  if (PyObject_GetBuffer(array.ptr(), &view->view_, PyBUF_RECORDS | PyBUF_FORMAT) == 0) return view;
  // numpy refuses a read-only array with ValueError, other exporters with BufferError
  if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError))
    throw py::error_already_set();
  // The refusal is an expected answer, so no Python error may stay pending behind the null.
  PyErr_Clear();
  return nullptr;  // the failed request left nothing to release
}

// Releasing a view that holds no buffer does nothing, which covers the object try_writable drops
// after a refusal.
ArrayView::~ArrayView() { PyBuffer_Release(&view_); }

// An item size of 0 is possible for some dtypes and would divide by zero.
Py_ssize_t ArrayView::size() const { return view_.itemsize ? view_.len / view_.itemsize : 0; }

constexpr const char* kWrongCount = "{} gave {} values where {} were asked for";

// The member order matters: array_ is set before view_ reads it and destroyed after view_ has let
// go of the buffer. Only the total is compared, so an array of shape (1, 3) satisfies a count of
// 3.
Float64Run::Float64Run(py::handle values, Py_ssize_t count, std::string_view what)
    : array_(ascontiguousarray(values, "float64")), view_(std::make_unique<ArrayView>(array_)) {
  if (view_->size() != count) value_error(sformat(kWrongCount, text(what), view_->size(), count));
}

bool ArrayView::contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }

std::optional<NonFinite> first_non_finite(py::handle values) {
  // A plain one-dimensional float64 array is scanned in place, without temporary arrays: [1, nan,
  // inf] stops at "[1]".
  if (std::optional<Float64View> v = Float64View::of(values)) {
    for (Py_ssize_t i = 0; i < v->size(); ++i)
      if (!std::isfinite((*v)[i])) return NonFinite{"[" + std::to_string(i) + "]", py::float_((*v)[i])};
    return std::nullopt;
  }
  py::object array;
  try {
    array = asarray(values);
  } catch (py::error_already_set& e) {
    // An ordinary error only means that numpy cannot read the values, which is not this function's
    // to report; others go on to the caller.
    if (!is_ordinary_error(e)) throw;
    return std::nullopt;
  }
  const std::string kind = utf8(py::str(array.attr("dtype").attr("kind")));
  if (kind != "f" && kind != "c") return std::nullopt;  // integers, truth values, text and objects hold no NaN
  // For complex entries isfinite needs both parts finite, so one bad part marks the entry.
  py::object bad = numpy().attr("logical_not")(numpy().attr("isfinite")(array));
  if (!is_true(bad.attr("any")())) return std::nullopt;
  // argwhere lists positions in C order, so its first row is the first bad entry: for [[1, 2],
  // [nan, inf]] it is [1, 0], written "[1, 0]".
  py::tuple index = py::tuple(numpy().attr("argwhere")(bad)[py::int_(0)].attr("tolist")());
  std::string at;
  for (size_t k = 0; k < index.size(); ++k) at += (k ? ", " : "[") + utf8(py::str(index[k]));
  // A single number has an empty index, so the text stays empty and the lookup below uses the
  // empty tuple.
  if (!at.empty()) at += "]";
  return NonFinite{at, array[index].attr("item")()};
}

constexpr const char* kNonFinite = "{}{} is {}: {} must be finite numbers";

void refuse_non_finite(py::handle values, std::string_view name, std::string_view what) {
  if (std::optional<NonFinite> bad = first_non_finite(values))
    value_error(sformat(kNonFinite, text(name), text(bad->at), bad->value, text(what)));
}

bool is_exact_ndarray(py::handle value) {
  // The reference is given up on purpose, so the type stays valid for the whole process and no
  // destructor touches Python at exit.
  static PyObject* ndarray = py::object(numpy().attr("ndarray")).release().ptr();
  return Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray);
}

std::unique_ptr<ArrayView> buffer_of(py::handle array, bool bytewise) {
  try {
    return std::make_unique<ArrayView>(array, false, bytewise);
  } catch (py::error_already_set& e) {
    // Only subclasses of Exception turn into null; a KeyboardInterrupt, for one, passes through.
    if (!e.matches(PyExc_Exception)) throw;
    return nullptr;
  }
}

std::string native_format(const ArrayView& view) {
  std::string format = view.format();
  if (!format.empty() && (format[0] == '=' || format[0] == '@' ||
                          (format[0] == '<' && std::endian::native == std::endian::little) ||
                          ((format[0] == '>' || format[0] == '!') && std::endian::native == std::endian::big)))
    format.erase(0, 1);
  return format;
}

bool native_items(const ArrayView& view, char kind) {
  // The size is checked first because the format "l" stands for 4 bytes on some platforms.
  if (view.itemsize() != 8) return false;
  std::string format = native_format(view);
  if (kind == 'f') return format == "d";
  return format == "l" || format == "q";
}

std::optional<MatrixView> MatrixView::of(py::handle value) {
  if (!is_exact_ndarray(value)) return std::nullopt;
  std::unique_ptr<ArrayView> view = buffer_of(value, ArrayView::kBytewise);  // unaligned: numpy's path
  if (!view || view->ndim() != 2) return std::nullopt;
  std::string format = native_format(*view);
  Item item;
  if (format == "d" && view->itemsize() == 8) item = Item::Float64;
  else if (format == "Zd" && view->itemsize() == 16) item = Item::Complex128;
  else if ((format == "l" || format == "q") && view->itemsize() == 8) item = Item::Int64;
  else return std::nullopt;
  // The view was taken bytewise, so alignment is tested here; that of double also serves
  // complex128, which is two doubles.
  if (reinterpret_cast<uintptr_t>(view->data()) % alignof(double) != 0) return std::nullopt;
  Py_ssize_t size = view->itemsize();
  // Steps are later counted in items, so a float64 field of a 12-byte record is declined, while a
  // reversed axis with stride -8 is accepted.
  for (int axis = 0; axis < 2; ++axis)
    if (view->shape(axis) > 1 && view->stride(axis) % size != 0) return std::nullopt;
  return MatrixView(std::move(view), item);
}

MatrixView::MatrixView(std::unique_ptr<ArrayView> view, Item item) : view_(std::move(view)), item_(item) {
  // Turns byte strides into item strides: a 3 by 4 float64 array in C order has 32 and 8 bytes,
  // which become 4 and 1. An axis that is skipped keeps stride 0.
  Py_ssize_t size = view_->itemsize();
  // the stride of an axis of extent 0 or 1 is never used, and numpy leaves it arbitrary
  if (view_->shape(0) > 1) row_stride_ = view_->stride(0) / size;
  if (view_->shape(1) > 1) col_stride_ = view_->stride(1) / size;
}

const char* MatrixView::dtype() const {
  switch (item_) {
    case Item::Float64: return "float64";
    case Item::Complex128: return "complex128";
    case Item::Int64: return "int64";
  }
  return "float64";
}

}  // namespace kv
