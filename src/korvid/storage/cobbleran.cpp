// korvid.storage.cobbleran: a bounded first-in-first-out buffer between a producer that never waits
// and a consumer thread. A push into a full buffer drops the new item and counts it; old items are
// never overwritten.
//
// The items live in the host's queue.Queue, whose lock is the only one taken. The counters are plain
// attributes; each update is a read and a write with no host code in between, so under the GIL it is
// indivisible and the counts stay exact with several pushing threads too.
#include "kv/kv.h"

// Load-time imports: no Korvid module (queue, builtins).

namespace {

kv::Kept queue_cls;    // queue.Queue
kv::Kept queue_full;   // queue.Full
kv::Kept queue_empty;  // queue.Empty
kv::Kept print_fn;     // builtins.print
kv::Kept one;          // the host's 1

kv::Name s_queue{"queue"};
kv::Name s_put_nowait{"put_nowait"};
kv::Name s_get{"get"};
kv::Name s_pushed_count{"pushed_count"};
kv::Name s_dropped_count{"dropped_count"};
kv::Name s_popped_count{"popped_count"};

constexpr const char* kDefaultName = "cobbleran";
constexpr int kWarnEvery = 100;  // one warning line per this many drops
constexpr const char* kDropWarning = "\u26a0\ufe0f  {}: Buffer full, dropped {} items";

py::object queue_of(py::handle self) { return py::getattr(self, s_queue); }

// self.<counter> += 1; gives the new count.
py::object bump(py::handle self, py::handle counter) {
  py::object next = py::getattr(self, counter) + one;
  py::setattr(self, counter, next);
  return next;
}

py::object queued_count(py::handle self) { return queue_of(self).attr("qsize")(); }

// ---------------------------------------------------------------- AsyncBuffer

void buffer_init(kv::Call& c) {
  py::object self = c.self();
  py::object maxsize = c["maxsize"];
  py::object name = c["name"];
  self.attr("maxsize") = maxsize;
  self.attr("name") = !name.is_none() && kv::is_true(name) ? name : py::str(kDefaultName);
  self.attr("queue") = queue_cls(maxsize);
  self.attr("pushed_count") = py::int_(0);
  self.attr("dropped_count") = py::int_(0);
  self.attr("popped_count") = py::int_(0);
  self.attr("created_at") = py::float_(kv::host_time());
}

py::object buffer_push(kv::Call& c) {
  py::handle self = c.self();
  // under pressure every push is refused: the full queue is an outcome, not an exception
  if (kv::call_method_unless(queue_of(self), s_put_nowait, queue_full, c.values[1])) {
    bump(self, s_pushed_count);
    return py::bool_(true);
  }
  py::object dropped = bump(self, s_dropped_count);
  if (!kv::is_true(kv::remainder(dropped, py::int_(kWarnEvery))))
    print_fn(kv::sformat(kDropWarning, self.attr("name"), dropped));
  return py::bool_(false);
}

py::object buffer_pop(kv::Call& c) {
  py::handle self = c.self();
  py::object item = kv::call_method_unless(queue_of(self), s_get, queue_empty, true, c.values[1]);
  if (!item) return py::none();  // the time-out passed
  bump(self, s_popped_count);
  return item;
}

py::object buffer_stats(kv::Call& c) {
  py::object self = c.self();
  double uptime = kv::host_time() - kv::as_f64(self.attr("created_at"));
  py::object pushed = self.attr("pushed_count"), dropped = self.attr("dropped_count");
  py::object attempts = pushed + dropped;
  py::object drop_rate = kv::compare(attempts, py::int_(0), Py_GT)
                             ? py::object(dropped / attempts)
                             : py::object(py::int_(0));
  py::object maxsize = self.attr("maxsize");
  py::dict stats;
  stats["name"] = self.attr("name");
  stats["size"] = queued_count(self);
  stats["maxsize"] = maxsize;
  stats["pushed"] = pushed;
  stats["popped"] = self.attr("popped_count");
  stats["dropped"] = dropped;
  stats["drop_rate"] = drop_rate;
  // a bound of 0 or less is no bound: nothing to be a share of
  stats["utilization"] = kv::compare(maxsize, py::int_(0), Py_GT)
                             ? py::object(queued_count(self) / maxsize)
                             : py::object(py::float_(0.0));
  stats["uptime_seconds"] = py::float_(uptime);
  return stats;
}

void buffer_clear(kv::Call& c) {
  py::object queue = queue_of(c.self());
  while (!kv::is_true(queue.attr("empty")())) {
    // another consumer may take the last item first
    if (!kv::call_method_unless(queue, s_get, queue_empty, false)) break;
  }
}

void define_AsyncBuffer(kv::Module& mod) {
  mod.class_("AsyncBuffer")
      .doc("Bounded first-in-first-out buffer that never makes its producer wait.\n\n"
           "push() puts an item in without waiting; when the buffer is full the new item is dropped, counted "
           "in dropped_count and, at every hundredth drop, reported by a printed line. pop() waits for an "
           "item up to its time-out. The items live in `queue`, a queue.Queue bounded by `maxsize` (0 or "
           "less: no bound).")
      .def("__init__(self, maxsize: int = 10000, name: Optional[str] = None)", buffer_init)
      .def("push(self, item: Any)", buffer_push,
           "Queue the item without waiting: True when queued, False when the buffer was full and it was dropped.")
      .def("pop(self, timeout: Optional[float] = None)", buffer_pop,
           "The oldest item, waiting at most `timeout` seconds (None: without limit); None when the time-out "
           "passed.")
      .def("__len__(self)", [](kv::Call& c) { return queued_count(c.self()); }, "Number of items queued now.")
      .def("is_empty(self)", [](kv::Call& c) { return queue_of(c.self()).attr("empty")(); },
           "Whether the buffer holds no item now.")
      .def("is_full(self)", [](kv::Call& c) { return queue_of(c.self()).attr("full")(); },
           "Whether the buffer is full now.")
      .def("stats(self)", buffer_stats,
           "name, size, maxsize, pushed, popped, dropped, drop_rate, utilization and uptime_seconds.")
      .def("clear(self)", buffer_clear, "Discard every queued item; the counters keep their values.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("A bounded buffer that drops new items when full, for a producer that must never wait.");
  py::object queue = kv::import("queue");
  queue_cls = queue.attr("Queue");
  queue_full = queue.attr("Full");
  queue_empty = queue.attr("Empty");
  print_fn = kv::import("builtins").attr("print");
  one = py::int_(1);
  define_AsyncBuffer(mod);
}
