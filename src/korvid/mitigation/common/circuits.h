// What the mitigation modules that rebuild circuits gate by gate (korvid.mitigation.tindelm,
// tremmeloc) share: korvid.core's Gate record beside the circuit model of
// korvid/common/circuit_calls.h and the names of a circuit's and a gate's fields. Header-only.
#pragma once
#include "korvid/common/circuit_calls.h"
#include "kv/kv.h"

namespace korvid::mitigation {

using core::circuit_calls::model;

inline kv::Kept gate_record;  // korvid.core's Gate

// The circuit model and the Gate record, from korvid.core at load.
inline void load_circuit_model() {
  model.load();
  gate_record = kv::import_from("korvid.core", "Gate");
}

inline kv::Name s_gates{"gates"}, s_n_qubits{"n_qubits"}, s_gate_type{"gate_type"}, s_targets{"targets"},
    s_controls{"controls"}, s_parameters{"parameters"};

}  // namespace korvid::mitigation
