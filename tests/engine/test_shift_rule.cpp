// Probes of engine/shift_rule.h.
#include "engine/shift_rule.h"
#include "probe.h"

void register_shift_rule(py::module_& m) {
  // (max, base) of angle `slot` of the named kind, as the table gives it
  m.def("angle_spectrum", [](const std::string& name, unsigned slot) {
    engine::AngleSpectrum s = engine::SpectrumOf(KindOf(name), slot);
    return py::make_tuple(s.max, s.base);
  });
  // [(shift, coefficient)] of that angle's rule: f' = sum c (f(a + s) - f(a - s))
  m.def("shift_rule", [](const std::string& name, unsigned slot) {
    std::vector<std::pair<double, double>> out;
    for (const engine::Shift& s : engine::ShiftRule(engine::SpectrumOf(KindOf(name), slot)))
      out.emplace_back(s.shift, s.coefficient);
    return out;
  });
  m.attr("STANDARD_SHIFT") = py::make_tuple(engine::kStandardShift.shift, engine::kStandardShift.coefficient);
}
