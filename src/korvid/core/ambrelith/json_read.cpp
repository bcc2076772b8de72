// Reading a circuit from JSON text without building the intermediate
// dictionaries of every gate and parameter.
//
// The text is parsed into a light tree; when the tree has the shape that
// to_json writes, the circuit is built from it directly, with the same values
// the host's json.loads followed by from_dict would give. Anything else (a
// syntax error, a repeated key, a value that from_dict would refuse, an
// unusual shape) is handed to the host's reader and from_dict, so every
// refusal keeps the host's own message.
//
// The text is read in place and the values are made through the C API: from_json is a hot path
// that benchmarks/circuit_bench.py measures.
#include "json_read.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace korvid::core::ambrelith {

namespace {

// Each literal has a kind of its own, so value_of needs no text for it; numbers and strings are
// turned into values later, from their range in the text.
enum class Kind : uint8_t { Null, True, False, Int, Float, NaN, Inf, NegInf, Str, Array, Object };

// `begin` and `end` are offsets into the text, while `first` is an index into the tree's child
// list and not into its nodes. A node holds no pointers, so the vector of nodes may grow and move
// during parsing.
struct Node {
  Kind kind;
  bool escaped = false;  // strings: holds a backslash escape
  uint32_t begin = 0;    // strings: inside the quotes; numbers: the number's text
  uint32_t end = 0;
  uint32_t first = 0;  // arrays: children; objects: key, value pairs
  uint32_t count = 0;
};

// The parser calls itself for each level, and value_of walks the finished tree the same way, so
// this bounds the native stack of both. The root is at depth 0: a value inside 200 containers is
// read, one inside 201 is not.
constexpr int kMaxDepth = 200;           // deeper text goes to the host's reader
// Compared with the length of the number's text, so a minus sign counts too. Floats are not
// limited.
constexpr uint32_t kMaxIntDigits = 4000;  // below the host's limit on integer text

// Thrown and caught inside the tree: parse turns it into false, and the host's reader then gives
// the message.
struct ParseError {};

template <class Ch>
class Tree {
 public:
  // The text is borrowed and must outlive the tree. The size of the view in bytes is used as the
  // number of characters, which holds when Ch is one byte wide.
  Tree(PyObject* text, std::string_view ascii)
      : text_(text), data_(reinterpret_cast<const Ch*>(ascii.data())), n_(static_cast<Py_ssize_t>(ascii.size())) {
    // A first guess of one node for eight characters, to save regrowing; the vectors still grow
    // when the text is denser.
    nodes_.reserve(static_cast<size_t>(n_ / 8) + 16);
    kids_.reserve(static_cast<size_t>(n_ / 8) + 16);
  }

  // Parses the whole text; false when it is not plain valid JSON.
  bool parse() {
    // Offsets and node indexes are kept in 32 bits. A node takes at least one character of text,
    // so bounding the text bounds both.
    if (n_ > static_cast<Py_ssize_t>(UINT32_MAX / 2)) return false;
    try {
      skip_space();
      root_ = value(0);
      skip_space();
      // Text left over after the root value makes the whole text invalid, as in "{} x".
      return pos_ == n_;
    } catch (ParseError&) {
      return false;
    }
  }

  // The references returned here and below point into the node vector, so they are for use after
  // parse has returned, when no more nodes are added.
  const Node& root() const { return nodes_[root_]; }
  const Node& child(const Node& container, uint32_t i) const { return nodes_[kids_[container.first + i]]; }
  // Keys and values alternate among the children: member 1 of an object has its key at child 2 and
  // its value at child 3.
  const Node& key(const Node& object, uint32_t i) const { return child(object, 2 * i); }
  const Node& item(const Node& object, uint32_t i) const { return child(object, 2 * i + 1); }

  // True when the string node spells exactly `ascii`.
  bool is(const Node& s, const char* ascii) const {
    // An escaped string matches nothing, even if it would decode to the same text. Callers
    // therefore treat an escaped key as a reason to leave the text to the host's reader.
    if (s.kind != Kind::Str || s.escaped) return false;
    uint32_t i = s.begin;
    for (; *ascii; ++ascii, ++i)
      if (i >= s.end || at(i) != static_cast<unsigned char>(*ascii)) return false;
    return i == s.end;
  }

  // True when two unescaped string nodes hold the same text.
  bool same(const Node& a, const Node& b) const {
    if (a.end - a.begin != b.end - b.begin) return false;
    for (uint32_t i = 0; i < a.end - a.begin; ++i)
      if (at(a.begin + i) != at(b.begin + i)) return false;
    return true;
  }

  // The value of the last member named `name` (the one a dictionary keeps), or null.
  const Node* member(const Node& object, const char* name) const {
    // The search goes on after a match so that a repeated name gives its last value.
    const Node* found = nullptr;
    for (uint32_t i = 0; i < object.count; ++i)
      if (is(key(object, i), name)) found = &item(object, i);
    return found;
  }

  // The host value json.loads gives for a node.
  py::object value_of(const Node& node) const {
    switch (node.kind) {
      case Kind::Null: return py::none();
      case Kind::True: return py::bool_(true);
      case Kind::False: return py::bool_(false);
      case Kind::NaN: return py::float_(std::numeric_limits<double>::quiet_NaN());
      case Kind::Inf: return py::float_(std::numeric_limits<double>::infinity());
      case Kind::NegInf: return py::float_(-std::numeric_limits<double>::infinity());
      case Kind::Int: return integer(node);
      case Kind::Float: return real(node);
      case Kind::Str: return string(node);
      case Kind::Array: {
        py::object list = kv::steal(PyList_New(node.count));
        // PyList_SET_ITEM takes over the reference, hence the release. The slots not yet filled
        // are null, which the list's own cleanup accepts if a later child throws.
        for (uint32_t i = 0; i < node.count; ++i)
          PyList_SET_ITEM(list.ptr(), i, value_of(child(node, i)).release().ptr());
        return list;
      }
      case Kind::Object: {
        py::object dict = py::dict();
        // A repeated key overwrites the earlier value, as it does in the dictionary json.loads
        // builds. Keys are decoded first, so an escaped and a plain spelling of one key meet here.
        for (uint32_t i = 0; i < node.count; ++i)
          if (PyDict_SetItem(dict.ptr(), string(key(node, i)).ptr(), value_of(item(node, i)).ptr()) < 0)
            throw py::error_already_set();
        return dict;
      }
    }
    return py::none();
  }

  py::object string(const Node& s) const {
    // Offsets into the characters serve as indexes into the host string, because in ASCII text
    // each character is one byte.
    if (!s.escaped) return kv::steal(PyUnicode_Substring(text_, s.begin, s.end));
    std::vector<Py_UCS4> out;
    out.reserve(s.end - s.begin);
    // string_node has already checked each escape, so the characters after a backslash are there
    // and hex4 does not fail here.
    for (uint32_t i = s.begin; i < s.end;) {
      Py_UCS4 c = at(i++);
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      Py_UCS4 e = at(i++);
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          Py_UCS4 u = hex4(i);
          i += 4;
          // A high surrogate joins with a low one that follows directly. The escapes d83d and de00
          // give 0x10000 + (0x3d << 10 | 0x200) = 0x1f600. A surrogate without its partner is kept
          // as a single code point, as the host's reader keeps it.
          if (u >= 0xd800 && u <= 0xdbff && i + 6 <= s.end && at(i) == '\\' && at(i + 1) == 'u') {
            Py_UCS4 low = hex4(i + 2);
            if (low >= 0xdc00 && low <= 0xdfff) {
              u = 0x10000 + (((u - 0xd800) << 10) | (low - 0xdc00));
              i += 6;
            }
          }
          out.push_back(u);
          break;
        }
        default: out.push_back(e);  // the quotation mark, backslash and slash stand for themselves
      }
    }
    // The buffer is four bytes wide because an escape can name any code point; the host string
    // made from it is stored in the narrowest form that fits.
    return kv::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
  }

 private:
  Py_UCS4 at(Py_ssize_t i) const { return data_[i]; }
  // The end of the text reads as 0, which no grammar rule accepts, so callers need no separate end
  // check before they compare.
  Py_UCS4 peek() const { return pos_ < n_ ? at(pos_) : 0; }
  [[noreturn]] static void fail() { throw ParseError{}; }

  void skip_space() {
    while (pos_ < n_) {
      Py_UCS4 c = at(pos_);
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The position moves only on a full match. "-5" relies on this: the try for "-Infinity" fails
  // and number() still starts at the minus sign.
  bool literal(const char* word) {
    Py_ssize_t i = pos_;
    for (const char* w = word; *w; ++w, ++i)
      if (i >= n_ || at(i) != static_cast<unsigned char>(*w)) return false;
    pos_ = i;
    return true;
  }

  uint32_t add(Node node) {
    nodes_.push_back(node);
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  // Expects the position on the first character of the value, with spaces already skipped. fail()
  // does not return, so no case runs into the next.
  uint32_t value(int depth) {
    if (depth > kMaxDepth) fail();
    Py_UCS4 c = peek();
    switch (c) {
      case '"': return string_node();
      case '{': return object(depth);
      case '[': return array(depth);
      case 'n': if (literal("null")) return add({Kind::Null}); fail();
      case 't': if (literal("true")) return add({Kind::True}); fail();
      case 'f': if (literal("false")) return add({Kind::False}); fail();
      case 'N': if (literal("NaN")) return add({Kind::NaN}); fail();
      case 'I': if (literal("Infinity")) return add({Kind::Inf}); fail();
      case '-':
        if (literal("-Infinity")) return add({Kind::NegInf});
        return number();
      default:
        if (c >= '0' && c <= '9') return number();
        fail();
    }
  }

  static bool digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

  // The host reader's number rule: a fraction needs a digit after the point and
  // an exponent needs digits, or the number ends before them.
  uint32_t number() {
    // The number may end before the text that follows it is valid: "01" ends after the 0 and "1."
    // after the 1. The caller then finds a character it does not expect and rejects the text.
    Py_ssize_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (digit(peek())) {
      while (digit(peek())) ++pos_;
    } else {
      fail();
    }
    bool is_float = false;
    if (peek() == '.' && pos_ + 1 < n_ && digit(at(pos_ + 1))) {
      pos_ += 2;
      while (digit(peek())) ++pos_;
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      // The position is kept so that an "e" without digits after it can be given back; the number
      // then ends before the "e".
      Py_ssize_t save = pos_++;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digit(peek())) {
        while (digit(peek())) ++pos_;
        is_float = true;
      } else {
        pos_ = save;
      }
    }
    if (!is_float && pos_ - start > kMaxIntDigits) fail();
    return add({is_float ? Kind::Float : Kind::Int, false, static_cast<uint32_t>(start), static_cast<uint32_t>(pos_)});
  }

  Py_UCS4 hex4(Py_ssize_t i) const {
    Py_UCS4 v = 0;
    for (int k = 0; k < 4; ++k) {
      Py_UCS4 c = at(i + k);
      // Each digit shifts the earlier ones up by four bits: 0041 gives 0x41.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else throw ParseError{};
    }
    return v;
  }

  uint32_t string_node() {
    ++pos_;  // the opening quote
    Node s{Kind::Str, false, static_cast<uint32_t>(pos_)};
    // The string is only checked and measured here, and its text is made later by string(), if it
    // is needed at all. The range leaves out the quotes, so an empty string has equal begin and
    // end.
    while (true) {
      if (pos_ >= n_) fail();
      Py_UCS4 c = at(pos_);
      if (c == '"') break;
      if (c < 0x20) fail();  // control characters must be escaped
      if (c == '\\') {
        s.escaped = true;
        if (pos_ + 1 >= n_) fail();
        Py_UCS4 e = at(pos_ + 1);
        // The backslash, the u and four hex digits are six characters. All six must be there
        // before hex4 reads them, since it does no bounds check.
        if (e == 'u') {
          if (pos_ + 6 > n_) fail();
          hex4(pos_ + 2);
          pos_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') fail();
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    s.end = static_cast<uint32_t>(pos_);
    ++pos_;  // the closing quote
    return add(s);
  }

  uint32_t array(int depth) {
    ++pos_;
    // Finished children wait on the shared stack above this mark, while nested containers push and
    // remove their own. close takes everything from the mark upwards.
    size_t mark = stack_.size();
    skip_space();
    if (peek() == ']') {
      ++pos_;
    } else {
      while (true) {
        skip_space();
        stack_.push_back(value(depth + 1));
        skip_space();
        Py_UCS4 c = peek();
        ++pos_;
        if (c == ']') break;
        // After a comma the loop asks for another value, so a trailing comma as in "[1,]" fails on
        // the bracket.
        if (c != ',') fail();
      }
    }
    return close(Kind::Array, mark, static_cast<uint32_t>(stack_.size() - mark));
  }

  uint32_t object(int depth) {
    ++pos_;
    size_t mark = stack_.size();
    skip_space();
    if (peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        skip_space();
        if (peek() != '"') fail();
        stack_.push_back(string_node());
        skip_space();
        if (peek() != ':') fail();
        ++pos_;
        skip_space();
        stack_.push_back(value(depth + 1));
        skip_space();
        Py_UCS4 c = peek();
        ++pos_;
        if (c == '}') break;
        if (c != ',') fail();
      }
    }
    // Each member pushed two entries, its key and its value, so the count is half of what lies
    // above the mark.
    return close(Kind::Object, mark, static_cast<uint32_t>((stack_.size() - mark) / 2));
  }

  uint32_t close(Kind kind, size_t mark, uint32_t count) {
    Node node{kind};
    // The children must lie side by side, and nested containers have already stored theirs, so the
    // block is added at the end. For [1,[2,3]] the nodes 1, 2, 3 get indexes 0, 1, 2; the inner
    // array stores 1, 2 and becomes node 3; the outer one then stores 0, 3 with first = 2.
    node.first = static_cast<uint32_t>(kids_.size());
    node.count = count;
    kids_.insert(kids_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
    stack_.resize(mark);
    return add(node);
  }

  py::object integer(const Node& node) const {
    uint32_t len = node.end - node.begin;
    // Eighteen digits stay below 10^18 and so fit a long long with no overflow check. Longer
    // numbers go through the host's own conversion, which has no size limit of that kind.
    if (len <= 18) {
      long long v = 0;
      uint32_t i = node.begin;
      bool negative = at(i) == '-';
      if (negative) ++i;
      for (; i < node.end; ++i) v = v * 10 + static_cast<long long>(at(i) - '0');
      return kv::steal(PyLong_FromLongLong(negative ? -v : v));
    }
    std::string digits = ascii(node);
    return kv::steal(PyLong_FromString(digits.c_str(), nullptr, 10));
  }

  py::object real(const Node& node) const {
    std::string text = ascii(node);
    double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
    // -1.0 is also the error result of the conversion, so the error indicator decides. A number
    // too large for a double becomes infinity without an error, which is what json.loads gives as
    // well.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(d);
  }

  std::string ascii(const Node& node) const {
    std::string out;
    out.reserve(node.end - node.begin);
    for (uint32_t i = node.begin; i < node.end; ++i) out += static_cast<char>(at(i));
    return out;
  }

  PyObject* text_;
  const Ch* data_;
  Py_ssize_t n_;
  Py_ssize_t pos_ = 0;
  uint32_t root_ = 0;
  std::vector<Node> nodes_;
  std::vector<uint32_t> kids_;
  std::vector<uint32_t> stack_;
};

// ---------------------------------------------------------------- the shape to_json writes

// Members of an object all named among `fields`, each at most once, with the
// required ones present; `seen` gets one bit per field.
template <class T>
bool members_among(const T& t, const Node& object, std::initializer_list<const char*> fields, unsigned required,
                   unsigned* seen = nullptr) {
  if (object.kind != Kind::Object) return false;
  // The bit follows the position in `fields`. For a gate, gate_type is 1 and targets is 2, so the
  // required mask 3 asks for both. A second "targets" finds its bit already set and is refused.
  unsigned bits = 0;
  for (uint32_t i = 0; i < object.count; ++i) {
    const Node& k = t.key(object, i);
    unsigned bit = 1;
    bool known = false;
    for (const char* f : fields) {
      if (t.is(k, f)) {
        known = true;
        break;
      }
      bit <<= 1;
    }
    if (!known || (bits & bit)) return false;
    bits |= bit;
  }
  if ((bits & required) != required) return false;
  if (seen) *seen = bits;
  return true;
}

template <class T>
bool plain_parameter(const T& t, const Node& n) {
  // The mask 1 requires the name; the value and the flag may be missing, as in from_dict.
  return members_among(t, n, {"name", "value", "is_symbolic"}, 1u);
}

// A value inside a gate's "parameters": a dictionary naming a parameter must be
// a plain Parameter dictionary here; a dictionary with a "name" key written
// with an escape is left to the host reader.
template <class T>
bool plain_gate_parameter_value(const T& t, const Node& v) {
  // Numbers, strings, lists and null are taken over as they are, so they need no check.
  if (v.kind != Kind::Object) return true;
  bool named = false;
  for (uint32_t i = 0; i < v.count; ++i) {
    const Node& k = t.key(v, i);
    if (k.escaped) return false;
    if (t.is(k, "name")) named = true;
  }
  return !named || plain_parameter(t, v);
}

template <class T>
bool plain_gate(const T& t, const Node& g) {
  if (!members_among(t, g, {"gate_type", "targets", "controls", "parameters", "name"}, 3u)) return false;
  const Node* params = t.member(g, "parameters");
  // Missing and null parameters are both fine: build_gate gives None for either.
  if (!params || params->kind == Kind::Null) return true;
  if (params->kind != Kind::Object) return false;
  for (uint32_t i = 0; i < params->count; ++i) {
    if (t.key(*params, i).escaped) return false;  // repeated keys are judged on plain text only
    for (uint32_t j = 0; j < i; ++j)
      if (t.same(t.key(*params, i), t.key(*params, j))) return false;
    if (!plain_gate_parameter_value(t, t.item(*params, i))) return false;
  }
  return true;
}

template <class T>
bool plain_registry(const T& t, const Node& registry, py::object& keys) {
  if (registry.kind != Kind::Object) return false;
  keys = kv::steal(PySet_New(nullptr));
  for (uint32_t i = 0; i < registry.count; ++i) {
    // Registry keys are compared after decoding, so escaped keys are allowed here and two
    // spellings of the same key still count as repeated.
    py::object k = t.string(t.key(registry, i));
    int dup = PySet_Contains(keys.ptr(), k.ptr());
    if (dup < 0) throw py::error_already_set();
    if (dup || PySet_Add(keys.ptr(), k.ptr()) < 0) return false;
    if (!plain_parameter(t, t.item(registry, i))) return false;
  }
  return true;
}

template <class T>
py::object build_parameter(const T& t, const Node& p, py::handle registry) {
  const Node* value = t.member(p, "value");
  const Node* flag = t.member(p, "is_symbolic");
  // The name is read without a null check, so the node must have passed plain_parameter first.
  py::object name = t.value_of(*t.member(p, "name"));
  py::object v = value ? t.value_of(*value) : py::object(py::none());
  py::object s = flag ? t.value_of(*flag) : py::object(py::bool_(false));
  // The registry handle is null while the registry itself is being built, as its entries are the
  // ones that later gates refer to.
  if (registry)
    if (py::object twin = registered_twin(registry, name, v, s)) return twin;
  return new_parameter(name, v, s);
}

template <class T>
py::object build_gate(const T& t, const Node& g, py::handle registry) {
  const Node* params = t.member(g, "parameters");
  py::object built = py::none();
  if (params && params->kind == Kind::Object) {
    built = py::dict();
    for (uint32_t i = 0; i < params->count; ++i) {
      const Node& v = t.item(*params, i);
      // The same rule as in from_dict: a dictionary with the key "name" becomes a Parameter, any
      // other is kept as a dictionary.
      bool named = v.kind == Kind::Object && t.member(v, "name");
      py::object value = named ? build_parameter(t, v, registry) : t.value_of(v);
      if (PyDict_SetItem(built.ptr(), t.string(t.key(*params, i)).ptr(), value.ptr()) < 0)
        throw py::error_already_set();
    }
  }
  // The fields that may be missing become None. gate_type and targets are there, since plain_gate
  // asked for them.
  auto field = [&](const char* name) {
    const Node* n = t.member(g, name);
    return n ? t.value_of(*n) : py::object(py::none());
  };
  return new_gate(field("gate_type"), field("targets"), field("controls"), built, field("name"));
}

}  // namespace

namespace {

template <class Ch>
py::object read_circuit(py::handle cls, py::handle text, std::string_view ascii) {
  Tree<Ch> tree(text.ptr(), ascii);
  if (!tree.parse()) return py::object();
  const Node& root = tree.root();
  if (root.kind != Kind::Object) return py::object();
  // An escaped key at the top could be one of the four names that member() looks for and cannot
  // recognise, so such text is declined.
  for (uint32_t i = 0; i < root.count; ++i)
    if (tree.key(root, i).escaped) return py::object();
  const Node* n_qubits = tree.member(root, "n_qubits");
  const Node* registry_node = tree.member(root, "parameters");
  const Node* gates_node = tree.member(root, "gates");
  const Node* metadata_node = tree.member(root, "metadata");
  py::object registry_keys;
  if (!n_qubits || !registry_node || !gates_node || gates_node->kind != Kind::Array ||
      !plain_registry(tree, *registry_node, registry_keys))
    return py::object();
  // Every check is done before the class is called below. Text that is declined has therefore run
  // no constructor, and the host's path does not make a second circuit.
  for (uint32_t i = 0; i < gates_node->count; ++i)
    if (!plain_gate(tree, tree.child(*gates_node, i))) return py::object();

  // From here on the steps follow circuit_from: the circuit, the registry, the gates, then the
  // metadata. Refusals raised by the class or by new_gate come in the same order.
  py::object circuit = kv::call(cls, tree.value_of(*n_qubits));
  py::object registry = py::dict();
  // The registry is filled before any gate is built, since build_gate searches it for twins.
  for (uint32_t i = 0; i < registry_node->count; ++i)
    if (PyDict_SetItem(registry.ptr(), tree.string(tree.key(*registry_node, i)).ptr(),
                       build_parameter(tree, tree.item(*registry_node, i), py::handle()).ptr()) < 0)
      throw py::error_already_set();
  py::setattr(circuit, s_parameters, registry);
  py::object gates = kv::steal(PyList_New(gates_node->count));
  for (uint32_t i = 0; i < gates_node->count; ++i)
    PyList_SET_ITEM(gates.ptr(), i, build_gate(tree, tree.child(*gates_node, i), registry).release().ptr());
  py::setattr(circuit, s_gates, gates);
  py::setattr(circuit, s_metadata_attr,
              metadata_node ? tree.value_of(*metadata_node) : py::object(py::dict()));
  return circuit;
}

}  // namespace

py::object circuit_from_json_text(py::handle cls, py::handle text) {
  CollectorPause pause;
  // to_json writes ASCII; other text is the host reader's
  std::optional<std::string_view> ascii = kv::ascii_view(text);
  // An empty object is the sign for "not read here", and from_json then turns to the host's
  // reader.
  if (!ascii) return py::object();
  return read_circuit<Py_UCS1>(cls, text, *ascii);
}

}  // namespace korvid::core::ambrelith
