// korvid.core.state_manager: the per-vector states of the quantum database. A
// state holds one vector per context name; measuring it in a context gives that
// vector back. States live until they are replaced or the manager stops; their
// coherence time is kept with them and does not make them decay.
#include "kv/kv.h"

// Load-time imports: no other Korvid module.

namespace {

// Both holders stay empty until the module body runs the define functions, so nothing here may
// read them during static initialisation.
kv::Kept state_status;   // StateStatus
kv::Kept quantum_state;  // QuantumState

kv::Name s_states{"states"}, s_contexts{"contexts"}, s_status{"status"};

constexpr double kDefaultCoherenceTime = 1000.0;  // when the configuration names none

// ---------------------------------------------------------------- StateStatus

void define_StateStatus(kv::Module& mod) {
  state_status = mod.text_enum("StateStatus")
                     .doc("Lifecycle of a quantum state")
                     .member("ACTIVE", "active")
                     .member("RELEASED", "released")
                     .build();
}

// ---------------------------------------------------------------- QuantumState

void define_QuantumState(kv::Module& mod) {
  // create_superposition passes the first four fields by position, so their order is part of the
  // contract. The status is left out there and falls back to ACTIVE.
  quantum_state = mod.record("QuantumState")
                      .doc("A superposition over contexts: one read-only vector per context name")
                      .field("state_id", "str")
                      .field("contexts", "Dict[str, np.ndarray]")
                      .field("coherence_time", "float")
                      .field("created_at", "float")
                      .field("status", "StateStatus", state_status.attr("ACTIVE"))
                      .build();
}

// ---------------------------------------------------------------- StateManager

constexpr const char* kCountMismatch = "Got {} vectors for {} contexts";
constexpr const char* kNotOneDimensional = "The vector for context {!r} must be one-dimensional, got shape {}";

// A py::dict built from a dict refers to the same object, so storing or clearing through the
// result changes the manager's own table.
py::dict states_of(py::handle self) { return py::getattr(self, s_states); }

void manager_init(kv::Call& c) {
  py::object self = c.self();
  py::object config = c["config"];
  // The test below asks whether the attribute exists, not whether its value is truthy: a
  // configured 0 is kept, and 1000.0 applies only when the attribute is missing.
  py::object coherence = kv::maybe_attr(config, "default_coherence_time");
  self.attr("config") = config;
  self.attr("default_coherence_time") =
      coherence ? kv::to_float(coherence, "default_coherence_time") : py::float_(kDefaultCoherenceTime);
  py::setattr(self, s_states, py::dict());
  self.attr("_running") = py::bool_(false);
}

// The Call is taken by value so that the coroutine frame owns it; a reference could dangle once
// the body resumes after the caller has returned.
kv::Coro start(kv::Call c) {
  c.self().attr("_running") = py::bool_(true);
  co_return py::none();
}

// Every state is released: a caller still holding one sees it so.
kv::Coro stop(kv::Call c) {
  py::object self = c.self();
  py::dict states = states_of(self);
  py::object released = state_status.attr("RELEASED");
  // The values are copied into a list first, so a change to the dict while the statuses are
  // written cannot disturb the loop. A state replaced earlier under the same id is no longer in
  // the dict and keeps the status it had.
  for (py::handle state : kv::each(py::list(states.attr("values")()))) py::setattr(state, s_status, released);
  states.clear();
  self.attr("_running") = py::bool_(false);
  co_return py::none();
}

// A read-only float64 copy, so neither the caller's later changes nor a reader's reach the state.
py::object frozen_copy(py::handle vector, py::handle context) {
  // numpy's array() copies even when the input is float64 already. Clearing the writeable flag
  // below therefore freezes this copy and leaves the caller's array writable.
  py::object copy = kv::numpy().attr("array")(vector, py::arg("dtype") = "float64");
  if (kv::as_i64(copy.attr("ndim")) != 1) kv::value_error(kv::sformat(kNotOneDimensional, context, copy.attr("shape")));
  copy.attr("flags").attr("writeable") = py::bool_(false);
  return copy;
}

// The new state is stored as the last step, after the checks and copies have succeeded. A bad
// vector or context name thus leaves an earlier state of the same id in place.
kv::Coro create_superposition(kv::Call c) {
  py::object self = c.self();
  py::list vectors = c["vectors"], contexts = c["contexts"];
  if (py::len(vectors) != py::len(contexts)) kv::value_error(kv::sformat(kCountMismatch, py::len(vectors), py::len(contexts)));
  py::dict by_context;
  py::object last_vector, last_copy;  // the database passes one array for every context: copy it once
  // Both lengths are read again on each pass, because converting a vector can run Python code that
  // alters the lists.
  for (size_t i = 0; i < py::len(contexts) && i < py::len(vectors); ++i) {
    py::object context = kv::exact_str(contexts[i], "contexts");
    py::object vector = vectors[i];
    // Identity is compared with the previous vector alone: arrays a, a, b, a make three copies,
    // and the first two contexts share one. Holding a reference in last_vector keeps its address
    // from being reused by another object.
    if (!last_vector || !vector.is(last_vector)) {
      last_copy = frozen_copy(vector, context);
      last_vector = vector;
    }
    // A context name given twice keeps the later vector.
    by_context[context] = last_copy;
  }
  py::object coherence = c.is_none("coherence_time") ? self.attr("default_coherence_time") : c["coherence_time"];
  py::object state = quantum_state(c["state_id"], by_context, coherence, py::float_(kv::host_time()));
  states_of(self)[c["state_id"]] = state;
  co_return state;
}

kv::Coro measure_with_context(kv::Call c) {
  // An unknown id and an unknown context both end in None rather than an error. Measuring changes
  // nothing in the state, and the array handed out is the stored one, not a copy.
  py::object state = kv::get_or(states_of(c.self()), c["state_id"]);
  if (!state) co_return py::none();
  py::object vector = kv::get_or(py::getattr(state, s_contexts), c["context"]);
  co_return vector ? vector : py::none();
}

void define_StateManager(kv::Module& mod) {
  mod.class_("StateManager")
      .doc("Keeps the quantum states of the database's vectors by id, one vector per context.")
      .def("__init__(self, config)", manager_init)
      .def_async("start(self)", start, "Start managing states.")
      .def_async("stop(self)", stop, "Release every state.")
      .def_async("create_superposition(self, state_id: str, vectors: list, contexts: list, "
                 "coherence_time: float | None = None)",
                 create_superposition,
                 "Store the state of `state_id` (replacing an earlier one): vectors[i] under contexts[i]. Without "
                 "a coherence time the configuration's default applies. Returns the QuantumState.")
      .def_async("measure_with_context(self, state_id: str, context: str)", measure_with_context,
                 "The vector stored for the state in that context (read-only), or None.")
      .def("get_active_count(self)",
           [](kv::Call& c) -> py::object { return py::int_(py::len(states_of(c.self()))); },
           "The number of states held.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The quantum database's state manager: per-vector states holding one vector per context.");
  kv::numpy();
  // The enum has to come first, since the record takes its default status from it.
  define_StateStatus(mod);
  define_QuantumState(mod);
  define_StateManager(mod);
}
