// korvid.visualization.yelmoric: text views of quantum states. Amplitude
// listings, density-matrix grids, probability bar charts, Bloch-sphere
// pictures of single-qubit states and the comparison of two pure states.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <string>
#include <vector>

#include "kv/kv.h"
#include "kv/text_builder.h"

// Load-time imports: no other Korvid module.

namespace {

using Complex = std::complex<double>;

// Each handle is filled by its define function while the module loads. The methods read them only
// when called, so BlochSphere can refer to BlochVector and StateVisualizer to BlochSphere.
kv::Kept bloch_vector_cls;   // BlochVector
kv::Kept bloch_sphere_cls;   // BlochSphere
kv::Kept visualizer_cls;     // StateVisualizer

// The order matches the values from_state passes.
kv::Keywords kw_xyz{"x", "y", "z"};
kv::Name s_from_state{"from_state"};
kv::Name s_to_angles{"to_angles"};
kv::Name s_add_state{"add_state"};

constexpr char32_t kKet = U'⟩';
constexpr char32_t kBlock = U'█';

constexpr const char* kNotOneDimensional = "{} must be a one-dimensional array";

py::object one_dimensional(py::handle state, const char* what) {
  py::object array = kv::asarray(state);
  // Checked before the contiguous conversion, because numpy's ascontiguousarray turns a
  // zero-dimensional array into one of length 1, which would then pass as a state.
  if (kv::as_i64(array.attr("ndim")) != 1) kv::value_error(kv::sformat(kNotOneDimensional, what));
  return kv::ascontiguousarray(array, "complex128");
}

// The amplitudes of a one-dimensional state as complex doubles, read in place.
class Amplitudes {
 public:
  explicit Amplitudes(py::handle state, const char* what) : array_(one_dimensional(state, what)), view_(array_) {}
  std::size_t size() const { return static_cast<std::size_t>(view_.shape(0)); }
  const Complex* data() const { return view_.as<Complex>(); }

 private:
  // Declared before the view, since members are initialised in this order and the view is built
  // from the array. Holding the array also keeps the memory behind data() alive.
  py::object array_;
  kv::ArrayView view_;
};

// floor(log2(size)), the qubit count a listing shows; the log of no amplitudes
// is minus infinity, which has no integer value.
unsigned qubit_count(std::size_t size) {
  if (size == 0) kv::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
  // Size 8 gives 3. Size 6, no power of two, gives 2, because 6 >> 2 is still 1 and 6 >> 3 is 0.
  unsigned bits = 0;
  while ((size >> (bits + 1)) != 0) ++bits;
  return bits;
}

// abs(a) ** 2 as the host's scalar power gives it: libm's pow, which can differ from
// the product m * m in the last bit (an array's ** 2 is the product).
double scalar_square(double m) {
  // The volatile read hides the constant, so the call to pow cannot be simplified into m * m.
  static volatile double two = 2.0;
  return std::pow(m, two);
}

void put_label(kv::TextBuilder& out, std::size_t index, unsigned n_qubits) {
  out.put(U'|');
  out.put_binary(index, n_qubits);
  out.put(kKet);
}

// ---------------------------------------------------------------- BlochVector

constexpr const char* kNotOneQubit = "State must be a 2-element vector for single qubit";

py::object from_state(kv::Call& c) {
  py::object state = c["state"];
  // Counts only the outermost level: a 2 by 2 matrix passes here and is turned down by the
  // dimension check in Amplitudes.
  if (py::len(state) != 2) kv::value_error(kNotOneQubit);
  Amplitudes amplitudes(state, "state");
  // Repeated on the converted array, whose length need not agree with what the object itself
  // reported; the two reads below rely on it.
  if (amplitudes.size() != 2) kv::value_error(kNotOneQubit);
  Complex alpha = amplitudes.data()[0], beta = amplitudes.data()[1];
  // Scaled by a power of two first (exact, so states of ordinary size give the same bits), so the
  // sum of squares neither underflows to zero for tiny amplitudes nor overflows for huge ones.
  const double largest = std::max({std::abs(alpha.real()), std::abs(alpha.imag()), std::abs(beta.real()),
                                   std::abs(beta.imag())});
  // Zero and infinity have no usable exponent, so they skip the scaling.
  if (largest > 0.0 && std::isfinite(largest)) {
    // Brings the largest component into [1, 2). A largest component of 0.75 has exponent -1, so
    // shift is 1 and it becomes 1.5. The common factor cancels in the division by the norm.
    const int shift = -std::ilogb(largest);
    alpha = Complex(std::ldexp(alpha.real(), shift), std::ldexp(alpha.imag(), shift));
    beta = Complex(std::ldexp(beta.real(), shift), std::ldexp(beta.imag(), shift));
  }
  // a zero state is not guarded: its components become NaN
  const double norm = std::sqrt(std::norm(alpha) + std::norm(beta));
  alpha /= norm;
  beta /= norm;
  // A global phase cancels in this product. Equal amplitudes 1/sqrt(2) give 0.5, hence x = 1 and y
  // = z = 0; with the second amplitude i/sqrt(2) the product is 0.5i and y is 1.
  const Complex overlap = std::conj(alpha) * beta;
  const double a = std::abs(alpha), b = std::abs(beta);
  // Built through the class the method was called on, so a derived class gets its own instances.
  return kv::call(c["cls"], kw_xyz, 2.0 * overlap.real(), 2.0 * overlap.imag(), a * a - b * b);
}

// (theta, phi); z is clipped to [-1, 1] first, so rounding never gives a NaN theta.
py::object to_angles(kv::Call& c) {
  py::object self = c.self();
  const double z = kv::as_f64(self.attr("z"));
  // A NaN is passed around the clamp and stays visible as a NaN angle.
  const double theta = std::acos(std::isnan(z) ? z : std::clamp(z, -1.0, 1.0));
  // The angle lies between -pi and pi. At the poles, where x and y are both 0, atan2 still gives a
  // defined value.
  const double phi = std::atan2(kv::as_f64(self.attr("y")), kv::as_f64(self.attr("x")));
  return py::make_tuple(theta, phi);
}

void define_BlochVector(kv::Module& mod) {
  bloch_vector_cls = mod.record("BlochVector")
                         .doc("Bloch coordinates of a single-qubit state.")
                         .field("x", "float")
                         .field("y", "float")
                         .field("z", "float")
                         .def_classmethod("from_state(cls, state)", from_state,
                                          "The Bloch vector of a two-amplitude state (normalised first).")
                         .def("to_angles(self)", to_angles, "(theta, phi) in radians.")
                         .build();
}

// ---------------------------------------------------------------- BlochSphere

constexpr const char32_t* kSpherePicture[] = {
    U"        |z⟩",   U"         │",       U"         ●",     U"        ╱│╲", U"       ╱ │ ╲",
    U"      ╱  │  ╲", U"  |y⟩───●───|x⟩", U"      ╲  │  ╱", U"       ╲ │ ╱", U"        ╲│╱",
    U"         ●",     U"         │",       U"       |-z⟩",
};

void sphere_init(kv::Call& c) { c.self().attr("states") = py::list(); }

void add_state(kv::Call& c) {
  // The conversion comes before the append, so a rejected state leaves the list as it was.
  py::object vector = kv::call_method(bloch_vector_cls, s_from_state, c["state"]);
  // Both readers below unpack exactly this (label, vector) pair.
  kv::append(c.self().attr("states"), py::make_tuple(c["label"], vector));
}

// Puts a new list in place instead of emptying the old one, so a list taken from the attribute
// earlier keeps its entries.
void sphere_clear(kv::Call& c) { c.self().attr("states") = py::list(); }

py::object ascii_representation(kv::Call& c) {
  kv::TextBuilder out;
  for (const char32_t* line : kSpherePicture) {
    // The builder is empty only before the first line, so newlines fall between the picture's
    // lines and none leads it.
    if (out.size()) out.put(U'\n');
    out.put(line);
  }
  py::object states = c.self().attr("states");
  if (py::len(states) > 0) {
    out.put(U"\n\nStates:");
    for (py::handle pair : states) {
      std::vector<py::object> item = kv::unpack(pair, 2);
      py::object vector = item[1];
      // Angles are asked of the vector itself and not recomputed here, so text and data views
      // agree with to_angles.
      std::vector<py::object> angles = kv::unpack(kv::call_method(vector, s_to_angles), 2);
      out.put(U"\n  ");
      out.put(item[0]);
      out.put(U": θ=");
      out.put_fixed(kv::as_f64(angles[0]), 3);
      out.put(U", φ=");
      out.put_fixed(kv::as_f64(angles[1]), 3);
      out.put(U"\n    (x=");
      out.put_fixed(kv::as_f64(vector.attr("x")), 3);
      out.put(U", y=");
      out.put_fixed(kv::as_f64(vector.attr("y")), 3);
      out.put(U", z=");
      out.put_fixed(kv::as_f64(vector.attr("z")), 3);
      out.put(U')');
    }
  }
  return out.text();
}

py::object state_data(kv::Call& c) {
  py::list out;
  for (py::handle pair : c.self().attr("states")) {
    std::vector<py::object> item = kv::unpack(pair, 2);
    py::object vector = item[1];
    std::vector<py::object> angles = kv::unpack(kv::call_method(vector, s_to_angles), 2);
    py::dict d;
    d["label"] = item[0];
    // Values are handed on as stored, without the rounding to three places used in the text view.
    d["x"] = vector.attr("x");
    d["y"] = vector.attr("y");
    d["z"] = vector.attr("z");
    d["theta"] = angles[0];
    d["phi"] = angles[1];
    out.append(d);
  }
  return out;
}

void define_BlochSphere(kv::Module& mod) {
  bloch_sphere_cls = mod.class_("BlochSphere")
                         .doc("Single-qubit states as labelled Bloch vectors, drawn as a text sphere.")
                         .def("__init__(self)", sphere_init)
                         .def("add_state(self, state, label: str = '')", add_state)
                         .def("clear(self)", sphere_clear)
                         .def("get_ascii_representation(self)", ascii_representation)
                         .def("get_state_data(self)", state_data)
                         .build();
}

// ---------------------------------------------------------------- StateVisualizer

constexpr std::size_t kRule50 = 50, kRule60 = 60;

py::object visualize_statevector(kv::Call& c) {
  Amplitudes amplitudes(c["state"], "state");
  const double threshold = c.f64("threshold");
  const std::size_t size = amplitudes.size();
  const unsigned n_qubits = qubit_count(size);
  kv::TextBuilder out;
  // An estimate made up front, counting every amplitude as if it were listed: 8 amplitudes on 3
  // qubits reserve 8 * 43 + 128 = 472.
  out.reserve(size * (n_qubits + 40) + 128);
  out.put(U"State vector (n_qubits=");
  out.put_int(n_qubits);
  out.put(U"):\n");
  out.repeat(U'=', kRule50);
  {
    // The threshold and the array were fetched beforehand, so the loop needs only native memory
    // and the builder.
    py::gil_scoped_release nogil;
    const Complex* a = amplitudes.data();
    for (std::size_t i = 0; i < size; ++i) {
      const double magnitude = std::abs(a[i]);
      // Written as a negated comparison so that a NaN amplitude is skipped too.
      if (!(magnitude > threshold)) continue;
      const double re = a[i].real(), im = a[i].imag();
      out.put(U'\n');
      put_label(out, i, n_qubits);
      out.put(U": ");
      // A part below the threshold is left out: 0.6i is shown as its imaginary part alone, with
      // probability 0.3600. The imaginary part is tested first, so at threshold 0.1 the amplitude
      // 0.08 + 0.08i, of magnitude 0.113, is listed by its real part only.
      if (std::abs(im) < threshold) {
        out.put_fixed(re, 4, true);
      } else if (std::abs(re) < threshold) {
        out.put_fixed(im, 4, true);
        out.put(U'i');
      } else {
        out.put_fixed(re, 4, true);
        out.put_fixed(im, 4, true);
        out.put(U'i');
      }
      out.put(U"  (prob: ");
      // Taken from the amplitude as given; the state is not normalised, so the listed values need
      // not sum to 1.
      out.put_fixed(scalar_square(magnitude), 4);
      out.put(U')');
    }
  }
  return out.text();
}

constexpr const char* kOutOfBounds = "index {} is out of bounds for axis 1 with size {}";

void put_density_cell(kv::TextBuilder& out, Complex e, double threshold) {
  // The negated test sends NaN entries here as well, so they are drawn like a zero.
  if (!(std::abs(e) > threshold)) {
    out.put(U"  0  ");
  } else if (std::abs(e.imag()) < threshold) {
    out.put_fixed(e.real(), 3, true);
  } else if (std::abs(e.real()) < threshold) {
    out.put_fixed(e.imag(), 3, true);
    out.put(U'i');
  } else {
    // Two decimals per part instead of three, as this cell holds both.
    out.put_fixed(e.real(), 2);
    out.put_fixed(e.imag(), 2, true);
    out.put(U'i');
  }
}

py::object visualize_density_matrix(kv::Call& c) {
  py::object rho = kv::asarray(c["rho"]);
  const double threshold = c.f64("threshold");
  // Used for reading cells only; trace and purity below go back to rho in its own element type.
  py::object cells = kv::ascontiguousarray(rho, "complex128");
  kv::ArrayView view(cells);
  if (view.ndim() != 2) kv::value_error("rho must be a two-dimensional array");
  const std::size_t n = static_cast<std::size_t>(view.shape(0)), columns = static_cast<std::size_t>(view.shape(1));
  const unsigned n_qubits = qubit_count(n);
  // The grid is n by n, so every row needs at least n entries. A 3 by 2 array is reported with
  // index 2, the first column it lacks.
  if (columns < n) kv::index_error(kv::sformat(kOutOfBounds, py::int_(columns), py::int_(columns)));
  kv::TextBuilder out;
  out.put(U"Density matrix (n_qubits=");
  out.put_int(n_qubits);
  out.put(U", dim=");
  out.put_int(static_cast<long long>(n));
  out.put(U'×');
  out.put_int(static_cast<long long>(n));
  out.put(U"):\n");
  out.repeat(U'=', kRule50);
  {
    py::gil_scoped_release nogil;
    const Complex* e = view.as<Complex>();
    for (std::size_t i = 0; i < n; ++i) {
      out.put(U'\n');
      for (std::size_t j = 0; j < n; ++j) {
        if (j) out.put(U' ');
        // Rows are stepped by the array's real column count, which may be larger than n.
        put_density_cell(out, e[i * columns + j], threshold);
      }
    }
  }
  out.put(U"\n\nTrace: ");
  // Host calls again, made after the block above has taken the interpreter lock back. The host's
  // own formatting shows a complex trace with both its parts.
  out.put(kv::text(kv::format(kv::numpy().attr("trace")(rho), ".4f")));
  // Purity is the trace of rho times rho: for rho = I/2 on one qubit the trace is 1.0000 and the
  // purity 0.5000.
  py::object square = kv::matmul(rho, rho);
  out.put(U"\nPurity: ");
  out.put(kv::text(kv::format(kv::numpy().attr("trace")(square), ".4f")));
  return out.text();
}

constexpr int kBarWidth = 40;

py::object visualize_probabilities(kv::Call& c) {
  Amplitudes amplitudes(c["state"], "state");
  py::object top_k = c["top_k"];
  const std::size_t size = amplitudes.size();
  const unsigned n_qubits = qubit_count(size);
  std::vector<double> probabilities(size);
  // Only this list of indices is sorted and cut; probabilities stays in basis order and is read
  // through it.
  std::vector<std::size_t> order(size);
  {
    py::gil_scoped_release nogil;
    for (std::size_t i = 0; i < size; ++i) {
      const double m = std::abs(amplitudes.data()[i]);
      probabilities[i] = m * m;
    }
    // the reverse of a stable ascending sort: highest first, equal ones by descending index,
    // NaN (sorted last by numpy) first
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Two NaN values compare as equal and any number comes before a NaN. A plain less-than would
    // not be a consistent ordering with NaN present, which the sort requires.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const double pa = probabilities[a], pb = probabilities[b];
      return std::isnan(pb) ? !std::isnan(pa) : pa < pb;
    });
    // For probabilities 0.1, 0.4, 0.4, 0.1 the ascending order is 0, 3, 1, 2 and the reverse is 2,
    // 1, 3, 0.
    std::reverse(order.begin(), order.end());
  }
  // order[:top_k], as the host slices, unless top_k is None or 0
  if (!top_k.is_none()) {
    const long long k = kv::as_i64(top_k);
    const long long count = static_cast<long long>(order.size());
    // With four entries, top_k = 2 keeps two, 10 keeps all four, -1 drops the last and keeps
    // three, and -6 keeps none.
    if (k > 0) order.resize(static_cast<std::size_t>(std::min(k, count)));
    else if (k < 0) order.resize(static_cast<std::size_t>(std::max(count + k, 0LL)));
  }
  // The cut keeps the front of the list, so the first entry is still the highest of all.
  const double max_prob = order.empty() ? 1.0 : probabilities[order[0]];
  std::vector<unsigned char> bars(order.size(), 0);
  // Done in a loop of its own, with the interpreter lock held, because a bad length raises a host
  // error.
  for (std::size_t r = 0; r < order.size(); ++r) {
    // Holds for a maximum of 0 and for a NaN one, which sorts first; either way the rows are
    // listed without bars.
    if (!(max_prob > 0)) continue;
    // The top entry gets all 40 blocks, and 0.25 against a maximum of 0.5 gets 20. An infinite
    // maximum divides infinity by infinity and ends in the NaN error below.
    const double length = std::trunc(kBarWidth * probabilities[order[r]] / max_prob);
    if (std::isnan(length)) kv::value_error("cannot convert float NaN to integer");
    if (std::isinf(length)) kv::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    // At most 40, so the length fits the byte it is stored in.
    bars[r] = static_cast<unsigned char>(std::clamp(length, 0.0, double(kBarWidth)));
  }
  kv::TextBuilder out;
  out.reserve(order.size() * (n_qubits + 16) + 128);
  out.put(U"Measurement probabilities (n_qubits=");
  out.put_int(n_qubits);
  out.put(U"):\n");
  out.repeat(U'=', kRule60);
  {
    py::gil_scoped_release nogil;
    for (std::size_t r = 0; r < order.size(); ++r) {
      out.put(U'\n');
      put_label(out, order[r], n_qubits);
      out.put(U' ');
      out.put_fixed(probabilities[order[r]], 4);
      out.put(U' ');
      out.repeat(kBlock, bars[r]);
    }
  }
  return out.text();
}

constexpr const char* kSphereNeedsOneQubit = "Bloch sphere only for single-qubit states";

py::object create_bloch_sphere(kv::Call& c) {
  py::object state = c["state"];
  // Tested before a sphere is made, with a message of its own in place of the one from from_state.
  if (py::len(state) != 2) kv::value_error(kSphereNeedsOneQubit);
  py::object sphere = bloch_sphere_cls();
  kv::call_method(sphere, s_add_state, state, "ψ");
  return sphere;
}

py::object compare_states(kv::Call& c) {
  py::object norm = kv::numpy().attr("linalg").attr("norm");
  py::object s1 = kv::asarray(c["state1"]), s2 = kv::asarray(c["state2"]);
  // Normalising first makes the overlap independent of the scale of either input.
  s1 = s1 / norm(s1);
  s2 = s2 / norm(s2);
  // numpy's vdot conjugates its first argument and flattens both, so this is the inner product of
  // s1 with s2.
  py::object inner = kv::numpy().attr("vdot")(s1, s2);
  const double overlap = kv::as_f64(kv::numpy().attr("abs")(inner));
  const double fidelity = overlap * overlap;
  // 1 - fidelity of nearly equal states is all rounding (and can fall below 0): it is taken as
  // (1 - overlap)(1 + overlap), with 1 - overlap = |s1 - e^{-i arg} s2|^2 / 2 from the states
  // aligned in phase, so identical states give exactly 0; then clipped to [0, 1].
  const Complex value = kv::as_c128(inner);
  // The factor that turns s2 into phase with s1. For s2 = i s1 the inner product is i, the factor
  // is -i, and the aligned difference is 0. With no overlap there is no phase to take, and 1
  // avoids a division by zero.
  const Complex turn = overlap > 0 ? std::conj(value) / overlap : Complex(1.0);
  py::object phase = kv::complex_number(turn);
  py::object aligned = s1.attr("ravel")() - phase * s2.attr("ravel")();
  const double gap = 0.5 * kv::as_f64(kv::numpy().attr("vdot")(aligned, aligned).attr("real"));
  // Here gap stands for 1 - overlap, so 2 - gap is 1 + overlap. For |0⟩ and an equal
  // superposition, gap is about 0.2929, the product 0.5 and the distance about 0.7071; orthogonal
  // states give gap 1 and distance 1.
  const double unlikeness = gap * (2.0 - gap);
  const double distance = std::sqrt(std::isnan(unlikeness) ? unlikeness : std::clamp(unlikeness, 0.0, 1.0));
  py::dict out;
  out["overlap"] = overlap;
  out["fidelity"] = fidelity;
  out["trace_distance"] = distance;
  // The limit applies to the squared overlap, so it corresponds to an overlap below 1e-5.
  out["are_orthogonal"] = py::bool_(fidelity < 1e-10);
  return out;
}

void define_StateVisualizer(kv::Module& mod) {
  visualizer_cls =
      mod.class_("StateVisualizer")
          .doc("Text views of states: amplitude listings, density grids, probability charts, Bloch spheres and "
               "the comparison of two pure states.")
          .def("visualize_statevector(self, state, threshold: float = 1e-10)", visualize_statevector)
          .def("visualize_density_matrix(self, rho, threshold: float = 1e-10)", visualize_density_matrix)
          .def("visualize_probabilities(self, state, top_k: int | None = None)", visualize_probabilities)
          .def("create_bloch_sphere(self, state)", create_bloch_sphere)
          .def("compare_states(self, state1, state2)", compare_states,
               "Overlap, fidelity and trace distance sqrt(1 - fidelity) of two pure states (the fidelity "
               "clipped to [0, 1], so equal states give 0.0).")
          .build();
}

// ---------------------------------------------------------------- visualize_state

constexpr const char* kUnknownMode = "Unknown mode: {}";

py::object visualize_state(kv::Call& c) {
  const std::string mode = c.str("mode");
  // A fresh visualizer for each call, used with the default threshold and top_k, since this
  // function takes neither.
  py::object visualizer = visualizer_cls();
  py::object state = c["state"];
  if (mode == "statevector") return visualizer.attr("visualize_statevector")(state);
  if (mode == "density") return visualizer.attr("visualize_density_matrix")(state);
  if (mode == "probabilities") return visualizer.attr("visualize_probabilities")(state);
  // Reached when no mode matched; the comparison is exact, so case and spaces count.
  kv::value_error(kv::sformat(kUnknownMode, kv::text(mode)));
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Text views of quantum states: amplitude listings, density-matrix grids, probability bar charts and "
          "Bloch-sphere pictures.");
    mod.attr("np", kv::numpy());
  // All three classes exist before visualize_state is registered, which builds a StateVisualizer
  // on each call.
  define_BlochVector(mod);
  define_BlochSphere(mod);
  define_StateVisualizer(mod);
  mod.def("visualize_state(state, mode: str = 'statevector')", visualize_state);
}
