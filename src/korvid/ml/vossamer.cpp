// korvid.ml.vossamer: a concurrent client of the IonQ job service's REST API.
// Every circuit is its own job (the service has no batch endpoint); the gain
// comes from overlapping the requests over one pooled aiohttp session.
#include <optional>

#include "kv/kv.h"

// Load-time imports: no Korvid module (asyncio, logging, time, aiohttp, multidict, yarl).

namespace {

using kv::make_coroutines;

// The default of base_url, spliced between single quotes into the text of the __init__ signature,
// so it may hold no quote. Paths such as "/jobs" are appended to it, hence no slash at the end.
constexpr const char* kDefaultBaseUrl = "https://api.ionq.co/v0.4";
// The cap applies after growth. From the default 0.2 s the waits are 0.2, 0.3, 0.45, 0.675 and so
// on up to about 3.42, then 5.0 from the ninth on. A first interval above 5 is waited once as
// given and then drops to 5.
constexpr double kMaxPollInterval = 5.0;
constexpr double kPollGrowth = 1.5;

// These handles are empty until the module body at the end runs; every function here reads them
// without a check, so all must be set while loading.
kv::Kept module;      // this module, which outlives everything it defines
kv::Kept job_status;  // JobStatus
kv::Kept record_cls;  // BatchJobResult
kv::Kept asyncio, aiohttp, yarl, multidict;
kv::Kept range_type;  // builtins.range

// `name` is the upper-case member name from kStates, not the service's lower-case word.
py::object member(const char* name) { return job_status.attr(name); }

// Both are looked up at each use, as the host's own calls would be (tests replace asyncio.sleep).
py::object async_sleep(py::handle seconds) { return asyncio.attr("sleep")(seconds); }

// Log lines go through the module's `logger`, looked up at each line, so the
// main program can speak as "__main__".
void log(int level, const std::string& message) { module.attr("logger").attr("log")(level, message); }
// 20, 30 and 40 are the logging module's INFO, WARNING and ERROR.
void log_info(const std::string& m) { log(20, m); }
void log_warning(const std::string& m) { log(30, m); }
void log_error(const std::string& m) { log(40, m); }

// The API key is a credential: it never reaches a log line or an error text.
std::string redact(std::string text, py::handle client) { return kv::redact(std::move(text), client.attr("api_key")); }

// The text of an error object (an outcome of gather), with the key redacted.
std::string outcome_text(py::handle error, py::handle client) { return redact(kv::str(error), client); }

// base_url + "/jobs/" + the encoded id, as a URL that nothing re-quotes or normalises.
py::object job_url(py::handle client, py::handle job_id) {
  py::object yarl_url = yarl.attr("URL");
  std::string base = kv::str(yarl_url(client.attr("base_url")));
  // the id's own UTF-8: text that has none (a lone surrogate) fails with the host's error
  if (!py::isinstance<py::str>(job_id)) kv::raise_argument_type("job_id", "str", job_id);
  // The size travels with the pointer, so a NUL inside the id does not cut it short. The buffer
  // belongs to the str object and is valid only while that object lives.
  Py_ssize_t size = 0;
  const char* id = PyUnicode_AsUTF8AndSize(job_id.ptr(), &size);
  if (!id) throw py::error_already_set();
  std::string text = base + "/jobs/" + kv::url_path_segment(std::string_view(id, static_cast<size_t>(size)));
  // `encoded` tells yarl that the text is already percent-encoded; without it yarl would quote the
  // escapes of the id anew and could address another path.
  return yarl_url(text, py::arg("encoded") = true);
}

// Names the last three arguments of the constructor call in raise_for_status, in that order; the
// request info and the history before them go by position.
kv::Keywords kw_error_fields{"status", "message", "headers"};

// The library's error for an error status carries the request's headers, and with them the
// credential, into its repr: the same kind of error, with the status, message and the response's
// headers, and no request headers.
void raise_for_status(py::handle response) {
  try {
    response.attr("raise_for_status")();
  } catch (py::error_already_set& e) {
    // Errors of other kinds pass unchanged, since only this one carries a request_info to strip.
    if (!e.matches(py::object(aiohttp.attr("ClientResponseError")))) throw;
    py::object error = e.value(), info = error.attr("request_info");
    py::object no_headers = kv::call(multidict.attr("CIMultiDictProxy"), kv::call(multidict.attr("CIMultiDict")));
    py::object bare = kv::call(aiohttp.attr("RequestInfo"), info.attr("url"), info.attr("method"), no_headers,
                               info.attr("real_url"));
    // The class is taken from the caught error, so a subclass stays that subclass and the caller's
    // except clauses still match. It must accept the same five arguments as ClientResponseError.
    py::object plain = kv::call(kv::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))), kw_error_fields, bare,
                                error.attr("history"), error.attr("status"), error.attr("message"),
                                error.attr("headers"));
    kv::raise_object(plain);
  }
}

// One request: raise_for_status, then the JSON body when asked for. Replies are read as
// JSON whatever content type they claim, so a body that is not JSON fails decoding.
kv::Coro exchange(py::object request, bool read_json) {
  // `request` is what the session's get, post or delete returns, an async context manager:
  // entering it sends the request, and leaving it releases the connection, also when the status
  // check or the decoding throws.
  return kv::async_with(std::move(request), [read_json](py::object response) -> kv::Coro {
    raise_for_status(response);
    if (!read_json) co_return py::none();
    // A content_type of None turns off aiohttp's check of the reply's Content-Type header.
    py::object body = co_await response.attr("json")(py::arg("content_type") = py::none());
    co_return body;
  });
}

// asyncio.gather(*coros, return_exceptions=True)
py::object gather_all(const py::list& coros) {
  // Outcomes come back in the order of `coros`, whichever finishes first, and a failure takes its
  // place in the list as a value. Callers rely on that to match outcome i with input i.
  return asyncio.attr("gather")(*coros, py::arg("return_exceptions") = true);
}

// BaseException rather than Exception, because asyncio's CancelledError derives from BaseException
// alone and can also appear among the outcomes of gather.
bool is_exception(py::handle o) { return py::isinstance(o, PyExc_BaseException); }

// ---------------------------------------------------------------- JobStatus, BatchJobResult

constexpr std::pair<const char*, const char*> kStates[] = {{"READY", "ready"},         {"SUBMITTED", "submitted"},
                                                           {"RUNNING", "running"},     {"COMPLETED", "completed"},
                                                           {"CANCELED", "canceled"},   {"FAILED", "failed"}};

// Each value is the service's own lower-case word, so that get_job_status can turn a reply into a
// member by calling the class with it. The upper-case names are what member() looks up.
void define_JobStatus(kv::Module& mod) {
  kv::ClassDef cls = mod.plain_enum("JobStatus");
  cls.doc("IonQ job status states");
  for (auto [name, value] : kStates) cls.member(name, value);
  job_status = cls.build();
}

void define_BatchJobResult(kv::Module& mod) {
  // The last three fields default to None, which lets failed_record and get_job_result pass only
  // what they know.
  record_cls = mod.record("BatchJobResult")
                   .doc("Result from batch job execution. `measurements` holds the service's outcome "
                        "probabilities, keyed by the outcome's decimal number with qubit 0 its lowest bit "
                        "(\"3\": qubits 0 and 1 read 1); None when the record names no results.")
                   .field("job_id", "str")
                   .field("status", "JobStatus")
                   .field("measurements", "Optional[Dict[str, float]]", py::none())
                   .field("error", "Optional[str]", py::none())
                   .field("execution_time_ms", "Optional[float]", py::none())
                   .build();
}

// A FAILED record made on this side, for a timeout or a poll that raised; the service may hold
// another status for the job. `error` is stored as given, so a caller must redact it first.
py::object failed_record(py::handle job_id, const std::string& error) {
  return record_cls(py::arg("job_id") = job_id, py::arg("status") = member("FAILED"), py::arg("error") = error);
}

// ---------------------------------------------------------------- IonQConcurrentClient

void client_init(kv::Call& c) {
  py::handle self = c.self();
  self.attr("api_key") = c["api_key"];
  self.attr("base_url") = c["base_url"];
  // This limit holds for each HTTP request by itself, including its wait for a free pooled
  // connection. The `timeout` argument of get_results_parallel is separate and bounds the polling
  // of a job.
  self.attr("timeout") = aiohttp.attr("ClientTimeout")(py::arg("total") = c["timeout"]);
  self.attr("retry_attempts") = c["retry_attempts"];
  // No session yet: aiohttp ties a session to the running event loop, and the constructor may be
  // called outside one. ensure_session makes it on first use.
  self.attr("session") = py::none();
  self.attr("max_connections") = c["max_connections"];
  self.attr("total_api_calls") = py::int_(0);
  self.attr("total_circuits_submitted") = py::int_(0);
  self.attr("api_calls_saved") = py::int_(0);
}

// Nothing here suspends: concurrent callers on one loop never see a half-made session.
kv::Coro ensure_session(kv::Call c) {
  py::handle self = c.self();
  py::object session = self.attr("session");
  // None before the first use, closed after close(): in both cases a new session is made, so a
  // client can be used again after it was closed.
  if (session.is_none() || kv::is_true(session.attr("closed"))) {
    // The pool is what limits concurrency. gather starts every coroutine at once, and those beyond
    // the limit wait for a connection: with 20 circuits and a limit of 5, at most 5 requests are
    // under way.
    py::object connector = aiohttp.attr("TCPConnector")(py::arg("limit") = self.attr("max_connections"));
    py::dict headers;
    // As a default header of the session, the key goes out with every request made through it,
    // whatever the address. This is why probabilities_url checks the origin before get_job_result
    // makes a request.
    headers["Authorization"] = "Bearer " + kv::str(self.attr("api_key"));
    headers["Content-Type"] = "application/json";
    self.attr("session") = aiohttp.attr("ClientSession")(py::arg("connector") = connector,
                                                         py::arg("timeout") = self.attr("timeout"),
                                                         py::arg("headers") = headers);
  }
  co_return py::none();
}

kv::Coro client_aenter(kv::Call c) {
  co_await c.self().attr("_ensure_session")();
  co_return c.self();
}

kv::Coro client_aexit(kv::Call c) {
  co_await c.self().attr("close")();
  // None is falsy, so an exception raised inside the `async with` body goes on to the caller after
  // the session is closed.
  co_return py::none();
}

constexpr const char* kSubmittingBatch = "Submitting batch of {} circuits to {} (shots={})";
constexpr const char* kBatchSubmitted = "Batch submission complete: {} circuits, {:.2f}ms total, {:.2f}ms per circuit";

kv::Coro submit_batch(kv::Call c) {
  py::handle self = c.self();
  // Lets the method work without `async with`; the caller then has to call close().
  co_await self.attr("_ensure_session")();
  double start = kv::host_time();
  Py_ssize_t n = py::len(c["circuits"]);
  log_info(kv::sformat(kSubmittingBatch, n, c["target"], c["shots"]));
  // Throws if any circuit failed for good, and then the counters below stay as they were.
  py::object job_ids =
      co_await self.attr("_submit_concurrent")(c["circuits"], c["target"], c["shots"], c["name_prefix"]);
  double submit_ms = (kv::host_time() - start) * 1000.0;
  py::object count = py::int_(n);
  // Both counters grow by the number of circuits, once the whole batch is accepted; retries are
  // not counted. They are host ints read and written as attributes, so they do not overflow.
  for (const char* counter : {"total_circuits_submitted", "total_api_calls"})
    self.attr(counter) = py::object(self.attr(counter)) + count;
  // an empty batch has no per-circuit time; it is shown as 0.00
  double per_circuit = n > 0 ? submit_ms / static_cast<double>(n) : 0.0;
  // The per-circuit figure is elapsed time divided by the count, not the latency of a request: 20
  // overlapping circuits in 1000 ms show 50.00 ms each. Waits between retries are part of it.
  log_info(kv::sformat(kBatchSubmitted, n, py::float_(submit_ms), py::float_(per_circuit)));
  co_return job_ids;
}

constexpr const char* kCircuitSubmissionFailed = "Circuit {} submission failed: {}";

kv::Coro submit_concurrent(kv::Call c) {
  py::handle self = c.self();
  std::string prefix = c.str("name_prefix");
  py::object submit = self.attr("_submit_single_with_retry");
  py::list coros = make_coroutines(c["circuits"], [&](py::handle circuit, Py_ssize_t i) {
    // Job names are the prefix and the circuit's index from 0: "batch" gives batch_0, batch_1 and
    // so on. The index is also the one named in the failure message below.
    return submit(circuit, c["target"], c["shots"], prefix + "_" + std::to_string(i));
  });
  // Returns only when every submission has ended, so one failure does not stop the others.
  py::object outcomes = co_await gather_all(coros);
  Py_ssize_t i = 0;
  for (py::handle outcome : outcomes) {
    if (is_exception(outcome)) {
      log_error(kv::sformat(kCircuitSubmissionFailed, py::int_(i), kv::text(outcome_text(outcome, self))));
      // The first failure in circuit order is raised, not the first in time. Jobs that were
      // accepted stay with the service, and their ids are not returned.
      kv::raise_object(outcome);
    }
    ++i;
  }
  co_return py::list(outcomes);
}

constexpr const char* kGaveUp = "Submission failed after {} attempts";
constexpr const char* kRetrying = "Submission failed (attempt {}), retrying in {}s: {}";

// Attempts are counted and waits doubled in host ints, so any retry_attempts behaves
// as in Python (the waits are 2 ** attempt).
kv::Coro submit_single_with_retry(kv::Call c) {
  py::handle self = c.self();
  py::object attempts = kv::to_int(self.attr("retry_attempts"), "retry_attempts");
  py::object last = attempts - py::int_(1);
  // With retry_attempts 3 the attempts are 0, 1 and 2: a wait of 1 s follows the first failure, 2
  // s the second, and the third is logged and thrown at once.
  for (py::handle each : range_type(attempts)) {
    py::object attempt = py::reinterpret_borrow<py::object>(each);
    // The text is carried out of the handler because C++ does not allow co_await inside a catch
    // block; the wait has to come after it.
    std::string failure;
    try {
      py::object job_id = co_await self.attr("_submit_single")(c["circuit"], c["target"], c["shots"], c["name"]);
      co_return job_id;
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;  // cancellation is not a failed attempt
      if (attempt.equal(last)) {
        log_error(kv::sformat(kGaveUp, py::str(attempts)));
        throw;
      }
      failure = redact(kv::error_text(e), self);
    }
    // 1 << attempt is 2 ** attempt: 1, 2, 4, 8 seconds. The log line counts attempts from 1, hence
    // the + 1 there.
    py::object wait = py::int_(1) << attempt;
    log_warning(kv::sformat(kRetrying, py::str(attempt + py::int_(1)), py::str(wait), kv::text(failure)));
    co_await async_sleep(wait);
  }
  // Reached only when the range is empty, that is with retry_attempts of 0 or less: no request is
  // sent and the job id is None.
  co_return py::none();
}

constexpr const char* kBadJobId = "Submission reply 'id' must be text or null, got {}";

kv::Coro submit_single(kv::Call c) {
  py::handle self = c.self();
  py::dict payload;
  payload["target"] = c["target"];
  payload["shots"] = c["shots"];
  payload["name"] = c["name"];
  // The circuit goes into the payload untouched; no unit or gate is converted on the way.
  payload["input"] = c["circuit"];
  std::string url = kv::str(self.attr("base_url")) + "/jobs";
  py::object reply =
      co_await exchange(self.attr("session").attr("post")(url, py::arg("json") = payload), true);
  // A reply without "id" raises KeyError here, while a null id passes the check below and is
  // returned as None. job_url later takes only text.
  py::object job_id = reply[py::str("id")];
  if (!job_id.is_none() && !py::isinstance<py::str>(job_id))
    kv::type_error(kv::sformat(kBadJobId, kv::text(kv::type_name(job_id))));
  co_return job_id;
}

constexpr const char* kPollingFor = "Polling for {} job results...";
constexpr const char* kJobPollingFailed = "Job {} polling failed: {}";
constexpr const char* kPollingComplete = "Polling complete: {}/{} successful, {:.2f}ms total";

kv::Coro get_results_parallel(kv::Call c) {
  py::handle self = c.self();
  co_await self.attr("_ensure_session")();
  // Taken once for the whole call, for the log line only; each poll keeps its own start for its
  // timeout.
  double start = kv::host_time();
  py::object job_ids = c["job_ids"];
  Py_ssize_t n = py::len(job_ids);
  log_info(kv::sformat(kPollingFor, py::int_(n)));
  py::object poll = self.attr("_poll_single_job");
  py::list coros = make_coroutines(
      job_ids, [&](py::handle job_id, Py_ssize_t) { return poll(job_id, c["polling_interval"], c["timeout"]); });
  py::object outcomes = co_await gather_all(coros);
  // A list copy, so that ids can be indexed next to the outcomes. `job_ids` has been measured and
  // walked before this, so it must be a sized collection that can be walked again, not a
  // generator.
  py::list ids(job_ids);
  py::list results;
  long long completed = 0;
  py::object done = member("COMPLETED");
  Py_ssize_t i = 0;
  for (py::handle outcome : outcomes) {
    // Outcome i belongs to id i. An id given twice is polled twice and yields two records.
    py::object job_id = ids[i++];
    py::object record = py::reinterpret_borrow<py::object>(outcome);
    // Ordinary errors inside the polling loop are handled there; what arrives here is the rest,
    // such as a cancelled poll. It becomes a FAILED record, so one job does not cost the caller
    // the results of the others.
    if (is_exception(outcome)) {
      std::string text = outcome_text(outcome, self);
      log_error(kv::sformat(kJobPollingFailed, py::str(job_id), kv::text(text)));
      record = failed_record(job_id, text);
    }
    if (kv::equal(record.attr("status"), done)) ++completed;
    results.append(record);
  }
  double poll_ms = (kv::host_time() - start) * 1000.0;
  log_info(kv::sformat(kPollingComplete, py::int_(completed), py::int_(n), py::float_(poll_ms)));
  co_return results;
}

constexpr const char* kPollError = "Error polling job {}: {}";

constexpr const char* kTimedOut = "Timeout after {!r}s";

kv::Coro poll_single_job(kv::Call c) {
  py::handle self = c.self();
  py::object job_id = c["job_id"];
  double start = kv::host_time();
  double interval = c.f64("polling_interval");
  double timeout = c.f64("timeout");
  py::object done = member("COMPLETED"), failed = member("FAILED"), canceled = member("CANCELED");
  while (true) {
    // Checked only between rounds, so a poll can outlast its timeout by the requests and the wait
    // of one round: with a timeout of 120 s, a round begun at 119 s that then waits 5 s ends after
    // 124 s. The record says FAILED, but the job is not cancelled at the service.
    if (kv::host_time() - start > timeout) co_return failed_record(job_id, kv::sformat(kTimedOut, c["timeout"]));
    std::optional<std::string> failure;  // its text, redacted
    try {
      py::object status = co_await self.attr("_get_job_status")(job_id);
      if (kv::equal(status, done) || kv::equal(status, failed) || kv::equal(status, canceled)) {
        // Runs inside the same try as the status request: if reading the result fails, the error
        // is logged and the next round starts again from the status, until the timeout.
        py::object record = co_await self.attr("_get_job_result")(job_id, status);
        co_return record;
      }
      co_await async_sleep(py::float_(interval));
      // The interval grows only after a round that found the job unfinished. After an error the
      // wait below uses the current interval without raising it.
      interval = std::min(interval * kPollGrowth, kMaxPollInterval);
    } catch (py::error_already_set& e) {
      // Cancellation must leave the loop here; swallowing it would keep a cancelled task polling.
      if (!kv::is_ordinary_error(e)) throw;
      failure = redact(kv::error_text(e), self);
    }
    // Outside the handler for the same reason as in the retry loop: the wait needs co_await.
    if (failure) {
      log_error(kv::sformat(kPollError, py::str(job_id), kv::text(*failure)));
      co_await async_sleep(py::float_(interval));
    }
  }
}

kv::Coro get_job_status(kv::Call c) {
  py::handle self = c.self();
  py::object reply = co_await exchange(self.attr("session").attr("get")(job_url(self, c["job_id"])), true);
  py::object text = reply[py::str("status")];
  // The lookup is by value: "completed" gives the COMPLETED member, which poll_single_job compares
  // with.
  co_return job_status(text);
}

constexpr const char* kNoProbabilities =
    "Job {} names its results {!r} but no 'probabilities' with a 'url': its outcomes cannot be read";
constexpr const char* kResultsElsewhere =
    "Job {} names its probabilities at {}, outside the service at {}: the API key is not sent there";
constexpr const char* kNotProbabilities = "Job {} probabilities at {} are not a JSON object of outcomes, got {}";

// Where the record names its probabilities (v0.4: "results": {"probabilities": {"url": ...}}), read
// against the service's address and only on its own origin, which the session's key is meant for.
py::object probabilities_url(py::handle client, py::handle job_id, py::handle results) {
  // An empty py::object stands for "not there". Each level is tested before the next is read, so a
  // missing key or a value of another type ends in the one error below.
  py::object entry = py::isinstance<py::dict>(results) ? kv::get_or(results, "probabilities") : py::object();
  py::object url = entry && py::isinstance<py::dict>(entry) ? kv::get_or(entry, "url") : py::object();
  if (!url || !py::isinstance<py::str>(url)) kv::value_error(kv::sformat(kNoProbabilities, job_id, results));
  py::object base = yarl.attr("URL")(client.attr("base_url"));
  py::object address = base.attr("join")(yarl.attr("URL")(url, py::arg("encoded") = true));
  // An origin is scheme, host and port together, so the same host over plain http is refused as
  // well. The test has to follow the join, since a relative address has no origin of its own.
  if (!kv::equal(address.attr("origin")(), base.attr("origin")()))
    kv::value_error(kv::sformat(kResultsElsewhere, job_id, address, base));
  return address;
}

kv::Coro get_job_result(kv::Call c) {
  py::handle self = c.self();
  py::object job_id = c["job_id"], status = c["status"];
  // The job's record is fetched anew; the status passed in only selects which of its fields are
  // read.
  py::object reply = co_await exchange(self.attr("session").attr("get")(job_url(self, job_id)), true);
  py::dict fields;
  fields["job_id"] = job_id;
  fields["status"] = status;
  if (kv::equal(status, member("COMPLETED"))) {
    // the results inline ("data": {"histogram": ...}), else where the record names them
    py::object data = kv::contains(reply, py::str("data")) ? py::object(reply["data"]) : py::object();
    py::object histogram = data ? kv::get_or(data, "histogram") : py::object();
    py::object results = reply.attr("get")("results");
    // A null or empty "results" counts as naming none.
    bool names_results = !results.is_none() && kv::is_true(results);
    // An inline histogram wins and saves the second request. Otherwise the named address is read;
    // "data" without a histogram gives an empty dict, and a record with neither leaves
    // measurements at None.
    if (histogram) {
      fields["measurements"] = histogram;
    } else if (names_results) {
      py::object address = probabilities_url(self, job_id, results);
      py::object probabilities = co_await exchange(self.attr("session").attr("get")(address), true);
      // Any JSON value decodes without error, so the type is checked here before a list or a
      // number could pass as measurements.
      if (!py::isinstance<py::dict>(probabilities))
        kv::value_error(kv::sformat(kNotProbabilities, job_id, address, kv::text(kv::type_name(probabilities))));
      fields["measurements"] = probabilities;
    } else if (data) {
      fields["measurements"] = py::dict();
    }
    // The value of "execution_time" is stored as the service sent it, without conversion, and is
    // None when the key is missing.
    if (data || names_results) fields["execution_time_ms"] = reply.attr("get")("execution_time");
  } else if (kv::equal(status, member("FAILED"))) {
    if (kv::contains(reply, py::str("failure"))) fields["error"] = reply["failure"].attr("get")("error");
  }
  // Passed as keywords, so fields not set above take the record's defaults. A canceled job matches
  // neither branch and carries only its id and status.
  co_return record_cls(**fields);
}

kv::Coro cancel_single_job(kv::Call c) {
  py::handle self = c.self();
  // A DELETE on the job's own address. Only the status of the reply matters, so its body is not
  // read.
  co_await exchange(self.attr("session").attr("delete")(job_url(self, c["job_id"])), false);
  co_return py::none();
}

constexpr const char* kCanceled = "Canceled {} jobs";

kv::Coro cancel_jobs(kv::Call c) {
  py::handle self = c.self();
  py::object cancel = self.attr("_cancel_single_job");
  py::list coros = make_coroutines(c["job_ids"], [&](py::handle job_id, Py_ssize_t) { return cancel(job_id); });
  co_await gather_all(coros);  // a failed cancellation is not worth reporting
  log_info(kv::sformat(kCanceled, py::len(coros)));
  co_return py::none();
}

kv::Coro client_close(kv::Call c) {
  py::object session = c.self().attr("session");
  // A second close() does nothing. The closed session stays in the attribute, where ensure_session
  // recognises it and replaces it.
  if (!session.is_none() && !kv::is_true(session.attr("closed"))) co_await session.attr("close")();
  co_return py::none();
}

py::object get_stats(kv::Call& c) {
  py::handle self = c.self();
  py::object calls = self.attr("total_api_calls");
  py::object circuits = self.attr("total_circuits_submitted");
  py::dict stats;
  stats["total_api_calls"] = calls;
  stats["total_circuits_submitted"] = circuits;
  stats["api_calls_saved"] = self.attr("api_calls_saved");
  // Host division, so 20 circuits over 20 calls give 1.0; before any submission the int 0 is
  // returned instead of dividing by zero.
  stats["avg_circuits_per_call"] = calls > py::int_(0) ? circuits / calls : py::object(py::int_(0));
  return stats;
}

void define_IonQConcurrentClient(kv::Module& mod) {
  // The signature texts fix the parameter names that the functions read through c["..."], and the
  // method names are those looked up with self.attr at run time. Renaming either means changing
  // both sides.
  mod.class_("IonQConcurrentClient")
      .doc("Concurrent client of the IonQ job service: one pooled HTTP session, concurrent "
           "submission with retries, parallel polling with growing intervals. Circuits are sent as given, "
           "in the service's units (see the module's note on units: native phases in turns).")
      .def("__init__(self, api_key: str, max_connections: int = 5, timeout: float = 120.0, "
           "retry_attempts: int = 3, base_url: str = '" +
               std::string(kDefaultBaseUrl) + "')",
           client_init)
      .def_async("__aenter__(self)", client_aenter)
      .def_async("__aexit__(self, exc_type, exc_val, exc_tb)", client_aexit)
      .def_async("_ensure_session(self)", ensure_session, "Opens the pooled session when none is open.")
      .def_async("submit_batch(self, circuits: list, target: str = 'simulator', shots: int = 1000, "
                 "name_prefix: str = 'batch')",
                 submit_batch, "Submits every circuit as its own job, concurrently; returns the job ids in order.")
      .def_async("_submit_concurrent(self, circuits: list, target: str, shots: int, name_prefix: str)",
                 submit_concurrent)
      .def_async("_submit_single_with_retry(self, circuit: dict, target: str, shots: int, name: str)",
                 submit_single_with_retry)
      .def_async("_submit_single(self, circuit: dict, target: str, shots: int, name: str)", submit_single)
      .def_async("get_results_parallel(self, job_ids: list, polling_interval: float = 0.2, timeout: float = 120.0)",
                 get_results_parallel,
                 "Polls every job concurrently; one BatchJobResult per job id, in order. A completed job's\n"
                 "probabilities are read inline (\"data\": {\"histogram\": ...}) or from the address its record\n"
                 "names (\"results\": {\"probabilities\": {\"url\": ...}}, IonQ's v0.4 form), only on the\n"
                 "service's own origin.")
      .def_async("_poll_single_job(self, job_id: str, polling_interval: float, timeout: float)", poll_single_job)
      .def_async("_get_job_status(self, job_id: str)", get_job_status)
      .def_async("_get_job_result(self, job_id: str, status: JobStatus)", get_job_result)
      .def_async("cancel_jobs(self, job_ids: list)", cancel_jobs, "Asks the service to cancel every job.")
      .def_async("_cancel_single_job(self, job_id: str)", cancel_single_job)
      .def_async("close(self)", client_close, "Closes the session.")
      .def("get_stats(self)", get_stats, "Submission counters.")
      .build();
}

// ---------------------------------------------------------------- example

py::dict gate(std::initializer_list<std::pair<const char*, py::object>> entries) {
  py::dict d;
  for (auto& [k, v] : entries) d[k] = v;
  return d;
}

py::list sample_circuits() {
  py::list circuits;
  // Twenty equal circuits, each with its own dictionaries: h on qubit 0, then cnot onto qubit 1.
  // Ideally the outcomes "0" and "3" come with probability 0.5 each.
  for (int i = 0; i < 20; ++i) {
    py::list ops;
    ops.append(gate({{"gate", py::str("h")}, {"target", py::int_(0)}}));
    ops.append(gate({{"gate", py::str("cnot")}, {"control", py::int_(0)}, {"target", py::int_(1)}}));
    circuits.append(gate({{"qubits", py::int_(2)}, {"circuit", ops}}));
  }
  return circuits;
}

constexpr const char* kCompletedCircuits = "Completed {} circuits";

kv::Coro example_batch_submission(kv::Call) {
  py::object client =
      module.attr("IonQConcurrentClient")(py::arg("api_key") = "set_via_envr", py::arg("max_connections") = 5);
  // Entering opens the session and leaving closes it, also when submitting or polling throws.
  co_await kv::async_with(client, [](py::object entered) -> kv::Coro {
    py::object job_ids = co_await entered.attr("submit_batch")(sample_circuits(), py::arg("target") = "simulator",
                                                              py::arg("shots") = 1000);
    py::object results = co_await entered.attr("get_results_parallel")(job_ids);
    long long completed = 0;
    py::object done = member("COMPLETED");
    for (py::handle r : results)
      if (kv::equal(r.attr("status"), done)) ++completed;
    log_info(kv::sformat(kCompletedCircuits, py::int_(completed)));

    co_return py::none();
  });
  co_return py::none();
}

void define_example_batch_submission(kv::Module& mod) {
  mod.def_async("example_batch_submission()", example_batch_submission, "Example of using IonQConcurrentClient");
}

// Run as the main program: the example once, on a new event loop, logging as "__main__".
void main_program(kv::Call&) {
  // Kept so that both ways out, the normal one and the exception, put it back; otherwise later log
  // lines of this module would still speak as "__main__".
  py::object own_logger = module.attr("logger");
  module.attr("logger") = kv::import("logging").attr("getLogger")("__main__");
  try {
    asyncio.attr("run")(module.attr("example_batch_submission")());
  } catch (...) {
    module.attr("logger") = own_logger;
    throw;
  }
  module.attr("logger") = own_logger;
}

void define_main(kv::Module& mod) { kv::main_entry(mod, main_program); }

}  // namespace

KV_MODULE(mod) {
  mod.doc("Concurrent client of the IonQ job service, with its job records.\n\n"
          "Units: each circuit is sent exactly as the caller gives it, so it must hold the service's units: "
          "native GPI and GPI2 phases in turns, the MS angle in IonQ's units (0.25 fully entangling), with "
          "\"gateset\": \"native\" beside native gates; qis rotations in radians. korvid.ml.wendolith's "
          "IonQNativeGateCompiler gives radians (MS pi/4): divide its phases by 2*pi and its MS angle by pi, "
          "and mark the circuit native, as korvid.ml.gallivorn's CircuitBatchManagerV34 does.");
  module = mod.handle();
  asyncio = kv::import("asyncio");
  kv::import("logging");
  aiohttp = kv::import("aiohttp");
  multidict = kv::import("multidict");
  yarl = kv::import("yarl");
  range_type = kv::import("builtins").attr("range");
  // log() fetches this attribute by name for each line, so it must exist before any method runs,
  // and replacing it redirects all the module's log lines.
  mod.attr("logger", mod.logger().handle());
  define_JobStatus(mod);
  define_BatchJobResult(mod);
  define_IonQConcurrentClient(mod);
  define_example_batch_submission(mod);
  define_main(mod);
}
