/*
 * Exposes the call helpers, the typed numeric views and the text helpers to Python, so that tests
 * can check what reaches the callee and what comes back. Method names and keyword names are built
 * once at namespace scope and shared by the calls. The numeric probes first ask for a view and
 * answer None or False when the value does not offer one. The URL probes go through UTF-8 strings
 * and back to Python text.
 */
#include "kv/kv.h"

namespace {
kv::Name s_append{"append"};
kv::Name s_move_to_end{"move_to_end"};
kv::Name s_pop{"pop"};
kv::Keywords kw_last{"last"};
// Names the trailing arguments of a call in this order, so the values must be passed in the same
// order.
kv::Keywords kw_sep_end{"sep", "end"};
}  // namespace

void register_call(kv::Module& mod) {
  // Calls f(a, b, 3), where the plain C++ int has to be turned into a Python object on the way.
  mod.def("call_positional(f, a, b)", [](kv::Call& c) -> py::object { return kv::call(c["f"], c["a"], c["b"], 3); });
  mod.def("call_keywords(f, a)", [](kv::Call& c) -> py::object {
    // Equals f(a, sep="-", end="!"): the last two values take the two names and a stays
    // positional. One value is a C string and the other a Python object, so both kinds are tried.
    return kv::call(c["f"], kw_sep_end, c["a"], "-", py::str("!"));
  });
  mod.def("append_twice(target, item)", [](kv::Call& c) -> py::object {
    kv::call_method(c["target"], s_append, c["item"]);
    kv::call_method(c["target"], s_append, c["item"]);
    return py::none();
  });
  mod.def("move_first(d, key)", [](kv::Call& c) -> py::object {
    // Equals d.move_to_end(key, last=False), which moves the key to the front of an OrderedDict.
    return kv::call_method(c["d"], s_move_to_end, kw_last, c["key"], false);
  });
  mod.def("pop_unless_missing(d, key)", [](kv::Call& c) -> py::object {
    // A null object stands for the KeyError. A stored None is a real object, so it is returned as
    // None and not as "missing".
    py::object v = kv::call_method_unless(c["d"], s_pop, PyExc_KeyError, c["key"]);
    return v ? v : py::str("missing");
  });
  mod.def("call_unpacked(f, mapping)", [](kv::Call& c) -> py::object { return kv::call_unpacked(c["f"], c["mapping"]); });
  mod.def("name_is_interned()", [](kv::Call&) -> py::object {
    // Compares pointers and not text, because interning promises one shared object per string.
    return py::bool_(s_append.ptr() == kv::interned("append").ptr());
  });
  mod.def("host_time()", [](kv::Call&) -> py::object { return py::float_(kv::host_time()); });
  mod.def("debugging(name: str)", [](kv::Call& c) -> py::object { return py::bool_(kv::Logger(c.str("name")).debugging()); });
  mod.def("read_floats(value)", [](kv::Call& c) -> py::object {
    auto v = kv::Float64View::of(c["value"]);
    if (!v) return py::none();
    // run may point into scratch, so the vector has to live as long as run is read.
    std::vector<double> scratch;
    const double* run = v->run(scratch);  // in place, or copied item by item
    py::list out;
    for (Py_ssize_t i = 0; i < v->size(); ++i) out.append(py::float_(run[i]));
    // The flag tells the test which way the values came: true when the view is contiguous and
    // could be read in place.
    return py::make_tuple(out, v->contiguous() != nullptr);
  });
  mod.def("double_in_place(value)", [](kv::Call& c) -> py::object {
    auto v = kv::Float64View::writable(c["value"]);
    // Two failures end in the same null pointer: no writable view at all, or one whose items are
    // not contiguous. Either way False is returned before anything is changed.
    double* data = v ? v->mutable_contiguous() : nullptr;
    if (!data) return py::bool_(false);
    for (Py_ssize_t i = 0; i < v->size(); ++i) data[i] *= 2;
    return py::bool_(true);
  });
  mod.def("read_ints(value)", [](kv::Call& c) -> py::object {
    auto v = kv::Int64View::of(c["value"]);
    if (!v) return py::none();
    py::list out;
    // Indexing goes through the view item by item, so no contiguous run is required here.
    for (Py_ssize_t i = 0; i < v->size(); ++i) out.append(py::int_((*v)[i]));
    return out;
  });
  mod.def("through_native(text: str)", [](kv::Call& c) -> py::object {
    // Sends the text along two routes, as a C++ string and as a Python object put into a format,
    // so a test can compare how non-ASCII characters survive each.
    return py::make_tuple(kv::text(c.str("text")), kv::text(kv::sformat("<{}>", c["text"])));
  });
  mod.def("redact(text: str, secret)", [](kv::Call& c) -> py::object { return py::str(kv::redact(c.str("text"), c["secret"])); });
  mod.def("mask_url_secrets(url: str)",
          [](kv::Call& c) -> py::object { return kv::text(kv::mask_url_secrets(kv::utf8(c["url"]))); });
  mod.def("url_secrets(url: str)", [](kv::Call& c) -> py::object {
    py::list out;
    // Keeps the order in which url_secrets lists them; a URL without any gives an empty list.
    for (const std::string& secret : kv::url_secrets(kv::utf8(c["url"]))) kv::append(out, kv::text(secret));
    return out;
  });
  mod.def("redact_url_secrets(text: str, url: str)", [](kv::Call& c) -> py::object {
    // The secrets are taken from the URL and then masked wherever they occur in the separate text.
    return kv::text(kv::redact(kv::utf8(c["text"]), kv::url_secrets(kv::utf8(c["url"]))));
  });
  mod.def("import_named(module: str, name: str, message: str)", [](kv::Call& c) -> py::object {
    return kv::import_from(c.str("module"), c.str("name"), c.str("message"));
  });
}
