// korvid.runtime._client_base: BackendClient, the base of the executor's backend clients.
// It sits in a module of its own so that korvid.runtime.mirrowen (whose IonQClient builds
// yarrowen's adapter) and korvid.runtime.yarrowen (whose adapter derives from the base)
// each import it without importing each other back. Users import it from mirrowen.
#include "kv/kv.h"

// Load-time imports: no Korvid module.

KV_MODULE(mod) {
  mod.doc("The plain base class of the async executor's backend clients; offered by korvid.runtime.mirrowen.");
  mod.class_("BackendClient")
      .doc("Base of the executor's backend clients.\n\n"
           "A client offers four coroutines: submit_batch(circuits) -> job id, get_status(job_id) -> "
           "'submitted' | 'running' | 'completed' | 'failed', get_results(job_id) -> one result per circuit, "
           "and cancel_job(job_id).")
      .build();
  // where users import it from, and where pickles of its instances look it up
  mod.handle().attr("BackendClient").attr("__module__") = "korvid.runtime.mirrowen";
}
