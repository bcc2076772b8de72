// korvid.ml.callbacks: the list of training callbacks the trainer calls at the start and end of a
// run and of each epoch; a callback answers the hooks it defines and is skipped for the others.
#include "kv/kv.h"

// Load-time imports: none of the package's modules.

namespace {

constexpr const char* kHooks[] = {"on_train_begin", "on_epoch_begin", "on_epoch_end", "on_train_end"};

void list_init(kv::Call& c) {
  py::object given = c["callbacks"];
  // a copy, where py::list would keep a list as it is
  c.self().attr("callbacks") = given.is_none() ? py::list() : kv::list_of(given);
}

// Calls `hook` on every callback that has it, with the arguments given (logs only when passed).
void call_hook(py::handle self, const char* hook, py::handle first, py::handle logs) {
  // a copy (py::list would keep the list itself), so a hook that adds a callback does not change this round
  py::object current = kv::list_of(self.attr("callbacks"));
  for (py::handle callback : current) {
    py::object method = kv::maybe_attr(callback, hook);
    if (!method) continue;
    if (!first) method(logs);
    else if (logs.is_none()) method(first);
    else method(first, logs);
  }
}

template <int Hook>
void run_hook(kv::Call& c) {
  if constexpr (Hook == 1 || Hook == 2) call_hook(c.self(), kHooks[Hook], c["epoch"], c["logs"]);
  else call_hook(c.self(), kHooks[Hook], py::handle(), c["logs"]);
}

void define_CallbackList(kv::Module& mod) {
  mod.class_("CallbackList")
      .doc("Training callbacks called in order; an empty list is false, so the trainer skips its hooks.")
      .def("__init__(self, callbacks=None)", list_init)
      .def("append(self, callback)", [](kv::Call& c) { kv::append(c.self().attr("callbacks"), c["callback"]); },
           "Add a callback at the end.")
      .def("__len__(self)", [](kv::Call& c) -> py::object { return py::int_(py::len(c.self().attr("callbacks"))); })
      .def("__bool__(self)",
           [](kv::Call& c) -> py::object { return py::bool_(py::len(c.self().attr("callbacks")) > 0); })
      .def("__iter__(self)", [](kv::Call& c) -> py::object { return py::iter(c.self().attr("callbacks")); })
      .def("on_train_begin(self, logs: Optional[dict] = None)", run_hook<0>, "At the start of a run.")
      .def("on_epoch_begin(self, epoch: int, logs: Optional[dict] = None)", run_hook<1>,
           "At the start of an epoch.")
      .def("on_epoch_end(self, epoch: int, logs: Optional[dict] = None)", run_hook<2>, "At the end of an epoch.")
      .def("on_train_end(self, logs: Optional[dict] = None)", run_hook<3>, "At the end of a run.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Training callbacks: CallbackList calls the hooks each callback defines.");
  define_CallbackList(mod);
}
