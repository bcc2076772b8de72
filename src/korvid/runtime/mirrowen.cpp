// korvid.runtime.mirrowen: the executor's backend clients. A plain base, a
// simulator client that runs the feature extractor's circuit records exactly on
// the native engine, and an IonQ client over the IonQ hardware backend.
//
// Bit order: a record's "data" amplitudes are indexed with qubit 0 as the most
// significant bit (as counts are read, qubit 0 the leftmost character); the
// engine's amplitude index has qubit q at bit q, so loading reverses the bits.
// Expectation lists hold qubit i at position i.
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "engine/expectation.h"
#include "engine/parallel.h"
#include "engine/refusals.h"
#include "engine/runner.h"
#include "kv/kv.h"

#include "korvid/common/simulators.h"
#include "korvid/runtime/common/encoding.h"

// Load-time imports: korvid.runtime._client_base (BackendClient, offered here). IonQClient imports korvid.backends.pelldrake
// (IonQHardwareBackend) and korvid.runtime.yarrowen (IonQBackendClientAdapter) when
// it is constructed.

namespace {

namespace backends = korvid::backends;

using Policy = engine::ParallelFor<>;
constexpr unsigned kAmplitudeBytes = 16;  // complex128
constexpr const char* kDefaultBases[] = {"Z", "X", "Y"};

kv::Kept os_environ;

// ---------------------------------------------------------------- SimulatorClient

constexpr const char* kNotAnInteger = "{} must be an integer, got {}";
constexpr const char* kNoQubits = "Circuit must have at least 1 qubit";
constexpr const char* kQubitRange = "{} gate {} {!r} is outside [0, {})";
constexpr const char* kSameQubit = "CNOT control and target are both qubit {}";
constexpr const char* kUnknownGate = "SimulatorClient cannot run a gate of type {!r}";
constexpr const char* kEncodingFirst = "The encoding gate must come first";
constexpr const char* kUnknownBasis = "Unknown measurement basis {!r}; expected 'X', 'Y' or 'Z'";
constexpr const char* kJobNotFound = "Job {} not found";

// A whole number in [0, n), read from gate[key].
unsigned qubit_of(py::handle gate, const char* key, unsigned n, py::handle type) {
  py::object q = kv::get_or(gate, key);
  bool whole = q && py::isinstance<py::int_>(q) && !py::isinstance<py::bool_>(q);
  if (!whole || kv::compare(q, py::int_(0), Py_LT) || kv::compare(q, py::int_(n), Py_GE))
    kv::value_error(kv::sformat(kQubitRange, type, key, q ? q : py::object(py::none()), n));
  return q.cast<unsigned>();
}

constexpr const char* kNoAngle =
    "{} gate {!r} names no angle: its 'param' must be the name of an entry of the record's parameters";

// The angle of the record's parameters that rotation `position` names. A rotation naming none is
// refused: running it at a made-up angle would give a plausible but wrong result; so is a NaN or an
// infinity, which would answer expectations of NaN.
double angle_of(py::handle gate, py::handle parameters, py::handle type, size_t position) {
  py::object name = kv::get_or(gate, "param");
  py::object value;
  if (name && py::isinstance<py::str>(name) && parameters && !parameters.is_none())
    value = kv::get_or(parameters, name);
  if (!value) kv::value_error(kv::sformat(kNoAngle, type, gate));
  const double angle = kv::as_f64(kv::to_float(value, kv::str(name)));
  if (!std::isfinite(angle))
    kv::value_error(kv::sformat(engine::kNonFiniteAngle, position, type, kv::repr(name), py::float_(angle)));
  return angle;
}

// The amplitudes an encoding entry prepares on its qubits, on an otherwise |0> state.
std::vector<std::complex<double>> encoded_state(py::handle gate, py::handle data, unsigned n) {
  korvid::runtime::Encoding e = korvid::runtime::read_encoding(gate, data, n);
  const unsigned k = static_cast<unsigned>(e.qubits.size());
  std::vector<std::complex<double>> state(engine::index_t{1} << n);
  for (engine::index_t b = 0; b < e.amplitudes.size(); ++b) {
    engine::index_t index = 0;
    for (unsigned j = 0; j < k; ++j)  // qubits[0] is the most significant bit of b
      if ((b >> (k - 1 - j)) & 1) index |= engine::index_t{1} << e.qubits[j];
    state[index] = e.amplitudes[b];
  }
  return state;
}

struct Program {
  unsigned n = 0;
  engine::Circuit circuit{1};
  std::vector<std::complex<double>> initial;  // empty: |0...0>
  std::vector<char> bases;                    // 'X', 'Y' or 'Z' per requested basis
  py::list basis_names;
};

unsigned width_of(py::handle record) {
  py::object width = record.attr("n_qubits");
  if (!py::isinstance<py::int_>(width) || py::isinstance<py::bool_>(width))
    kv::type_error(kv::sformat(kNotAnInteger, "n_qubits", kv::type_name(width)));
  if (kv::compare(width, py::int_(1), Py_LT)) kv::value_error(kNoQubits);
  backends::refuse_unallocatable_state(width, kAmplitudeBytes);
  return width.cast<unsigned>();
}

// Reads a record into what the engine runs, on the GIL.
Program read_record(py::handle record) {
  Program p;
  p.n = width_of(record);
  p.circuit = engine::Circuit(p.n);
  py::object parameters = kv::maybe_attr(record, "parameters");
  py::object data = parameters && !parameters.is_none() ? kv::get_or(parameters, "data") : py::object();
  size_t position = 0;
  for (py::handle gate : record.attr("gates")) {
    py::object type = kv::get_or(gate, "type");
    std::string kind = type && py::isinstance<py::str>(type) ? kv::utf8(type) : std::string();
    if (kind == "encoding") {
      if (data) {  // a template without "data" runs from |0...0>
        if (position != 0) kv::value_error(kEncodingFirst);
        p.initial = encoded_state(gate, data, p.n);
      }
    } else if (kind == "RY" || kind == "RZ") {
      unsigned q = qubit_of(gate, "qubit", p.n, type);
      double theta = angle_of(gate, parameters, type, position);
      kind == "RY" ? p.circuit.RY(q, theta) : p.circuit.RZ(q, theta);
    } else if (kind == "CNOT") {
      unsigned control = qubit_of(gate, "control", p.n, type), target = qubit_of(gate, "target", p.n, type);
      if (control == target) kv::value_error(kv::sformat(kSameQubit, control));
      p.circuit.CNOT(control, target);
    } else {
      kv::value_error(kv::sformat(kUnknownGate, type ? type : py::object(py::none())));
    }
    ++position;
  }
  py::object bases = kv::maybe_attr(record, "measurement_bases");
  if (!bases) {
    bases = py::list();
    for (const char* b : kDefaultBases) kv::append(bases, kv::text(b));
  }
  for (py::handle basis : bases) {
    std::string letter = py::isinstance<py::str>(basis) ? kv::utf8(basis) : std::string();
    if (letter != "X" && letter != "Y" && letter != "Z") kv::value_error(kv::sformat(kUnknownBasis, basis));
    p.bases.push_back(letter[0]);
    p.basis_names.append(basis);
  }
  return p;
}

// Expectation of each basis on each qubit, basis-major, computed off the GIL.
std::vector<double> expectations(const Program& p) {
  py::gil_scoped_release nogil;
  Policy pf;
  engine::StateVector<double> state = engine::StateVector<double>::Create(p.n);
  if (p.initial.empty()) {
    engine::FinalState(p.circuit, state);
  } else {
    std::copy(p.initial.begin(), p.initial.end(), state.data());
    engine::RunCircuit(p.circuit, state);
  }
  std::vector<double> values;
  values.reserve(p.bases.size() * p.n);
  for (char basis : p.bases)
    for (unsigned q = 0; q < p.n; ++q)
      values.push_back(engine::ExpectationValue(pf, state, engine::PauliTerm::FromPairs({{q, basis}})));
  return values;
}

// One executor result dictionary: exact expectations, no sampled counts.
py::dict simulate(py::handle record) {
  Program p = read_record(record);
  std::vector<double> values = expectations(p);
  py::dict by_basis;
  size_t at = 0;
  for (py::handle name : kv::each(p.basis_names)) {
    py::list per_qubit;
    for (unsigned q = 0; q < p.n; ++q) per_qubit.append(py::float_(values[at++]));
    by_basis[name] = per_qubit;
  }
  py::dict metadata;
  metadata["backend"] = "simulator";
  metadata["n_qubits"] = p.n;
  py::dict result;
  result["expectations"] = by_basis;
  result["counts"] = py::dict();
  result["metadata"] = metadata;
  return result;
}

void simulator_init(kv::Call& c) {
  py::handle self = c.self();
  self.attr("name") = "simulator";
  self.attr("options") = c.kwargs();
  self.attr("_jobs") = py::dict();
  self.attr("_job_count") = py::int_(0);
}

// Runs the whole batch at once: the job is complete when its id is handed out.
kv::Coro simulator_submit_batch(kv::Call c) {
  py::handle self = c.self();
  py::list results;
  for (py::handle record : c["circuits"]) results.append(simulate(record));
  py::object number = py::object(self.attr("_job_count")) + py::int_(1);
  self.attr("_job_count") = number;
  py::str job_id = kv::text("sim_" + kv::str(number));
  self.attr("_jobs")[job_id] = results;
  co_return job_id;
}

kv::Coro simulator_get_status(kv::Call c) {
  bool held = kv::contains(c.self().attr("_jobs"), c["job_id"]);
  co_return py::str(held ? "completed" : "not_found");
}

// Results are handed out once: the job leaves the table with them.
kv::Coro simulator_get_results(kv::Call c) {
  py::object jobs = c.self().attr("_jobs");
  if (!kv::contains(jobs, c["job_id"])) kv::value_error(kv::sformat(kJobNotFound, c["job_id"]));
  co_return jobs.attr("pop")(c["job_id"]);
}

kv::Coro simulator_cancel_job(kv::Call c) {
  c.self().attr("_jobs").attr("pop")(c["job_id"], py::none());
  co_return py::none();
}

void define_SimulatorClient(kv::Module& mod, py::handle base) {
  mod.class_("SimulatorClient")
      .base(base)
      .doc("Runs circuit records (RY, RZ, CNOT, and an 'encoding' entry preparing parameters['data'] as "
           "amplitudes, qubit 0 the most significant bit) exactly on the native engine.\n\n"
           "Each result is {'expectations': {basis: [one value per qubit]}, 'counts': {}, 'metadata': {...}} "
           "for the record's measurement_bases (default Z, X, Y). A rotation naming no angle, or a NaN or infinite "
           "one, is a ValueError before anything runs. Keyword arguments are kept in `options`.")
      .def("__init__(self, **kwargs)", simulator_init)
      .def_async("submit_batch(self, circuits: list)", simulator_submit_batch)
      .def_async("get_status(self, job_id)", simulator_get_status)
      .def_async("get_results(self, job_id)", simulator_get_results)
      .def_async("cancel_job(self, job_id)", simulator_cancel_job)
      .build();
}

// ---------------------------------------------------------------- IonQClient

constexpr const char* kKeyRequired = "IonQ API key required (pass api_key or set IONQ_API_KEY env var)";

void ionq_init(kv::Call& c) {
  py::handle self = c.self();
  py::dict kwargs(c.kwargs());
  py::object key = kv::get_or(kwargs, "api_key");
  if (!key || !kv::is_true(key)) key = os_environ.attr("get")("IONQ_API_KEY");
  if (key.is_none() || !kv::is_true(key)) kv::value_error(kKeyRequired);
  kwargs["api_key"] = key;
  py::object backend = kv::import("korvid.backends.pelldrake").attr("IonQHardwareBackend")(**kwargs);
  py::object adapter = kv::import("korvid.runtime.yarrowen").attr("IonQBackendClientAdapter");
  self.attr("name") = "ionq";
  self.attr("backend") = backend;
  self.attr("adapter") = adapter(backend);
}

kv::CoroBody forward(const char* operation) {
  return [operation](kv::Call c) -> kv::Coro {
    py::object answer = co_await c.self().attr("adapter").attr(operation)(c[1]);
    co_return answer;
  };
}

void define_IonQClient(kv::Module& mod, py::handle base) {
  mod.class_("IonQClient")
      .base(base)
      .doc("Runs circuits on IonQ through an IonQHardwareBackend(**kwargs) and its async adapter. The API key "
           "comes from api_key or, when that is not given, from the IONQ_API_KEY environment variable.")
      .def("__init__(self, **kwargs)", ionq_init)
      .def_async("submit_batch(self, circuits)", forward("submit_batch"))
      .def_async("get_status(self, job_id)", forward("get_status"))
      .def_async("get_results(self, job_id)", forward("get_results"))
      .def_async("cancel_job(self, job_id)", forward("cancel_job"))
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Backend clients of the async executor: the BackendClient base, SimulatorClient on the native engine "
          "and IonQClient over the IonQ hardware backend.");
  kv::numpy();
  os_environ = kv::import("os").attr("environ");
  py::object base = kv::import("korvid.runtime._client_base").attr("BackendClient");
  mod.attr("BackendClient", base);
  define_SimulatorClient(mod, base);
  define_IonQClient(mod, base);
}
