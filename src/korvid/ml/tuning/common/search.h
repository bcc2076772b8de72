// What the search tuners (random, grid, Bayesian) share: the scoring mode and its improvement rule,
// trial records, and the readers of results and of the best configuration and score.
#pragma once
#include <climits>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "kv/kv.h"

namespace korvid::ml::tuning {

inline const kv::Name s_params{"params"};
inline const kv::Name s_score{"score"};
inline const kv::Name s_trial{"trial"};
inline const kv::Name s_scoring{"scoring"};
inline const kv::Name s_verbose{"verbose"};
inline const kv::Name s_results{"results"};
inline const kv::Name s_best_params{"best_params"};
inline const kv::Name s_best_score{"best_score"};
inline const kv::Name s_copy{"copy"};

constexpr const char* kScoringError = "scoring must be 'min' or 'max', got: {}";

// Constructors refuse any scoring but the exact texts "min" and "max", before setting anything.
inline void check_scoring(py::handle scoring) {
  if (kv::equal(scoring, "min") || kv::equal(scoring, "max")) return;
  kv::value_error(kv::sformat(kScoringError, scoring));
}

// The mode as a search reads it from the tuner when it starts.
struct Mode {
  bool minimise = false;
  bool maximise = false;
};

inline Mode mode_of(py::handle self) {
  py::object scoring = self.attr(s_scoring);
  return {kv::equal(scoring, "min"), kv::equal(scoring, "max")};
}

// Every search starts from the infinity of its mode, so the first comparable score improves.
inline py::object start_score(Mode mode) {
  const double inf = std::numeric_limits<double>::infinity();
  return py::float_(mode.minimise ? inf : -inf);
}

// Strictly better only: of equal scores the earliest stays best, and NaN never improves.
inline bool improves(py::handle score, py::handle best, Mode mode) {
  if (mode.minimise) return kv::compare(score, best, Py_LT);
  return mode.maximise && kv::compare(score, best, Py_GT);
}

// A trial count as the host's range takes it; one beyond 64 bits runs as long as it can.
inline long long trial_count(py::handle n) {
  const long long count = kv::clamped_i64(n);
  return count == LLONG_MIN ? 0 : count;
}

// {params, score, trial} in that key order; without trial when `trial` is empty.
inline py::object make_record(py::handle params, py::handle score, py::handle trial = {}) {
  py::dict record;
  record[s_params] = params;
  record[s_score] = score;
  if (trial) record[s_trial] = trial;
  return record;
}

// Read at each append, so a results list the caller put in place is the one that grows.
inline void append_record(py::handle self, py::handle record) {
  kv::append(self.attr(s_results), record);
}

// The best configuration is a shallow copy, so later changes to a trial's dictionary leave it alone.
inline py::object copy_params(py::handle params) { return kv::call_method(params, s_copy); }

// The running best of one search call. It starts at the infinity of the tuner's mode; each
// evaluation calls the objective, records the trial, and makes an improving score the best (the
// tuner's attributes follow at once, so what an evaluation did stays done if a later step fails).
class Search {
 public:
  explicit Search(py::handle self) : self_(self), mode_(mode_of(self)), best_(start_score(mode_)) {
    self_.attr(s_best_score) = best_;
  }

  // True when the score improves; `trial` empty writes a record without a trial number.
  bool evaluate(py::handle objective, py::handle params, py::handle trial, py::object& score) {
    score = kv::call(objective, params);
    append_record(self_, make_record(params, score, trial));
    if (!improves(score, best_, mode_)) return false;
    best_ = score;
    self_.attr(s_best_score) = score;
    self_.attr(s_best_params) = copy_params(params);
    return true;
  }

  // (best_params, best_score) as the tuner holds them now.
  py::object outcome() const { return py::make_tuple(self_.attr(s_best_params), self_.attr(s_best_score)); }

  // The outcome, after the completion line (its template takes the best score, then the parameters).
  py::object finish(const kv::Logger& logger, bool verbose, const char* complete) const {
    py::object best_params = self_.attr(s_best_params), best_score = self_.attr(s_best_score);
    if (verbose) logger.info(kv::sformat(complete, best_score, best_params));
    return py::make_tuple(best_params, best_score);
  }

 private:
  py::handle self_;
  Mode mode_;
  py::object best_;
};

// The (name, value) entries of a tuner's parameter table as a list, walked while draws and
// objectives call into the host (which may change the mapping).
inline py::object snapshot(py::handle mapping) {
  // a dict, subclasses too, read by its own entries as kv::get_or reads it: no items() of theirs
  if (PyDict_Check(mapping.ptr())) return kv::steal(PyDict_Items(mapping.ptr()));
  return py::list(mapping.attr("items")());
}

// One entry of a snapshot as (name, value), with the host's unpacking errors for anything but a pair.
inline std::pair<py::object, py::object> entry_of(py::handle entry) {
  if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2)  // a plain pair read in place
    return {kv::borrow(PyTuple_GET_ITEM(entry.ptr(), 0)), kv::borrow(PyTuple_GET_ITEM(entry.ptr(), 1))};
  std::vector<py::object> pair = kv::unpack(entry, 2);
  return {pair[0], pair[1]};
}

// ---------------------------------------------------------------- readers

inline py::object get_results(kv::Call& c) { return c.self().attr(s_results); }

inline py::object get_best_params(kv::Call& c) { return c.self().attr(s_best_params); }

// A plain float: None stays None, any real number is converted, anything else is the host's TypeError.
inline py::object get_best_score(kv::Call& c) {
  py::object score = c.self().attr(s_best_score);
  if (score.is_none() || PyFloat_CheckExact(score.ptr())) return score;  // exact: a subclass is converted
  return py::float_(kv::as_f64(score));
}

// The k best records by score, stable in both directions; the records are those of `results`.
inline py::object get_top_k(kv::Call& c) {
  static const kv::Keywords kw_sort{"key", "reverse"};
  static kv::Kept sorted_fn = py::object(kv::import("builtins").attr("sorted"));
  static kv::Kept by_score = kv::call(kv::import("operator").attr("itemgetter"), s_score);
  py::object self = c.self();
  py::object results = self.attr(s_results);
  if (py::len(results) == 0) return py::list();
  bool descending = kv::equal(self.attr(s_scoring), "max");
  py::object ranked = kv::call(sorted_fn, kw_sort, results, by_score, py::bool_(descending));
  return kv::slice(ranked, {}, c["k"]);
}

constexpr const char* kGetResultsDoc = "The list of trial records, in evaluation order (the list itself).";
constexpr const char* kGetBestParamsDoc = "The best configuration so far, or None.";
constexpr const char* kGetBestScoreDoc = "The best score as a float, or None before the first search.";
constexpr const char* kGetTopKDoc =
    "The k best trial records, best first; equal scores stay in evaluation order.";

// The readers every search tuner offers; get_top_k only where the tuner ranks its trials.
inline kv::ClassDef& define_readers(kv::ClassDef& cls, bool with_top_k) {
  cls.def("get_results(self)", get_results, kGetResultsDoc)
      .def("get_best_params(self)", get_best_params, kGetBestParamsDoc)
      .def("get_best_score(self)", get_best_score, kGetBestScoreDoc);
  if (with_top_k) cls.def("get_top_k(self, k: int = 5)", get_top_k, kGetTopKDoc);
  return cls;
}

}  // namespace korvid::ml::tuning
