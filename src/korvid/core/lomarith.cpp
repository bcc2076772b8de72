// korvid.core.lomarith: the bookkeeping of entangled entities. Named groups of
// entity ids with a correlation strength, and a reverse index from each entity
// to the groups that name it; purely in memory.
//
// Recreating a group under a stored id replaces it without touching the index,
// so an index entry may name a group that no longer holds the entity, or (once
// that group is emptied and deleted) no group at all. Every lookup skips ids
// that name no stored group.
#include "kv/kv.h"

// Load-time imports: no other Korvid module.

namespace {

kv::Kept entangled_group;  // EntangledGroup

kv::Name s_groups{"groups"}, s_entity_to_groups{"entity_to_groups"}, s_entity_ids{"entity_ids"},
    s_correlation_strength{"correlation_strength"};

py::dict groups_of(py::handle self) { return py::getattr(self, s_groups); }
py::dict index_of(py::handle self) { return py::getattr(self, s_entity_to_groups); }

// The group ids in the entity's index entry, taken in one step (none when it has no entry).
py::tuple entry_of(py::handle self, py::handle entity_id) {
  py::object entry = kv::get_or(index_of(self), entity_id);
  return entry ? py::tuple(entry) : py::tuple();
}

// ---------------------------------------------------------------- EntangledGroup

void define_EntangledGroup(kv::Module& mod) {
  entangled_group = mod.record("EntangledGroup")
                        .doc("A group of entangled entities")
                        .field("group_id", "str")
                        .field("entity_ids", "Set[str]")
                        .field("correlation_strength", "float")
                        .field_factory("metadata", "Dict[str, Any]", kv::factory::dict())
                        .build();
}

// ---------------------------------------------------------------- EntanglementRegistry

constexpr const char* kBadStrength = "Correlation strength must be between 0 and 1";
constexpr const char* kNoGroup = "Group {} does not exist";

void registry_init(kv::Call& c) {
  py::setattr(c.self(), s_groups, py::dict());
  py::setattr(c.self(), s_entity_to_groups, py::dict());
}

// The entity's index entry, created empty when it has none.
py::object entry_for(py::handle self, py::handle entity_id) {
  py::dict index = index_of(self);
  py::object entry = kv::get_or(index, entity_id);
  if (!entry) {
    entry = py::set();
    index[entity_id] = entry;
  }
  return entry;
}

py::object create_group(kv::Call& c) {
  py::object self = c.self();
  double strength = c.f64("correlation_strength");
  if (!(strength >= 0.0 && strength <= 1.0)) kv::value_error(kBadStrength);  // NaN fails too
  py::object group_id = c["group_id"];
  py::list members = c["entity_ids"];
  py::object group = entangled_group(group_id, py::set(members), c["correlation_strength"]);
  groups_of(self)[group_id] = group;
  // by index with a fresh length check: the set's hashing may call back into the host
  for (size_t i = 0; i < py::len(members); ++i) entry_for(self, members[i]).attr("add")(group_id);
  return group;
}

// The members of every stored group in the entity's entry, the entity itself left out.
py::set partners_of(py::handle self, py::handle entity_id) {
  py::dict groups = groups_of(self);
  py::set partners;
  for (py::handle group_id : entry_of(self, entity_id)) {
    py::object group = kv::get_or(groups, group_id);
    if (!group) continue;
    for (py::handle member : py::tuple(py::getattr(group, s_entity_ids)))
      if (!kv::equal(member, entity_id)) partners.add(member);
  }
  return partners;
}

py::object get_partners(kv::Call& c) { return py::list(partners_of(c.self(), c["entity_id"])); }

// Nothing is propagated: new_data is neither read nor kept.
py::object update_entity(kv::Call& c) { return py::list(partners_of(c.self(), c["entity_id"])); }

// The greatest strength among the stored groups in both entities' entries; None when they share none.
py::object measure_correlation(kv::Call& c) {
  py::object self = c.self();
  py::set shared(entry_of(self, c["entity_a"]));
  shared = shared & py::set(entry_of(self, c["entity_b"]));
  py::dict groups = groups_of(self);
  bool found = false;
  double best = 0.0;
  for (py::handle group_id : py::tuple(shared)) {
    py::object group = kv::get_or(groups, group_id);
    if (!group) continue;
    found = true;
    double strength = kv::as_f64(py::getattr(group, s_correlation_strength));
    if (strength > best) best = strength;
  }
  if (!found) return py::none();
  return py::float_(best);
}

void add_entity(kv::Call& c) {
  py::object self = c.self();
  py::object group_id = c["group_id"];
  py::object group = kv::get_or(groups_of(self), group_id);
  if (!group) kv::value_error(kv::sformat(kNoGroup, group_id));
  py::getattr(group, s_entity_ids).attr("add")(c["entity_id"]);
  entry_for(self, c["entity_id"]).attr("add")(group_id);
}

// Two independent steps, neither an error for an unknown id; whatever they empty is deleted.
void remove_entity(kv::Call& c) {
  py::object self = c.self();
  py::object group_id = c["group_id"], entity_id = c["entity_id"];
  py::dict groups = groups_of(self);
  if (py::object group = kv::get_or(groups, group_id)) {
    py::object members = py::getattr(group, s_entity_ids);
    members.attr("discard")(entity_id);
    if (py::len(members) == 0) groups.attr("pop")(group_id, py::none());
  }
  py::dict index = index_of(self);
  if (py::object entry = kv::get_or(index, entity_id)) {
    entry.attr("discard")(group_id);
    if (py::len(entry) == 0) index.attr("pop")(entity_id, py::none());
  }
}

py::object get_group(kv::Call& c) {
  py::object group = kv::get_or(groups_of(c.self()), c["group_id"]);
  return group ? group : py::none();
}

py::object groups_for_entity(kv::Call& c) {
  py::object self = c.self();
  py::dict groups = groups_of(self);
  py::list found;
  for (py::handle group_id : entry_of(self, c["entity_id"]))
    if (py::object group = kv::get_or(groups, group_id)) found.append(group);
  return found;
}

void define_EntanglementRegistry(kv::Module& mod) {
  mod.class_("EntanglementRegistry")
      .doc("Registry of entangled entity groups: groups by id, and the groups each entity is indexed under.")
      .def("__init__(self)", registry_init)
      .def("create_entangled_group(self, group_id: str, entity_ids: List[str], correlation_strength: float = 0.85)",
           create_group,
           "Create (or replace) the group under `group_id` and index each member under it.\n\n"
           "Raises ValueError unless 0 <= correlation_strength <= 1.")
      .def("update_entity(self, entity_id: str, new_data: np.ndarray)", update_entity,
           "The entity's entangled partners; `new_data` is not propagated to them.")
      .def("get_entangled_partners(self, entity_id: str)", get_partners,
           "The members of the entity's groups, the entity itself left out, each once.")
      .def("measure_correlation(self, entity_a: str, entity_b: str)", measure_correlation,
           "The greatest correlation strength among the groups both entities are indexed under, or None.")
      .def("add_entity_to_group(self, group_id: str, entity_id: str)", add_entity,
           "Add the entity to a stored group; ValueError for an unknown group.")
      .def("remove_entity_from_group(self, group_id: str, entity_id: str)", remove_entity,
           "Remove the entity from the group; an emptied group or index entry is deleted.")
      .def("get_group(self, group_id: str)", get_group, "The stored group, or None.")
      .def("get_groups_for_entity(self, entity_id: str)", groups_for_entity,
           "The stored groups the entity is indexed under.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The entanglement registry: groups of entity ids with a correlation strength, and the groups each "
          "entity belongs to.");
  define_EntangledGroup(mod);
  define_EntanglementRegistry(mod);
}
