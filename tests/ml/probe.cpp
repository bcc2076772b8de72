// Test-only module: small probes of the gradient family's shared helpers, one register_* per feature.
#include "kv/kv.h"

void register_moving_parts(kv::Module& mod);

KV_MODULE(m) {
  kv::Module mod(m);
  register_moving_parts(mod);
}
