// Probes of engine/sampler.h.
#include "engine/sampler.h"
#include "probe.h"

namespace {

// Splits the pairs into two parallel arrays in their given order: (0, 5), (3, 2) becomes [0, 3]
// and [5, 2]. It creates Python objects, so the caller must hold the interpreter lock. Empty
// counts give two empty arrays.
py::tuple CountsToArrays(const engine::Counts& counts) {
  py::array_t<std::uint64_t> idx(py::ssize_t(counts.size())), cnt(py::ssize_t(counts.size()));
  auto* pi = idx.mutable_data();
  auto* pc = cnt.mutable_data();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    pi[i] = counts[i].first;
    pc[i] = counts[i].second;
  }
  return py::make_tuple(idx, cnt);
}

}  // namespace

void register_sampler(py::module_& m) {
  m.def("sample_counts", [](CArray a, std::uint64_t shots, std::uint64_t seed, int threads) {
    State s = ViewOf(a);
    // Declared outside the block so that the result survives it, while the lock is back before the
    // arrays are built.
    engine::Counts counts;
    {
      py::gil_scoped_release nogil;
      // The generic lambda is compiled once per loop policy that WithPolicy may pass, with threads
      // deciding which one runs.
      counts = WithPolicy(threads, [&](auto pf) { return engine::SampleCounts(pf, s, shots, seed); });
    }
    return CountsToArrays(counts);
  }, py::arg("state"), py::arg("shots"), py::arg("seed"), py::arg("threads") = -1);
  m.def("sample_probabilities", [](py::array_t<double, py::array::c_style | py::array::forcecast> p,
                                   std::uint64_t shots, std::uint64_t seed) {
    engine::Counts counts;
    {
      py::gil_scoped_release nogil;
      // The weights go in as given, with no scaling here, and the loop is sequential.
      counts = engine::SampleProbabilities(engine::SequentialFor{}, p.data(), index_t(p.size()), shots, seed);
    }
    return CountsToArrays(counts);
  });
  m.def("binomial", [](std::uint64_t n, double p, std::size_t draws, std::uint64_t seed) {
    std::vector<std::uint64_t> out(draws);
    {
      py::gil_scoped_release nogil;
      engine::detail::Generator rng(seed);
      // One generator serves all the draws, so each continues the stream where the last one
      // stopped. Seeding inside the loop would restart it every time.
      for (auto& k : out) k = engine::detail::Binomial(rng, n, p);
    }
    // Given only a pointer and no owner, the array constructor copies the data, so the local
    // vector may die on return.
    return py::array_t<std::uint64_t>(py::ssize_t(out.size()), out.data());
  });
  m.def("shots", [](CArray a, std::uint64_t shots, std::uint64_t seed) {
    State s = ViewOf(a);
    std::vector<index_t> order;
    {
      py::gil_scoped_release nogil;
      // The shuffle gets seed + 1, so it does not start from the seed that produced the counts.
      // The sum is unsigned, so the largest seed wraps to 0.
      order = engine::ShotsFromCounts(engine::SampleCounts(engine::SequentialFor{}, s, shots, seed), seed + 1);
    }
    return py::array_t<std::uint64_t>(py::ssize_t(order.size()), order.data());
  });
  // ShotsFromCounts on given counts, so a test can fix them and study the order alone.
  m.def("shuffle_counts", [](const std::vector<std::uint64_t>& indices, const std::vector<std::uint64_t>& counts,
                             std::uint64_t seed) {
    // The loop below indexes both vectors by the length of the first, so unequal lengths must be
    // refused beforehand.
    if (indices.size() != counts.size()) throw std::invalid_argument("one count per index");
    engine::Counts given;
    // Pairs are passed on in the caller's order, and repeated indices are not merged.
    for (std::size_t i = 0; i < indices.size(); ++i) given.emplace_back(index_t(indices[i]), counts[i]);
    std::vector<index_t> order = engine::ShotsFromCounts(given, seed);
    return py::array_t<std::uint64_t>(py::ssize_t(order.size()), order.data());
  });
}
