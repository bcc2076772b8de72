// Probes of engine/counts.h.
#include "engine/counts.h"
#include "probe.h"

// Counts the rows of a two-dimensional integer array, cast to int64 if needed, and returns keys
// with counts.
void register_counts(py::module_& m) {
  m.def("count_rows", [](py::array_t<int64_t, py::array::c_style | py::array::forcecast> rows) {
    engine::RowCounts out = engine::CountRows(rows.data(), rows.shape(0), rows.shape(1));
    return py::make_tuple(out.keys, out.counts);
  });
}
