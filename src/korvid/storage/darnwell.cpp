// korvid.storage.darnwell: model and optimiser state kept per epoch in one Zarr hierarchy, compressed
// with Blosc, trimmed to the checkpoints with the highest epoch numbers.
//
// A save writes its group under a temporary name and moves it into place only when it is complete,
// so a failed save leaves the checkpoint it would have replaced as it was. Both store kinds are local
// directories, so the move is a rename. The store is the only state: every call reads it afresh.
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kv/files.h"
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
    "Checkpoint key {!r} cannot name one stored member: a key must not be empty, '.', '..' or a name the store "
    "keeps for itself ({}), nor contain '/', '\\' or a NUL character, and must encode as a file name of at most "
    "{} bytes";
constexpr double kBytesPerMB = 1048576.0;

void say(const std::string& line) { print_fn(line); }

py::object root_of(py::handle self) { return self.attr("root"); }

// "epoch_" and the epoch, zero-padded to four characters
std::string epoch_name_of(py::handle epoch) { return kEpochPrefix + kv::format(epoch, "04d"); }

bool has_member(py::handle group, const char* name) { return kv::contains(group, py::str(name)); }

// list(group.keys()): a snapshot, so reading members cannot change what is walked
py::list member_names(py::handle group) { return py::list(group.attr("keys")()); }

// ---------------------------------------------------------------- scratch groups and their leftovers

// A name no listing takes for a checkpoint, unique among concurrent saves: what the group is
// ("partial" while it is written, "replaced" for the old checkpoint while the new one moves in), the
// checkpoint's name, and the writer's tag, so a leftover tells whether its writer lives.
constexpr const char* kPartial = "partial";
constexpr const char* kReplaced = "replaced";

constexpr const char* kScratchName = "{}-{}-{}";

std::string scratch_name(const char* what, const std::string& epoch_name) {
  return kv::sformat(kScratchName, what, kv::text(epoch_name), kv::text(kv::writer_tag()));
}

void remove_dir(py::handle path) { kv::call(rmtree, kw_ignore_errors, path, true); }

// A scratch group whose writer was killed before it finished.
struct Leftover {
  std::string name;
  bool replaced;           // the old checkpoint, set aside
  std::string epoch_name;  // the checkpoint it belongs to
};

// The leftover a directory entry is: a scratch name of ours whose writer no longer runs.
std::optional<Leftover> dead_leftover(std::string_view entry) {
  bool replaced = false;
  std::string_view rest;
  for (const char* what : {kPartial, kReplaced}) {
    std::string lead = std::string(what) + "-" + kEpochPrefix;
    if (!entry.starts_with(lead)) continue;
    replaced = what == kReplaced;
    rest = entry.substr(std::strlen(what) + 1);
  }
  if (rest.empty()) return std::nullopt;
  size_t serial_at = rest.rfind('-');
  if (serial_at == std::string_view::npos || serial_at == 0) return std::nullopt;
  size_t tag_at = rest.rfind('-', serial_at - 1);
  if (tag_at == std::string_view::npos || tag_at == 0) return std::nullopt;
  long pid = kv::tag_writer(rest.substr(tag_at + 1));
  if (pid == 0 || kv::process_running(pid)) return std::nullopt;
  return Leftover{std::string(entry), replaced, std::string(rest.substr(0, tag_at))};
}

// Removes what killed saves left in the directory: their half-written groups, and the old checkpoints
// they had set aside, except that an old checkpoint whose place is empty (the kill came between the two
// moves) is put back there. Saves still running, in this process or another, are left alone.
void remove_leftovers(py::handle dir) {
  std::string path = kv::fs_path(dir);
  std::vector<Leftover> found;
  {
    py::gil_scoped_release unlocked;
    if (DIR* folder = opendir(path.c_str())) {
      while (dirent* entry = readdir(folder))
        if (auto leftover = dead_leftover(entry->d_name)) found.push_back(std::move(*leftover));
      closedir(folder);
    }
  }
  std::stable_partition(found.begin(), found.end(), [](const Leftover& l) { return l.replaced; });
  for (const Leftover& leftover : found) {
    py::object where = dir / kv::text(leftover.name);
    if (leftover.replaced) {
      py::object place = dir / kv::text(leftover.epoch_name);
      if (!kv::is_true(place.attr("exists")())) {
        try {
          os_rename(where, place);
        } catch (py::error_already_set& e) {
          if (!kv::is_ordinary_error(e)) throw;  // kept: it may be the only copy
        }
        continue;
      }
    }
    remove_dir(where);
  }
}

// ---------------------------------------------------------------- CheckpointManager: construction

// zarr.__version__ at 3.0 or later; the first two pieces must be integer text.
bool zarr_is_v3() {
  py::list pieces = py::str(zarr.attr("__version__")).attr("split")(".");
  py::tuple pair(std::min<size_t>(py::len(pieces), 2));
  for (size_t i = 0; i < py::len(pair); ++i) pair[i] = kv::int_of(pieces[i]);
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
  remove_leftovers(dir);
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

// (key, value) pairs in the dictionary's order, held for the walk; a subclass is read as a dict, not
// through an items() of its own
py::list entries(py::handle state) { return kv::steal(PyDict_Items(state.ptr())); }
py::object key_of(py::handle entry) { return py::reinterpret_borrow<py::tuple>(entry)[0]; }
py::object value_of(py::handle entry) { return py::reinterpret_borrow<py::tuple>(entry)[1]; }

// The member names a store keeps for its own metadata, by interface generation.
constexpr std::string_view kV3Reserved[] = {"zarr.json"};
constexpr std::string_view kV2Reserved[] = {".zarray", ".zgroup", ".zattrs", ".zmetadata"};

// What a key must be to name one member: the rules of the store (which reads '/' and '\\' as
// separators and keeps its metadata names) and of the file system under it.
struct KeyRules {
  std::span<const std::string_view> reserved;
  long name_max;  // bytes in one file name

  explicit KeyRules(py::handle self) {
    bool v3 = kv::is_true(self.attr("is_zarr_v3"));
    reserved = v3 ? std::span<const std::string_view>(kV3Reserved) : std::span<const std::string_view>(kV2Reserved);
    long limit = pathconf(kv::fs_path(self.attr("checkpoint_dir")).c_str(), _PC_NAME_MAX);
    name_max = limit > 0 ? limit : 255;
  }

  bool allow(std::string_view name) const {
    if (name.empty() || name == "." || name == ".." || static_cast<long>(name.size()) > name_max) return false;
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    return std::find(reserved.begin(), reserved.end(), name) == reserved.end();
  }

  std::string listed() const {
    std::string text;
    for (std::string_view name : reserved) text += (text.empty() ? "'" : ", '") + std::string(name) + "'";
    return text;
  }
};

// A key that is not one plain member name would make nested groups, write beside the checkpoint or
// fail halfway, and the checkpoint could not be read back as saved: refused before anything is written.
void check_key(py::handle key, const KeyRules& rules) {
  if (!py::isinstance<py::str>(key)) kv::type_error(kv::sformat(kKeyNotText, kv::type_name(key), key));
  // the bytes the file system gets, as os.fsencode makes them; a key without them is refused too
  py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(key.ptr()));
  if (!encoded) PyErr_Clear();
  std::string_view name = encoded ? std::string_view(PyBytes_AS_STRING(encoded.ptr()),
                                                     static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())))
                                  : std::string_view();
  if (!encoded || !rules.allow(name)) kv::value_error(kv::sformat(kBadKey, key, rules.listed(), rules.name_max));
}

void check_keys(py::handle self, py::handle model_state, py::handle optimizer_state) {
  const KeyRules rules(self);
  for (py::handle entry : kv::each(entries(model_state))) check_key(key_of(entry), rules);
  if (optimizer_state.is_none()) return;
  for (py::handle entry : kv::each(entries(optimizer_state))) {
    check_key(key_of(entry), rules);
    py::object value = value_of(entry);
    if (py::isinstance<py::dict>(value))
      for (py::handle inner : kv::each(entries(value))) check_key(key_of(inner), rules);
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
      if (py::isinstance<py::dict>(value)) write_state(self, opt_group.attr("create_group")(key_of(entry)), value);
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

// The complete group replaces whatever holds the checkpoint's name; the old one is set aside until the
// new one is in place, and put back if the move fails.
void move_into_place(py::handle dir, const std::string& scratch, const std::string& epoch_name) {
  py::object source = dir / kv::text(scratch);
  py::object target = dir / kv::text(epoch_name);
  if (!kv::is_true(target.attr("exists")())) {
    os_rename(source, target);
    return;
  }
  py::object aside = dir / kv::text(scratch_name(kReplaced, epoch_name));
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
  check_keys(self, c["model_state"], c["optimizer_state"]);
  py::object dir = self.attr("checkpoint_dir");
  remove_leftovers(dir);
  std::string scratch = scratch_name(kPartial, epoch_name);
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
    epochs.append(kv::int_of(pieces[1]));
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
    if (!kv::contains(root, name)) continue;
    // del root[name], which pybind11 has no form for
    kv::del_item(root, name);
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
           "highest epochs (0 or less keeps all). State keys must be plain member names (not empty, '.', '..' or "
           "the store's metadata name, no '/', '\\' or NUL, one file name once encoded). Opening the directory and "
           "each save remove what saves killed mid-write left behind. save() and load() run the store work on the "
           "event loop's default executor.")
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
