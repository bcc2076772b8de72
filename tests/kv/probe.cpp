// Test-only module: small probes of the toolkit, one register_* per feature.
#include "kv/kv.h"

// These functions are defined in other source files, with no shared header. A new probe needs both
// a declaration here and a call below: without the call its functions are simply absent from the
// module, and without a definition the link fails.
void register_signatures(kv::Module& mod);
void register_classes(kv::Module& mod);
void register_coroutines(kv::Module& mod);
void register_host(kv::Module& mod);
void register_array(kv::Module& mod);
void register_digest(kv::Module& mod);
void register_call(kv::Module& mod);
void register_files(kv::Module& mod);
void register_text_builder(kv::Module& mod);
void register_json_text(kv::Module& mod);
void register_records(kv::Module& mod);
void register_ops(kv::Module& mod);
void register_number_text(kv::Module& mod);
void register_kinds(kv::Module& mod);
void register_walk(kv::Module& mod);
void register_exact(kv::Module& mod);

KV_MODULE(m) {
  // A single wrapper is passed to each register function, so their names share one namespace and
  // must not clash.
  kv::Module mod(m);
  register_signatures(mod);
  register_classes(mod);
  register_coroutines(mod);
  register_host(mod);
  register_array(mod);
  register_digest(mod);
  register_call(mod);
  register_files(mod);
  register_text_builder(mod);
  register_json_text(mod);
  register_records(mod);
  register_ops(mod);
  register_number_text(mod);
  register_kinds(mod);
  register_walk(mod);
  register_exact(mod);
}
