#include "engine/adjoint.h"

namespace engine {

Matrix AdjointMatrix(const Op& op) {
  Matrix m = op.kind == GateKind::kMatrix ? op.matrix : GateMatrix(op.kind, op.params.data(), op.num_params);
  std::size_t dim = 1;
  while (dim * dim < m.size()) dim <<= 1;
  Matrix out(m.size());
  for (std::size_t r = 0; r < dim; ++r)
    for (std::size_t c = 0; c < dim; ++c) out[c * dim + r] = std::conj(m[r * dim + c]);
  return out;
}

Matrix DerivativeMatrix(const Op& op, unsigned j) {
  if (op.kind == GateKind::kMatrix || j >= op.num_params)
    throw std::invalid_argument("the operation has no such angle");
  // The gate's entries hold the frequencies 0 and +-w of the angle, so the state's reach 2w: half
  // the spectrum's top (1/2 for RX, RY and RZ, 1 for the native gates' angles).
  const AngleSpectrum spectrum = InfoOf(op.kind).spectra[j];
  const double w = spectrum.max * spectrum.base / 2;
  const double shift = std::numbers::pi / (2 * w);
  std::array<double, 3> p = op.params;
  // reduced first: the shift added to a huge angle would be rounded away
  const double at = PrincipalAngle(op.kind, op.params[j]);
  p[j] = at + shift;
  Matrix plus = GateMatrix(op.kind, p.data(), op.num_params);
  p[j] = at - shift;
  Matrix minus = GateMatrix(op.kind, p.data(), op.num_params);
  for (std::size_t i = 0; i < plus.size(); ++i) plus[i] = w * (plus[i] - minus[i]) / 2.0;
  return plus;
}

}  // namespace engine
