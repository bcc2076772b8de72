// korvid.storage.darnwell: model and optimiser state kept per epoch in one Zarr hierarchy, compressed
// with Blosc, trimmed to the checkpoints with the highest epoch numbers.
//
// A save writes its group under a temporary name and moves it into place only when it is complete,
// so a failed save leaves the checkpoint it would have replaced as it was. Both store kinds are local
// directories, so the move is a rename. The store is the only state: every call reads it afresh.
#include <unistd.h>

#include <atomic>

#include "kv/kv.h"

// Load-time imports: no Korvid module (zarr, numcodecs, numpy, asyncio, os, shutil, pathlib, builtins).

namespace {

kv::Kept zarr;
kv::Kept numcodecs;
kv::Kept asyncio;
kv::Kept path_cls;  // pathlib.Path
kv::Kept os_rename;  // os.rename
kv::Kept rmtree;    // shutil.rmtree
kv::Kept print_fn;  // builtins.print
kv::Kept max_fn;    // builtins.max

kv::Keywords kw_parents{"parents", "exist_ok"};
kv::Keywords kw_blosc{"cname", "clevel"};
kv::Keywords kw_open{"store", "mode"};
kv::Keywords kw_v3_array{"name", "data", "compressors", "overwrite"};
kv::Keywords kw_v2_array{"data", "compressor"};
kv::Keywords kw_ignore_errors{"ignore_errors"};

constexpr const char* kEpochPrefix = "epoch_";
constexpr const char* kNotFound = "Checkpoint not found: {}";
constexpr const char* kSaved = "\u2713 Checkpoint saved: {} ({:.2f}s)";
constexpr const char* kRemoved = "  Removed old checkpoint: {}";
constexpr const char* kKeyNotText = "Checkpoint keys must be text, got {}: {!r}";
constexpr const char* kBadKey =
    "Checkpoint key {!r} cannot name one stored member: a key must not be empty, '.' or '..', nor contain '/'";
constexpr double kBytesPerMB = 1048576.0;

void say(const std::string& line) { print_fn(line); }

py::object root_of(py::handle self) { return self.attr("root"); }

// "epoch_" and the epoch, zero-padded to four characters
std::string epoch_name_of(py::handle epoch) { return kEpochPrefix + kv::format(epoch, "04d"); }

bool has_member(py::handle group, py::handle name) { return kv::contains(group, name); }
bool has_member(py::handle group, const char* name) { return kv::contains(group, py::str(name)); }

// list(group.keys()): a snapshot, so reading members cannot change what is walked
py::list member_names(py::handle group) { return py::list(group.attr("keys")()); }

// ---------------------------------------------------------------- CheckpointManager: construction

// zarr.__version__ at 3.0 or later; the first two pieces must be integer text.
bool zarr_is_v3() {
  py::list pieces = py::str(zarr.attr("__version__")).attr("split")(".");
  py::tuple pair(std::min<size_t>(py::len(pieces), 2));
  for (size_t i = 0; i < py::len(pair); ++i) pair[i] = kv::steal(PyNumber_Long(py::object(pieces[i]).ptr()));
  return kv::compare(pair, py::make_tuple(3, 0), Py_GE);
}

void manager_init(kv::Call& c) {
  py::object self = c.self();
  py::object dir = path_cls(c["checkpoint_dir"]);
  kv::call(dir.attr("mkdir"), kw_parents, true, true);
  self.attr("checkpoint_dir") = dir;
  self.attr("keep_last") = c["keep_last"];
  self.attr("compression") = c["compression"];
  self.attr("compression_level") = c["compression_level"];
  bool v3 = zarr_is_v3();
  self.attr("is_zarr_v3") = py::bool_(v3);
  py::str where(dir);
  py::object compressor, store;
  if (v3) {
    compressor = kv::call(kv::import_from("zarr.codecs", "BloscCodec"), kw_blosc, c["compression"],
                          c["compression_level"]);
    store = kv::import_from("zarr.storage", "LocalStore")(where);
  } else {
    compressor = kv::call(numcodecs.attr("Blosc"), kw_blosc, c["compression"], c["compression_level"]);
    store = zarr.attr("DirectoryStore")(where);
  }
  self.attr("compressor") = compressor;
  self.attr("store") = store;
  self.attr("root") = kv::call(zarr.attr("open_group"), kw_open, store, "a");
}

// ---------------------------------------------------------------- save

// A tensor comes to host memory and leaves its gradient graph; an array in memory is not copied.
py::object to_array(py::handle value) {
  if (py::object cpu = kv::maybe_attr(value, "cpu")) return cpu().attr("detach")().attr("numpy")();
  if (py::object as_numpy = kv::maybe_attr(value, "numpy")) return as_numpy();
  return kv::asarray(value);
}

void write_array(py::handle self, py::handle group, py::handle name, py::handle value) {
  py::object data = to_array(value);
  py::object compressor = self.attr("compressor");
  // `compressors` is the name of the parameter since zarr 3.0 ("compressor" still works, with a warning)
  if (kv::is_true(self.attr("is_zarr_v3")))
    kv::call(group.attr("create_array"), kw_v3_array, name, data, compressor, true);
  else
    kv::call(group.attr("array"), kw_v2_array, name, data, compressor);
}

// (key, value) pairs in the dictionary's order, held for the walk
py::list entries(py::handle state) { return kv::steal(PyDict_Items(state.ptr())); }
py::object key_of(py::handle entry) { return py::reinterpret_borrow<py::tuple>(entry)[0]; }
py::object value_of(py::handle entry) { return py::reinterpret_borrow<py::tuple>(entry)[1]; }

// A key that is not one plain member name would make nested groups or write beside the checkpoint,
// and the checkpoint could no longer be read back: refused before anything is written.
void check_key(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) kv::type_error(kv::sformat(kKeyNotText, kv::type_name(key), key));
  std::string text = kv::str(key);
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos)
    kv::value_error(kv::sformat(kBadKey, key));
}

void check_keys(py::handle model_state, py::handle optimizer_state) {
  for (py::handle entry : kv::each(entries(model_state))) check_key(key_of(entry));
  if (optimizer_state.is_none()) return;
  for (py::handle entry : kv::each(entries(optimizer_state))) {
    check_key(key_of(entry));
    py::object value = value_of(entry);
    if (PyDict_Check(value.ptr()))
      for (py::handle inner : kv::each(entries(value))) check_key(key_of(inner));
  }
}

void write_state(py::handle self, py::handle group, py::handle state) {
  for (py::handle entry : kv::each(entries(state))) write_array(self, group, key_of(entry), value_of(entry));
}

void write_checkpoint(py::handle self, py::handle group, const kv::Call& c, double start_time) {
  py::object model_group = group.attr("create_group")("model");
  write_state(self, model_group, c["model_state"]);
  py::object optimizer_state = c["optimizer_state"];
  if (!optimizer_state.is_none() && py::len(optimizer_state) > 0) {
    py::object opt_group = group.attr("create_group")("optimizer");
    for (py::handle entry : kv::each(entries(optimizer_state))) {
      py::object value = value_of(entry);
      if (PyDict_Check(value.ptr())) write_state(self, opt_group.attr("create_group")(key_of(entry)), value);
      else write_array(self, opt_group, key_of(entry), value);
    }
  }
  py::object attrs = group.attr("attrs");
  attrs["epoch"] = c["epoch"];
  attrs["timestamp"] = py::float_(kv::host_time());
  attrs["save_duration_ms"] = py::float_((kv::host_time() - start_time) * 1000.0);
  py::object metadata = c["metadata"];
  if (!metadata.is_none() && py::len(metadata) > 0)
    for (py::handle entry : kv::each(entries(metadata))) attrs[key_of(entry)] = value_of(entry);
}

// A name no listing takes for a checkpoint, unique among concurrent saves.
std::string scratch_name(const char* what, const std::string& epoch_name) {
  static std::atomic<unsigned long> serial = 0;
  return std::string(what) + "-" + epoch_name + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

void remove_dir(py::handle path) { kv::call(rmtree, kw_ignore_errors, path, true); }

// The complete group replaces whatever holds the checkpoint's name; the old one is set aside until the
// new one is in place, and put back if the move fails.
void move_into_place(py::handle dir, const std::string& scratch, const std::string& epoch_name) {
  py::object source = dir / kv::text(scratch);
  py::object target = dir / kv::text(epoch_name);
  if (!kv::is_true(target.attr("exists")())) {
    os_rename(source, target);
    return;
  }
  py::object aside = dir / kv::text(scratch_name("replaced", epoch_name));
  os_rename(target, aside);
  try {
    os_rename(source, target);
  } catch (...) {
    os_rename(aside, target);
    throw;
  }
  remove_dir(aside);
}

void save_sync(kv::Call& c) {
  py::object self = c.self();
  double start_time = kv::host_time();
  std::string epoch_name = epoch_name_of(c["epoch"]);
  check_keys(c["model_state"], c["optimizer_state"]);
  py::object dir = self.attr("checkpoint_dir");
  std::string scratch = scratch_name("partial", epoch_name);
  try {
    py::object group = root_of(self).attr("create_group")(scratch);
    write_checkpoint(self, group, c, start_time);
    move_into_place(dir, scratch, epoch_name);
  } catch (...) {  // interrupts too: no half-written group is left behind
    remove_dir(dir / kv::text(scratch));
    throw;
  }
  if (kv::compare(self.attr("keep_last"), py::int_(0), Py_GT)) self.attr("_cleanup_old_checkpoints")();
  say(kv::sformat(kSaved, epoch_name, kv::host_time() - start_time));
}

kv::Coro save(kv::Call c) {
  py::object self = c.self();
  py::object loop = asyncio.attr("get_running_loop")();
  co_await loop.attr("run_in_executor")(py::none(), self.attr("_save_sync"), c["epoch"], c["model_state"],
                                        c["optimizer_state"], c["metadata"]);
  co_return py::none();
}

// ---------------------------------------------------------------- load, listing, retention, information

py::object read_member(py::handle member) {
  if (kv::as_i64(member.attr("ndim")) == 0) return member[py::tuple()];
  return member[py::slice(py::none(), py::none(), py::none())];
}

py::object checkpoint_group(py::handle self, const std::string& epoch_name) {
  py::object root = root_of(self);
  if (!has_member(root, epoch_name.c_str())) kv::value_error(kv::sformat(kNotFound, epoch_name));
  return root[kv::text(epoch_name)];
}

// {name: value} of the group's arrays, each looked up afresh through the parent
py::dict read_group(py::handle parent, const char* group_name) {
  py::dict values;
  for (py::handle name : kv::each(member_names(parent[group_name]))) values[name] = read_member(parent[group_name][name]);
  return values;
}

py::object load_sync(kv::Call& c) {
  py::object self = c.self();
  py::object group = checkpoint_group(self, epoch_name_of(c["epoch"]));
  py::dict model_state = has_member(group, "model") ? read_group(group, "model") : py::dict();
  py::dict optimizer_state;
  if (has_member(group, "optimizer")) {
    py::object zarr_group = zarr.attr("Group");
    for (py::handle name : kv::each(member_names(group["optimizer"]))) {
      py::object member = group["optimizer"][name];
      if (py::isinstance(member, zarr_group)) {
        py::dict inner;
        for (py::handle key : kv::each(member_names(member))) inner[key] = read_member(member[key]);
        optimizer_state[name] = inner;
      } else {
        optimizer_state[name] = read_member(member);
      }
    }
  }
  py::dict loaded;
  loaded["epoch"] = c["epoch"];
  loaded["model_state"] = model_state;
  loaded["optimizer_state"] = optimizer_state;
  loaded["metadata"] = py::dict(group.attr("attrs"));
  return loaded;
}

kv::Coro load(kv::Call c) {
  py::object self = c.self();
  py::object loop = asyncio.attr("get_running_loop")();
  co_return co_await loop.attr("run_in_executor")(py::none(), self.attr("_load_sync"), c["epoch"]);
}

py::object list_checkpoints(kv::Call& c) {
  py::list epochs;
  for (py::handle name : kv::each(member_names(root_of(c.self())))) {
    py::str text = py::reinterpret_borrow<py::str>(name);
    if (!kv::is_true(text.attr("startswith")(kEpochPrefix))) continue;
    py::list pieces = text.attr("split")("_");
    epochs.append(kv::steal(PyNumber_Long(py::object(pieces[1]).ptr())));
  }
  epochs.attr("sort")();
  return epochs;
}

py::object latest_checkpoint(kv::Call& c) {
  py::list epochs = c.self().attr("list_checkpoints")();
  if (py::len(epochs) == 0) return py::none();
  return max_fn(epochs);
}

// Keeps the keep_last highest epoch numbers; 0 or less keeps all.
void cleanup_old_checkpoints(kv::Call& c) {
  py::object self = c.self();
  py::object keep_last = self.attr("keep_last");
  if (!kv::compare(keep_last, py::int_(0), Py_GT)) return;
  py::list epochs = self.attr("list_checkpoints")();
  long long keep = kv::as_i64(keep_last);
  long long surplus = static_cast<long long>(py::len(epochs)) - keep;
  py::object root = root_of(self);
  for (long long i = 0; i < surplus; ++i) {
    py::str name = kv::text(epoch_name_of(epochs[static_cast<size_t>(i)]));
    if (!has_member(root, name)) continue;
    if (PyObject_DelItem(root.ptr(), name.ptr()) < 0) throw py::error_already_set();
    say(kv::sformat(kRemoved, name));
  }
}

py::object checkpoint_info(kv::Call& c) {
  py::object group = checkpoint_group(c.self(), epoch_name_of(c["epoch"]));
  py::object model_size = py::int_(0);
  if (has_member(group, "model"))
    for (py::handle name : kv::each(member_names(group["model"]))) model_size = model_size + group["model"][name].attr("nbytes");
  py::object attrs = group.attr("attrs");
  py::dict info;
  info["epoch"] = c["epoch"];
  info["timestamp"] = attrs.attr("get")("timestamp");
  info["model_size_mb"] = py::float_(kv::as_f64(model_size) / kBytesPerMB);
  info["metadata"] = py::dict(attrs);
  return info;
}

void define_CheckpointManager(kv::Module& mod) {
  mod.class_("CheckpointManager")
      .doc("Model and optimiser state per epoch in a Zarr store under `checkpoint_dir`.\n\n"
           "Each checkpoint is a group epoch_NNNN holding a `model` group (one Blosc-compressed array per "
           "state entry), an `optimizer` group when there is optimiser state (a nested dictionary becomes a "
           "group), and the attributes epoch, timestamp, save_duration_ms and the caller's metadata. A save "
           "replaces the checkpoint of its epoch only once the new one is complete, then keeps the `keep_last` "
           "highest epochs (0 or less keeps all). State keys must be plain member names (no '/', not empty, "
           "'.' or '..'). save() and load() run the store work on the event loop's default executor.")
      .def("__init__(self, checkpoint_dir, keep_last: int = 5, compression: str = 'zstd', "
           "compression_level: int = 3)",
           manager_init)
      .def_async("save(self, epoch: int, model_state: dict, optimizer_state: Optional[dict] = None, "
                 "metadata: Optional[dict] = None)",
                 save, "Write the checkpoint of an epoch, replacing an earlier one of the same epoch.")
      .def_async("load(self, epoch: int)", load,
                 "The stored state: {\"epoch\", \"model_state\", \"optimizer_state\", \"metadata\"}.")
      .def("_save_sync(self, epoch: int, model_state: dict, optimizer_state: Optional[dict], "
           "metadata: Optional[dict])",
           save_sync, "The blocking save.")
      .def("_load_sync(self, epoch: int)", load_sync, "The blocking load.")
      .def("list_checkpoints(self)", list_checkpoints, "The stored epochs, ascending.")
      .def("latest_checkpoint(self)", latest_checkpoint, "The highest stored epoch, or None.")
      .def("_cleanup_old_checkpoints(self)", cleanup_old_checkpoints,
           "Remove all but the `keep_last` highest epochs.")
      .def("get_checkpoint_info(self, epoch: int)", checkpoint_info,
           "epoch, timestamp, model_size_mb (uncompressed) and the group's attributes, without reading arrays.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Zarr checkpoints of model and optimiser state, one group per epoch.");
  zarr = kv::import("zarr");
  numcodecs = kv::import("numcodecs");
  kv::numpy();
  asyncio = kv::import("asyncio");
  path_cls = kv::import("pathlib").attr("Path");
  os_rename = kv::import("os").attr("rename");
  rmtree = kv::import("shutil").attr("rmtree");
  py::object builtins = kv::import("builtins");
  print_fn = builtins.attr("print");
  max_fn = builtins.attr("max");
  define_CheckpointManager(mod);
}
