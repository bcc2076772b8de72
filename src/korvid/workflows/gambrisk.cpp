// korvid.workflows.gambrisk: a data pipeline of three optional stages: an encoder that normalises
// each data point feature by feature and turns it into a circuit through the caller's function, a
// batch processor that applies the caller's function item by item in fixed-size slices, and an
// aggregator that stacks the results and reduces them by mean, sum, maximum or vote.
#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit, what encoding functions return). scipy.stats is
// imported by a vote.

namespace {

// These handles are filled while the module loads and read on each later call, so a numpy function
// replaced in Python after the load is not picked up here.
kv::Kept numpy_min, numpy_max, numpy_mean, numpy_std, numpy_sum, numpy_array, ndarray;
kv::Kept range_fn;  // builtins.range
// The class objects that create_gambrisk calls. Each is set by its define function, so those run
// before anyone can call the factory.
kv::Kept encoder_cls, processor_cls, aggregator_cls, pipeline_cls;

const kv::Name s_encoding_function{"encoding_function"}, s_normalization{"normalization"};
// A value of None in one of these attributes means "not fitted"; normalize tests for it before
// doing any arithmetic.
const kv::Name s_min{"_min"}, s_max{"_max"}, s_mean{"_mean"}, s_std{"_std"};
const kv::Name s_normalize{"normalize"}, s_encode{"encode"}, s_copy{"copy"};
const kv::Name s_quantum_function{"quantum_function"}, s_batch_size{"batch_size"};
const kv::Name s_process_batch{"process_batch"}, s_process_dataset{"process_dataset"};
const kv::Name s_aggregation_method{"aggregation_method"}, s_aggregate{"aggregate"};
const kv::Name s_encoder{"encoder"}, s_processor{"processor"}, s_aggregator{"aggregator"}, s_run{"run"};
// The names belong to the trailing arguments of the call: over_samples calls reduce(data, axis=0),
// and the vote calls mode(stacked, axis=0, keepdims=False).
const kv::Keywords kw_axis{"axis"};
const kv::Keywords kw_mode{"axis", "keepdims"};

constexpr const char* kUnknownAggregation = "Unknown aggregation method: {}";

// ---------------------------------------------------------------- QuantumDataEncoder

void encoder_init(kv::Call& c) {
  py::object self = c.self();
  self.attr(s_encoding_function) = c["encoding_function"];
  self.attr(s_normalization) = c["normalization"];
  // Every statistic starts as None, so normalize passes data through until fit has run.
  self.attr(s_min) = py::none();
  self.attr(s_max) = py::none();
  self.attr(s_mean) = py::none();
  self.attr(s_std) = py::none();
}

// Reduces along the first axis, which leaves one value per feature: the mean of [[1, 10], [3, 30]]
// is [2, 20]. A one-dimensional input gives a single number instead of an array.
py::object over_samples(py::handle reduce, py::handle data) { return kv::call(reduce, kw_axis, data, 0); }

// The normalisation is read at call time and only its own pair of statistics is stored. The other
// pair keeps its earlier values, and a name other than the two stores nothing. After a switch of
// normalisation, call fit again to get the pair the new one needs.
void fit(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  py::object normalization = self.attr(s_normalization);
  if (kv::equal(normalization, "minmax")) {
    self.attr(s_min) = over_samples(numpy_min, data);
    self.attr(s_max) = over_samples(numpy_max, data);
  } else if (kv::equal(normalization, "standard")) {
    self.attr(s_mean) = over_samples(numpy_mean, data);
    self.attr(s_std) = over_samples(numpy_std, data);
  }
}

// Zero entries become 1, so a feature constant in the training data is only shifted, never divided
// by zero. A single number (a one-dimensional fit) counts as one entry.
py::object without_zeros(py::object scale) {
  // The array is changed in place, so the argument must be one the caller can give up; normalize
  // passes a fresh difference or a copy.
  if (py::isinstance(scale, ndarray)) {
    // scale == 0 as numpy's mask
    py::object zero = kv::compared(scale, py::int_(0), Py_EQ);
    // The mask picks the zero entries alone: a range of [10, 0] becomes [10, 1].
    scale[zero] = py::int_(1);
    return scale;
  }
  // A single number cannot be written into, so a zero is answered with a new 1.
  return kv::equal(scale, py::int_(0)) ? py::object(py::int_(1)) : scale;
}

// Works on one data point or on a whole array of them, since numpy broadcasts the per-feature
// statistics over the last axis. The result is a new object only when statistics are applied;
// otherwise the caller gets data itself back.
py::object normalize(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  py::object normalization = self.attr(s_normalization);
  if (kv::equal(normalization, "minmax")) {
    py::object low = self.attr(s_min), high = self.attr(s_max);
    if (low.is_none() || high.is_none()) return data;
    // With low [0, 5] and high [10, 5], the range [10, 0] becomes [10, 1], and the point [5, 7]
    // gives [0.5, 2]. Nothing is clipped: a first feature of 12 gives 1.2. The subtraction makes a
    // new array, so replacing its zeros leaves both fitted bounds alone.
    return (data - low) / without_zeros(high - low);
  }
  if (kv::equal(normalization, "standard")) {
    py::object mean = self.attr(s_mean), deviation = self.attr(s_std);
    if (mean.is_none() || deviation.is_none()) return data;
    // a copy, so the fitted deviation keeps its zeros
    if (py::isinstance(deviation, ndarray)) deviation = kv::call_method(deviation, s_copy);
    // Samples 1 and 3 have mean 2 and deviation 1 (numpy divides by the number of samples), so a
    // value of 5 becomes 3.
    return (data - mean) / without_zeros(deviation);
  }
  return data;
}

// Normalising goes through the method on self, so a subclass that overrides normalize changes what
// gets encoded. The function's result is returned unchecked.
py::object encode(kv::Call& c) {
  py::object self = c.self();
  py::object normalized = kv::call_method(self, s_normalize, c["data"]);
  py::object encoding = self.attr(s_encoding_function);
  return kv::call(encoding, normalized);
}

void define_QuantumDataEncoder(kv::Module& mod) {
  encoder_cls =
      mod.class_("QuantumDataEncoder")
          .doc("Normalises each data point feature by feature ('minmax' to [0, 1], 'standard' to zero mean and\n"
               "unit deviation, any other name: none) with statistics from fit, then turns it into a circuit\n"
               "through encoding_function. Unfitted, the normalisation leaves data as it is.")
          .def("__init__(self, encoding_function, normalization: str = 'minmax')", encoder_init)
          .def("fit(self, data)", fit,
               "Stores the statistics of the current normalisation over the samples (axis 0) of data.")
          .def("normalize(self, data)", normalize,
               "data normalised with the fitted statistics; a feature of zero range or deviation is only\n"
               "shifted.")
          .def("encode(self, data)", encode, "encoding_function(normalize(data)); it does not fit.")
          .def("__call__(self, data)", [](kv::Call& c) { return kv::call_method(c.self(), s_encode, c["data"]); })
          .build();
}

// ---------------------------------------------------------------- BatchProcessor

void processor_init(kv::Call& c) {
  py::object self = c.self();
  self.attr(s_quantum_function) = c["quantum_function"];
  self.attr(s_batch_size) = c["batch_size"];
}

// Needs nothing but iteration, so a generator will do; for a two-dimensional array the items are
// its rows. An exception from the function ends the loop and the results gathered so far are
// dropped.
py::object process_batch(kv::Call& c) {
  py::object function = c.self().attr(s_quantum_function);
  py::list results;
  for (py::handle item : c["data"]) results.append(kv::call(function, item));
  return results;
}

// Slice by slice, the last one possibly shorter; the results are those of the items in turn.
py::object process_dataset(kv::Call& c) {
  // Unlike process_batch, this needs a dataset with a length and slicing.
  py::object self = c.self(), dataset = c["dataset"];
  py::object batch_size = self.attr(s_batch_size);
  py::int_ n(py::len(dataset));
  py::list results;
  // For 70 items and a batch size of 32 the starts are 0, 32 and 64. An empty dataset has no
  // starts and gives an empty list; a batch size of 0 makes range raise ValueError.
  py::object starts = kv::call(range_fn, py::int_(0), n, batch_size);
  for (py::handle start : starts) {
    // The stop may lie past the end, as 96 does for 70 items; ordinary sequence slicing cuts the
    // last batch to the 6 items left.
    py::object stop = py::reinterpret_borrow<py::object>(start) + batch_size;
    py::object batch = kv::slice(dataset, start, stop);
    // Called through self, so an overridden process_batch handles every slice.
    py::object processed = kv::call_method(self, s_process_batch, batch);
    // Extending keeps the list flat, with one entry per item and not one per batch.
    results.attr("extend")(processed);
  }
  return results;
}

void define_BatchProcessor(kv::Module& mod) {
  processor_cls =
      mod.class_("BatchProcessor")
          .doc("Applies quantum_function to every item, walking the data in slices of batch_size items.")
          .def("__init__(self, quantum_function, batch_size: int = 32)", processor_init)
          .def("process_batch(self, data)", process_batch, "quantum_function(item) for each item, in order.")
          .def("process_dataset(self, dataset)", process_dataset,
               "One result per item of the dataset, in order, processed slice by slice.")
          .def("__call__(self, data)",
               [](kv::Call& c) { return kv::call_method(c.self(), s_process_dataset, c["data"]); })
          .build();
}

// ---------------------------------------------------------------- ResultAggregator

void aggregator_init(kv::Call& c) { c.self().attr(s_aggregation_method) = c["aggregation_method"]; }

py::object aggregate(kv::Call& c) {
  py::object self = c.self(), results = c["results"];
  // Answered before the method is looked at: numpy's max raises on an empty axis and its mean
  // would be NaN.
  if (py::len(results) == 0) return kv::call(numpy_array, py::list());
  // Three results of shape (4,) become one array of shape (3, 4), so axis 0 runs over the results.
  // Plain numbers stack to one dimension and reduce to a single number.
  py::object stacked = kv::call(numpy_array, results);
  py::object method = self.attr(s_aggregation_method);
  // For [[1, 4], [3, 2]] the mean is [2, 3], the sum [4, 6] and the maximum [3, 4].
  if (kv::equal(method, "mean")) return over_samples(numpy_mean, stacked);
  if (kv::equal(method, "sum")) return over_samples(numpy_sum, stacked);
  if (kv::equal(method, "max")) return over_samples(numpy_max, stacked);
  if (kv::equal(method, "vote")) {
    // SciPy is imported only when a vote needs it
    py::object mode = kv::import_from("scipy.stats", "mode");
    // Without keepdims the reduced axis is dropped, so the votes 0, 1, 1 give 1 and not [1].
    py::object modal = kv::call(mode, kw_mode, stacked, 0, false);
    // Entry 0 holds the modal values; the counts that follow them are not used.
    return modal[py::int_(0)];
  }
  // The constructor stores any name, so an unknown one is reported here, at the first aggregation
  // of a non-empty list.
  kv::value_error(kv::sformat(kUnknownAggregation, method));
}

void define_ResultAggregator(kv::Module& mod) {
  aggregator_cls =
      mod.class_("ResultAggregator")
          .doc("Stacks per-item results along a new first axis and reduces them: 'mean', 'sum', 'max'\n"
               "(element-wise) or 'vote' (the most frequent value per position, the smallest of a tie).")
          .def("__init__(self, aggregation_method: str = 'mean')", aggregator_init)
          .def("aggregate(self, results: list)", aggregate,
               "The reduction of the results; an empty array for none, whatever the method.")
          .def("__call__(self, results: list)",
               [](kv::Call& c) { return kv::call_method(c.self(), s_aggregate, c["results"]); })
          .build();
}

// ---------------------------------------------------------------- DataPipeline

void pipeline_init(kv::Call& c) {
  py::object self = c.self();
  self.attr(s_encoder) = c["encoder"];
  self.attr(s_processor) = c["processor"];
  self.attr(s_aggregator) = c["aggregator"];
}

py::object run(kv::Call& c) {
  // The local data is rebound from stage to stage, so each stage sees the previous one's output
  // and a stage of None is skipped.
  py::object self = c.self(), data = c["data"];
  py::object encoder = self.attr(s_encoder);
  if (!encoder.is_none()) {
    // The encoded items go into a new list, which leaves the input collection as it was and gives
    // the processor something with a length and slices even when the input was a generator.
    py::list encoded;
    for (py::handle item : data) encoded.append(kv::call(encoder, item));
    data = encoded;
  }
  py::object processor = self.attr(s_processor);
  // Called once with the whole collection, as the aggregator is; only the encoder is called per
  // item.
  if (!processor.is_none()) data = kv::call(processor, data);
  py::object aggregator = self.attr(s_aggregator);
  if (!aggregator.is_none()) data = kv::call(aggregator, data);
  return data;
}

void define_DataPipeline(kv::Module& mod) {
  pipeline_cls =
      mod.class_("DataPipeline")
          .doc("Runs the stages it holds in turn: the encoder on each item, then the processor and the\n"
               "aggregator on the whole collection. Any callable serves as a stage.")
          .def("__init__(self, encoder=None, processor=None, aggregator=None)", pipeline_init)
          .def("run(self, data)", run, "The data through the stages held; with none, the input itself.")
          .def("__call__(self, data)", [](kv::Call& c) { return kv::call_method(c.self(), s_run, c["data"]); })
          .build();
}

// ---------------------------------------------------------------- create_gambrisk

py::object create_gambrisk(kv::Call& c) {
  py::object encoding = c["encoding_function"], processing = c["processing_function"];
  // Only the function is passed, so the encoder takes its default normalisation. It passes data
  // through unscaled until the caller fits it through the pipeline's encoder attribute.
  py::object encoder = encoding.is_none() ? py::none() : kv::call(encoder_cls, encoding);
  py::object processor = processing.is_none() ? py::none() : kv::call(processor_cls, processing, c["batch_size"]);
  // The aggregator is made in every case, so even a pipeline without the other two stages reduces
  // its input.
  py::object aggregator = kv::call(aggregator_cls, c["aggregation_method"]);
  return kv::call(pipeline_cls, encoder, processor, aggregator);
}

void define_functions(kv::Module& mod) {
  mod.def("create_gambrisk(encoding_function=None, processing_function=None, aggregation_method: str = 'mean', "
          "batch_size: int = 32)",
          create_gambrisk,
          "A DataPipeline of an unfitted 'minmax' encoder (when an encoding function is given), a batch\n"
          "processor (when a processing function is given) and an aggregator.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("A data pipeline for hybrid workflows: encoding, batch processing and aggregation stages.");
  // The result is not kept; the import makes korvid.core load with this module, and a failure
  // there shows at load time.
  kv::import_from("korvid.core", "UnifiedCircuit");
  py::handle numpy = kv::numpy();
  // These lookups finish before the classes are built, so no method can run with an empty handle.
  numpy_min = numpy.attr("min");
  numpy_max = numpy.attr("max");
  numpy_mean = numpy.attr("mean");
  numpy_std = numpy.attr("std");
  numpy_sum = numpy.attr("sum");
  numpy_array = numpy.attr("array");
  ndarray = numpy.attr("ndarray");
  range_fn = kv::import("builtins").attr("range");
  define_QuantumDataEncoder(mod);
  define_BatchProcessor(mod);
  define_ResultAggregator(mod);
  define_DataPipeline(mod);
  define_functions(mod);
}
