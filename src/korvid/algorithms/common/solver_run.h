// The run that the variational solvers (korvid.algorithms.qaoa, korvid.algorithms.vqe)
// share: SciPy's minimiser over an objective that records every evaluation on the
// solver, as (parameters.copy(), value) in iteration_history and one more in n_evals,
// the result record built from the minimiser's answer, and the refusals of non-finite
// starts and coefficients and of starts of another length than the circuit reads. Header-only.
#pragma once
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "kv/kv.h"

namespace korvid::algorithms {

inline kv::Kept minimize;  // scipy.optimize.minimize: each module sets it at load time

inline kv::Name s_iteration_history{"iteration_history"};
inline kv::Name s_n_evals{"n_evals"};
inline kv::Name s_copy{"copy"};
inline kv::Keywords kw_minimize{"method", "options", "tol"};

constexpr const char* kNonFiniteCoefficient =
    "{} term {} has the non-finite coefficient {}: coefficients must be finite numbers";

// A start holding NaN or an infinity is refused before the minimiser sees it: it would evaluate
// nothing but NaN and still report success.
inline void refuse_non_finite_start(py::handle start) {
  kv::refuse_non_finite(start, "initial_parameters", "parameters");
}

constexpr const char* kStartCount = "initial_parameters has {} values, but {} reads {} ({})";

// The length of a given start; nothing for one without a length, which goes to the minimiser as it is.
inline std::optional<long long> start_length(py::handle start) {
  try {
    return static_cast<long long>(py::len(start));
  } catch (const py::error_already_set&) {
    return std::nullopt;
  }
}

// A start of another length would be searched whole while the circuit reads only its first values
// (or fail inside the minimiser when shorter); `reader` and `why` say what reads how many.
inline void refuse_start_count(long long given, long long reads, std::string_view reader, std::string_view why) {
  if (given != reads)
    kv::value_error(kv::sformat(kStartCount, py::int_(given), kv::text(reader), py::int_(reads), kv::text(why)));
}

// The same for the coefficient of term `index` of the Hamiltonian called `what`.
inline void refuse_non_finite_coefficient(std::string_view what, size_t index, py::handle coefficient) {
  if (!kv::is_finite_number(coefficient))
    kv::value_error(kv::sformat(kNonFiniteCoefficient, kv::text(what), py::int_(index), coefficient));
}

inline void reset_history(py::handle self) {
  self.attr(s_iteration_history) = py::list();
  self.attr(s_n_evals) = py::int_(0);
}

// minimize(objective, start, method=self.optimizer_method, options={"maxiter": self.max_iterations},
// tol=self.tol), the history reset first; objective(params) is evaluate(params), recorded. `doc` and
// `qualname` name the objective as the solver's own local function.
template <class Evaluate>
py::object minimize_recorded(py::handle self, py::handle start, Evaluate evaluate, std::string_view doc,
                             std::string_view qualname) {
  reset_history(self);
  py::object solver = py::reinterpret_borrow<py::object>(self);
  py::object objective = kv::function(
      kv::kModuleName, "objective(params)",
      [solver, evaluate = std::move(evaluate)](kv::Call& o) -> py::object {
        py::object params = o["params"];
        py::object value = evaluate(params);
        kv::append(solver.attr(s_iteration_history), py::make_tuple(kv::call_method(params, s_copy), value));
        solver.attr(s_n_evals) = py::object(solver.attr(s_n_evals)) + py::int_(1);
        return value;
      },
      doc, {}, qualname);
  py::dict options;
  options["maxiter"] = self.attr("max_iterations");
  return kv::call(minimize, kw_minimize, objective, start, py::object(self.attr("optimizer_method")), options,
                  py::object(self.attr("tol")));
}

// A solver's result record: the best value (under the solver's own name) and parameters, the
// circuit of those parameters, the solver's own fields, then the run's history and the
// minimiser's verdict. run_result fills it in this order.
inline py::object result_record(kv::Module& mod, std::string_view name, std::string_view doc,
                                std::string_view value_field,
                                std::initializer_list<std::pair<std::string_view, std::string_view>> own = {}) {
  kv::ClassDef record = mod.record(name);
  record.doc(doc)
      .field(value_field, "float")
      .field("optimal_parameters", "np.ndarray")
      .field("optimal_circuit", "UnifiedCircuit");
  for (auto [field, type] : own) record.field(field, type);
  return record.field("iteration_history", "List[Tuple[np.ndarray, float]]")
      .field("n_iterations", "int")
      .field("success", "bool")
      .field("message", "str")
      .build();
}

template <class... Own>
py::object run_result(py::handle record, py::handle self, py::handle result, py::handle x, py::handle circuit,
                      const Own&... own) {
  return record(result.attr("fun"), x, circuit, own..., self.attr(s_iteration_history), self.attr(s_n_evals),
                result.attr("success"), result.attr("message"));
}

}  // namespace korvid::algorithms
