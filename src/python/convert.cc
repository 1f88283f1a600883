#include "python/convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>
#include <variant>

#include "model/codec.h"

namespace zelkor::python {
namespace {

using model::Value;

constexpr const char* kUnsupported = "unsupported Python value type for zelkor property";

// After a conversion attempt failed: clears its exception so the next kind
// can be tried, unless it must reach the caller as it is (see the header).
// False when it is kept.
bool clear_unless_passed_through() {
  if (passes_through()) return false;
  PyErr_Clear();
  return true;
}

// A bytes-like object, or a non-str sequence whose items are all integers
// 0-255. nullopt when it is neither: nothing pending, or an exception that
// passes through (passes_through).
std::optional<std::string> bytes_from_py(PyObject* obj) {
  if (PyBytes_Check(obj)) return std::string(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
  if (PyByteArray_Check(obj)) {
    return std::string(PyByteArray_AS_STRING(obj), static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
  }
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return std::nullopt;
  Ref iter(PyObject_GetIter(obj));
  if (!iter) {
    clear_unless_passed_through();
    return std::nullopt;
  }
  std::string out;
  while (Ref item{PyIter_Next(iter.get())}) {
    Ref index(PyNumber_Index(item.get()));
    if (!index) {
      clear_unless_passed_through();
      return std::nullopt;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0 || v < 0 || v > 255) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(static_cast<char>(v));
  }
  if (PyErr_Occurred()) {
    clear_unless_passed_through();
    return std::nullopt;
  }
  return out;
}

// numpy's bool scalar, which has no __index__ and would otherwise become
// Float through its float conversion. Known by its type's name, so numpy
// need not be imported: a class written in Python has no dotted tp_name.
bool is_numpy_bool(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// The repr of `obj`, or nullopt when it has none: nothing pending, or an
// exception that passes through.
std::optional<std::string> repr_of(PyObject* obj) {
  Ref held(Py_NewRef(obj));  // repr may run Python code
  Ref shown(PyObject_Repr(held.get()));
  const char* text = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
  if (!text) {
    clear_unless_passed_through();
    return std::nullopt;
  }
  return std::string(text);
}

// A dict key as an error names it: "property name 'x'", or "key 'x' in
// property 'p'" inside the value at `at`. nullopt when its repr raised an
// exception that passes through.
std::optional<std::string> key_named(PyObject* key, const PropertyPath* at) {
  std::string what = at ? "key" : "property name";
  if (const auto shown = repr_of(key)) what += " " + *shown;
  if (PyErr_Occurred()) return std::nullopt;
  if (at) what += " in property " + at->to_string();
  return what;
}

// Raises `type` with the system's own `text` as it is (callers may match
// it) and `note` added to the exception, which a traceback shows below it.
void raise_noted(PyObject* type, const std::string& text, const std::string& note) {
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
  Ref exc(message ? PyObject_CallOneArg(type, message.get()) : nullptr);
  if (!exc) return;
  Ref noted(PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "backslashreplace"));
  Ref added(noted ? PyObject_CallMethod(exc.get(), "add_note", "O", noted.get()) : nullptr);
  PyErr_Clear();  // without its note the exception still says what failed
  PyErr_SetObject(type, exc.get());
}

}  // namespace

std::string PropertyPath::to_string() const {
  std::vector<const PropertyPath*> steps;
  for (const PropertyPath* p = this; p; p = p->up) steps.push_back(p);
  std::string out = fmt::format("'{}'", steps.back()->key);
  if (steps.size() > 1) out += " at ";
  for (auto it = std::next(steps.rbegin()); it != steps.rend(); ++it) {
    const PropertyPath& step = **it;
    out += step.position >= 0 ? fmt::format("[{}]", step.position) : fmt::format("['{}']", step.key);
  }
  return out;
}

std::optional<Value> value_from_py(PyObject* obj, const PropertyPath& at, size_t depth) {
  if (depth > model::kMaxValueDepth) {
    raise(PyExc_ValueError, fmt::format("value nesting deeper than {}", model::kMaxValueDepth));
    return std::nullopt;
  }
  if (obj == Py_None) return Value::null();
  if (PyBool_Check(obj)) return Value::boolean(obj == Py_True);
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return std::nullopt;
    return Value::boolean(truth != 0);
  }
  if (Ref index{PyNumber_Index(obj)}) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return Value::integer(v);
  }
  if (!clear_unless_passed_through()) return std::nullopt;
  const double d = PyFloat_AsDouble(obj);
  if (!(d == -1.0 && PyErr_Occurred())) return Value::floating(d);
  // An int beyond 64 bits and beyond a double; refused below unless it is
  // also of a kind tried later.
  const bool too_large = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
  if (!clear_unless_passed_through()) return std::nullopt;
  if (PyUnicode_Check(obj)) {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!data) return std::nullopt;
    return Value::text(std::string(data, static_cast<size_t>(len)));
  }
  if (auto bytes = bytes_from_py(obj)) return Value::bytes(std::move(*bytes));
  if (PyErr_Occurred()) return std::nullopt;
  if (PyList_Check(obj)) {
    Value::List items;
    // Items are read by index each time: a conversion may run Python code
    // that shrinks the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
      Ref item(Py_NewRef(PyList_GET_ITEM(obj, i)));
      const PropertyPath item_at{.up = &at, .key = {}, .position = i};
      auto v = value_from_py(item.get(), item_at, depth + 1);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return Value::list(std::move(items));
  }
  if (PyDict_Check(obj)) {
    auto m = map_from_py(obj, &at, depth + 1);
    if (!m) return std::nullopt;
    return Value::map(std::move(*m));
  }
  const std::string what = too_large ? fmt::format("{} out of range (too large for a float)", Py_TYPE(obj)->tp_name)
                                     : fmt::format("'{}' object", Py_TYPE(obj)->tp_name);
  raise_noted(PyExc_ValueError, kUnsupported, fmt::format("property {}: {}", at.to_string(), what));
  return std::nullopt;
}

std::optional<model::PropertyMap> map_from_py(PyObject* dict, const PropertyPath* at, size_t depth) {
  model::PropertyMap out;
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (++seen > size) throw Panic("dictionary keys changed during iteration");
    Ref k(Py_NewRef(key));
    Ref v(Py_NewRef(value));
    if (!PyUnicode_Check(k.get())) {
      if (const auto what = key_named(k.get(), at)) {
        raise(PyExc_TypeError, fmt::format("{} is not a str: '{}' object cannot be converted to 'str'", *what,
                                           Py_TYPE(k.get())->tp_name));
      }
      return std::nullopt;
    }
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(k.get(), &len);
    if (!data) return std::nullopt;
    std::string name(data, static_cast<size_t>(len));
    // Two keys of one text (a str subclass hashed apart from its text): one
    // value would be lost.
    if (out.contains(name)) {
      if (const auto what = key_named(k.get(), at)) raise(PyExc_ValueError, fmt::format("{} is given twice", *what));
      return std::nullopt;
    }
    const PropertyPath value_at{.up = at, .key = name, .position = -1};
    auto converted = value_from_py(v.get(), value_at, depth);
    if (!converted) return std::nullopt;
    if (PyDict_Size(dict) != size) throw Panic("dictionary changed size during iteration");
    out.emplace(std::move(name), std::move(*converted));
  }
  if (seen != size) throw Panic("dictionary keys changed during iteration");
  return out;
}

PyObject* text_to_py(std::string_view s) {
  // Most texts are ASCII: copied straight into a compact str, which is what
  // the decoder makes of them too. It keeps texts of 0 or 1 characters,
  // which Python shares.
  if (s.size() > 1) {
    unsigned char high = 0;
    for (const char c : s) high |= static_cast<unsigned char>(c);
    if (high < 0x80) {
      PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
      if (str) std::memcpy(PyUnicode_DATA(str), s.data(), s.size());
      return str;
    }
  }
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

namespace {

// PyDict_SetItemString needs a C string; keys with NUL bytes are possible
// in a Map, so every key goes in as a str object.
bool put_key(PyObject* dict, std::string_view key, PyObject* value) {
  Ref k(text_to_py(key));
  if (!k || !value) {
    Py_XDECREF(value);
    return false;
  }
  const int rc = PyDict_SetItem(dict, k.get(), value);
  Py_DECREF(value);
  return rc == 0;
}

}  // namespace

PyObject* value_to_py(const Value& v) {
  switch (v.kind()) {
    case model::ValueKind::Null:
      Py_RETURN_NONE;
    case model::ValueKind::Bool:
      return PyBool_FromLong(v.as_bool());
    case model::ValueKind::Int:
      return PyLong_FromLongLong(v.as_int());
    case model::ValueKind::Float:
      return PyFloat_FromDouble(v.as_float());
    case model::ValueKind::Text:
      return text_to_py(v.as_text());
    case model::ValueKind::Bytes:
      return PyBytes_FromStringAndSize(v.as_bytes().data(), static_cast<Py_ssize_t>(v.as_bytes().size()));
    case model::ValueKind::List: {
      const auto& items = v.as_list();
      Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return nullptr;
      for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = value_to_py(items[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
    }
    case model::ValueKind::Map: {
      Ref dict(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [k, item] : v.as_map()) {
        if (!put_key(dict.get(), k, value_to_py(item))) return nullptr;
      }
      return dict.release();
    }
  }
  Py_RETURN_NONE;
}

namespace {

// A dictionary's fixed keys as interned str objects, and a dictionary of
// them in order, each holding None: a copy of it is a dictionary of those
// keys whose table need neither be placed nor grown. Made on first use and
// kept for the life of the process (under the interpreter lock, as every
// conversion).
template <size_t N>
struct FixedKeys {
  std::array<PyObject*, N> keys{};
  PyObject* dict = nullptr;
};

// The FixedKeys of `names` (a static array: one FixedKeys per array);
// nullptr with the exception set when they cannot be made.
template <const auto& names>
const FixedKeys<std::size(names)>* fixed_keys() {
  constexpr size_t n = std::size(names);
  static const FixedKeys<n>* made = nullptr;
  if (made) return made;
  std::array<Ref, n> keys;
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    keys[i] = Ref(PyUnicode_InternFromString(names[i]));
    if (!keys[i] || PyDict_SetItem(dict.get(), keys[i].get(), Py_None) < 0) return nullptr;
  }
  auto* out = new FixedKeys<n>();
  for (size_t i = 0; i < n; ++i) out->keys[i] = keys[i].release();
  out->dict = dict.release();
  made = out;
  return made;
}

// A dictionary of the fixed keys of `names` holding `values` in their order
// (new references, all taken; nullptr for one that could not be made). A
// new reference, or nullptr with the exception set.
template <const auto& names>
PyObject* fixed_dict(const std::array<PyObject*, std::size(names)>& values) {
  const auto* keys = fixed_keys<names>();
  Ref dict(keys ? PyDict_Copy(keys->dict) : nullptr);
  bool ok = static_cast<bool>(dict);
  for (size_t i = 0; i < values.size(); ++i) {
    ok = ok && values[i] != nullptr && PyDict_SetItem(dict.get(), keys->keys[i], values[i]) == 0;
    Py_XDECREF(values[i]);
  }
  return ok ? dict.release() : nullptr;
}

constexpr const char* kObjectKeys[] = {"koid",           "version",    "commit_ts", "type_name",
                                       "schema_version", "properties", "lifecycle", "origin"};
constexpr const char* kScoredKeys[] = {"koid", "score", "type_name", "version"};
constexpr const char* kHitKeys[] = {"koid", "rel_type", "depth"};

// The KOID as 32 lower-case hex digits.
PyObject* koid_to_py(const model::KOID& koid) {
  // The two digits of each byte value, in memory order.
  static constexpr auto kPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    for (size_t b = 0; b < 256; ++b) pairs[b] = {kDigits[b >> 4], kDigits[b & 0xf]};
    return pairs;
  }();
  PyObject* hex = PyUnicode_New(2 * model::KOID::kSize, 127);
  if (!hex) return nullptr;
  auto* out = static_cast<char*>(PyUnicode_DATA(hex));
  for (size_t i = 0; i < model::KOID::kSize; ++i) std::memcpy(out + 2 * i, kPairs[koid.bytes[i]].data(), 2);
  return hex;
}

}  // namespace

// The texts ObjectDicts share, kept from one conversion to the next (under
// the interpreter lock, for the life of the process). While a conversion
// runs its Shared entries point into the table, so the table is emptied
// only between conversions, and only once it holds more than kKept texts:
// what one result shares is kept whole, and an odd result's many names are
// not kept for ever.
struct ObjectDicts::SharedTexts {
  static constexpr size_t kKept = 4096;
  Texts strs;
  size_t users = 0;  // conversions running
  Last last;  // where the last conversion ended, for the next to start from
};

ObjectDicts::SharedTexts& ObjectDicts::shared_texts() {
  static auto* texts = new SharedTexts();
  return *texts;
}

ObjectDicts::ObjectDicts() : strs_(shared_texts().strs) {
  SharedTexts& texts = shared_texts();
  if (texts.users++ != 0) return;
  if (strs_.size() > SharedTexts::kKept) {
    texts.last = Last();  // it borrows from the table
    for (auto& [text, str] : strs_) Py_DECREF(str);
    strs_.clear();
  }
  last_ = std::move(texts.last);
}

ObjectDicts::~ObjectDicts() {
  SharedTexts& texts = shared_texts();
  if (--texts.users == 0) texts.last = std::move(last_);
}

ObjectDicts::Shared ObjectDicts::shared(std::string_view s) {
  auto it = strs_.find(s);
  if (it == strs_.end()) {
    PyObject* str = text_to_py(s);
    if (!str) return {};
    PyUnicode_InternInPlace(&str);
    it = strs_.emplace(std::string(s), str).first;
  }
  return {&it->first, it->second};
}

PyObject* ObjectDicts::properties(const model::PropertyMap& m) {
  // Objects of one type mostly have the names of the one before.
  names_.clear();
  values_.clear();
  for (const auto& [k, v] : m) {
    const size_t i = names_.size();
    const Shared name = i < last_.shape.size() && *last_.shape[i].text == k ? last_.shape[i] : shared(k);
    if (!name.str) return nullptr;
    names_.push_back(name);
    values_.emplace_back(value_to_py(v));
    if (!values_.back()) return nullptr;
  }
  const bool same = std::equal(names_.begin(), names_.end(), last_.shape.begin(), last_.shape.end(),
                               [](const Shared& a, const Shared& b) { return a.str == b.str; });
  if (!same) {
    last_.shape.swap(names_);
    last_.shape_dict = Ref();
  } else if (!last_.shape_dict && !last_.shape.empty()) {
    // The names came twice in a row: worth a dictionary to copy.
    Ref d(PyDict_New());
    if (!d) return nullptr;
    for (const auto& name : last_.shape) {
      if (PyDict_SetItem(d.get(), name.str, Py_None) < 0) return nullptr;
    }
    last_.shape_dict = std::move(d);
  }
  Ref dict(last_.shape_dict ? PyDict_Copy(last_.shape_dict.get()) : PyDict_New());
  if (!dict) return nullptr;
  for (size_t i = 0; i < last_.shape.size(); ++i) {
    if (PyDict_SetItem(dict.get(), last_.shape[i].str, values_[i].get()) < 0) return nullptr;
  }
  values_.clear();
  return dict.release();
}

PyObject* ObjectDicts::operator()(const model::KnowledgeObject& ko) {
  if (!last_.type.str || *last_.type.text != ko.metadata.type_name) {
    last_.type = shared(ko.metadata.type_name);
    if (!last_.type.str) return nullptr;
  }
  if (!last_.lifecycle_str || last_.lifecycle != ko.lifecycle) {
    last_.lifecycle_str = shared(model::name(ko.lifecycle)).str;
    if (!last_.lifecycle_str) return nullptr;
    last_.lifecycle = ko.lifecycle;
  }
  if (!last_.origin_str || last_.origin != ko.origin) {
    last_.origin_str = shared(ko.origin.to_string()).str;
    if (!last_.origin_str) return nullptr;
    last_.origin = ko.origin;
  }
  Ref props(properties(ko.properties));
  if (!props) return nullptr;
  return fixed_dict<kObjectKeys>({
      koid_to_py(ko.koid),
      PyLong_FromUnsignedLongLong(ko.version),
      PyLong_FromUnsignedLongLong(ko.commit_ts),
      Py_NewRef(last_.type.str),
      PyLong_FromUnsignedLong(ko.metadata.schema_version),
      props.release(),
      Py_NewRef(last_.lifecycle_str),
      Py_NewRef(last_.origin_str),
  });
}

PyObject* ko_to_py(const model::KnowledgeObject& ko) { return ObjectDicts()(ko); }

namespace {

// Scored rows and traversal hits: each row's text (a type name or a
// relationship type) mostly repeats the one before, whose str is used again.
class LastText {
 public:
  // A new reference to a str of `text`, or nullptr with the exception set.
  PyObject* operator()(const std::string& text) {
    if (!str_ || text != text_) {
      str_ = Ref(text_to_py(text));
      if (!str_) return nullptr;
      text_ = text;
    }
    return Py_NewRef(str_.get());
  }

 private:
  std::string text_;
  Ref str_;
};

PyObject* scored_to_py(LastText& type_name, const query::ScoredRow& row) {
  return fixed_dict<kScoredKeys>({koid_to_py(row.koid), PyFloat_FromDouble(row.score), type_name(row.type_name),
                                  PyLong_FromUnsignedLongLong(row.version)});
}

PyObject* hit_to_py(LastText& rel_type, const query::TraversalHit& hit) {
  return fixed_dict<kHitKeys>(
      {koid_to_py(hit.koid), rel_type(hit.rel_type), PyLong_FromUnsignedLongLong(hit.depth)});
}

// The fixed key `text` as an interned str, made on first use into `slot`
// and kept for the life of the process; borrowed, or nullptr with the
// exception set.
PyObject* fixed_key(PyObject*& slot, const char* text) {
  if (!slot) slot = PyUnicode_InternFromString(text);
  return slot;
}

// Value rows: the columns in the row's own order (dicts keep insertion
// order). Rows of one statement mostly have the columns of the row before,
// whose key objects are used again.
class RowDicts {
 public:
  RowDicts() = default;
  RowDicts(const RowDicts&) = delete;
  RowDicts& operator=(const RowDicts&) = delete;

  PyObject* operator()(const query::Row& row) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    for (size_t i = 0; i < row.columns.size(); ++i) {
      const auto& [name, value] = row.columns[i];
      if (i == columns_.size()) columns_.emplace_back();
      auto& [text, key] = columns_[i];
      if (!key || text != name) {
        // As PyDict_SetItemString makes it: the name up to a NUL, interned.
        key = Ref(PyUnicode_InternFromString(name.c_str()));
        if (!key) return nullptr;
        text = name;
      }
      Ref v(value_to_py(value));
      if (!v || PyDict_SetItem(d.get(), key.get(), v.get()) < 0) return nullptr;
    }
    return d.release();
  }

 private:
  std::vector<std::pair<std::string, Ref>> columns_;  // the last row's, in order
};

PyObject* pair_to_py(ObjectDicts& dicts, const query::JoinedPair& pair) {
  static PyObject* left_key = nullptr;
  static PyObject* right_key = nullptr;
  if (!fixed_key(left_key, "left") || !fixed_key(right_key, "right")) return nullptr;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  Ref left(dicts(pair.left));
  if (!left || PyDict_SetItem(d.get(), left_key, left.get()) < 0) return nullptr;
  Ref right(pair.right ? dicts(*pair.right) : Py_NewRef(Py_None));
  if (!right || PyDict_SetItem(d.get(), right_key, right.get()) < 0) return nullptr;
  return d.release();
}

// As list_of, but each element is freed as soon as its entry is made, while
// it is still in the cache, rather than all of them in a second walk after.
template <class T, class Entry>
PyObject* list_taking(std::vector<T>& items, Entry&& entry) {
  // Remade empty in place, so the vector still holds an object to destroy.
  static_assert(std::is_nothrow_default_constructible_v<T>);
  return list_of(items, [&entry](T& item) {
    PyObject* e = entry(item);
    std::destroy_at(&item);
    std::construct_at(&item);
    return e;
  });
}

// Pauses the cyclic garbage collector while a result is built. Every
// container made then is new and reachable from the result, so a collection
// could free none of them, only walk them, and again in each older
// generation they move to. What the pause saves up is collected once, at
// the first allocation after it.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  int was_enabled_;
};

}  // namespace

PyObject* rows_to_py(query::RowSet&& rows) {
  const CollectorPause pause;
  struct Visitor {
    PyObject* operator()(query::Objects& v) const {
      ObjectDicts dicts;
      return list_taking(v, dicts);
    }
    PyObject* operator()(std::vector<query::ScoredRow>& v) const {
      LastText type_name;
      return list_of(v, [&type_name](const query::ScoredRow& row) { return scored_to_py(type_name, row); });
    }
    PyObject* operator()(std::vector<query::TraversalHit>& v) const {
      LastText rel_type;
      return list_of(v, [&rel_type](const query::TraversalHit& hit) { return hit_to_py(rel_type, hit); });
    }
    PyObject* operator()(std::vector<query::Row>& v) const {
      RowDicts dicts;
      return list_taking(v, dicts);
    }
    PyObject* operator()(std::vector<query::JoinedPair>& v) const {
      ObjectDicts dicts;
      return list_taking(v, [&dicts](const query::JoinedPair& pair) { return pair_to_py(dicts, pair); });
    }
  };
  return std::visit(Visitor{}, rows);
}

PyObject* receipt_to_py(const kernel::Receipt& r) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!put(d, "koid", text_to_py(r.koid.to_hex())) || !put(d, "version", PyLong_FromUnsignedLongLong(r.version)) ||
      !put(d, "commit_ts", PyLong_FromUnsignedLongLong(r.commit_ts))) {
    return nullptr;
  }
  return dict.release();
}

std::optional<std::optional<std::string>> optional_string_value(PyObject* v) {
  if (!v || v == Py_None) return std::optional<std::string>();
  if (!PyUnicode_Check(v)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'str'", Py_TYPE(v)->tp_name));
    return std::nullopt;
  }
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(v, &len);
  if (!data) return std::nullopt;
  return std::optional<std::string>(std::string(data, static_cast<size_t>(len)));
}

}  // namespace zelkor::python
