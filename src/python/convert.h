#pragma once
// Conversions between Python objects and the system's values and objects.
// All of them run with the interpreter lock held.

#include "python/boundary.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/remember.h"
#include "model/object.h"
#include "model/value.h"
#include "query/row_set.h"

namespace zelkor::python {

// Where a value lies among an object's properties, for the messages of
// refused values: a property's name, then per level below it a dict key or
// a list position. Each level's step lives in the conversion of its level.
struct PropertyPath {
  const PropertyPath* up = nullptr;  // nullptr: this is the property
  std::string_view key;              // the property's name, or a dict key
  Py_ssize_t position = -1;          // a list position instead of a key when >= 0

  // "'name'", or "'name' at ['key'][2]" below the property.
  std::string to_string() const;
};

// A Python object to a Value, trying in order: None, bool (numpy's bool
// scalar too), a signed 64-bit integer (anything with __index__), a float
// conversion (so an int beyond 64 bits becomes Float, and a str subclass
// with __index__ or __float__ a number), str, bytes-like or a sequence of
// integers 0-255 (so a list, tuple or range of small integers, or an empty
// list, becomes Bytes), list, dict with str keys. Anything else raises
// ValueError
// "unsupported Python value type for zelkor property", with a note naming
// the path `at` and what is wrong (an int too large for a float says so).
// `depth` is the nesting level of `obj` (a property's value is 1); a value
// deeper than the codec reads back raises ValueError "value nesting deeper
// than 128" without descending further. nullopt with the exception set.
std::optional<model::Value> value_from_py(PyObject* obj, const PropertyPath& at, size_t depth = 1);

// A dict with str keys to a property map (keys ordered), each value through
// value_from_py; `at` is where the dict lies, nullptr for the properties
// themselves. A key that is not a str raises TypeError naming the key and
// the property; a key of an earlier key's text (a str subclass hashed
// apart from its text) raises ValueError "... is given twice". A dict
// changed while it is read (by Python code a conversion ran) throws Panic.
std::optional<model::PropertyMap> map_from_py(PyObject* dict, const PropertyPath* at = nullptr, size_t depth = 1);

// A new reference, or nullptr with the exception set (out of memory only).
PyObject* value_to_py(const model::Value& v);

// A str of the UTF-8 `s`; a new reference, or nullptr with the exception
// set.
PyObject* text_to_py(std::string_view s);

// A list with one entry per element of the vector `items`, each built by
// `entry`, which returns a new reference or nullptr with the exception set;
// likewise the result.
template <class Items, class Entry>
PyObject* list_of(Items& items, Entry&& entry) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* e = entry(items[i]);
    if (!e) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), e);  // steals `e`
  }
  return list.release();
}

// Makes object dictionaries (ko_to_py) for a run of objects. Every object
// dictionary has the same eight keys in the same order, so each is a copy of
// one holding just those keys, whose values are then set: Python neither
// places the keys nor grows the table again. Likewise a properties
// dictionary whose names are those of the object before it is a copy of a
// dictionary of those names. The str objects that repeat (type names,
// lifecycle and origin texts, property names) are made once and shared;
// keys are interned, so lookups with literal keys compare them by identity.
// The shared texts, and the last object's names, outlive the conversion:
// the next statement's result mostly repeats them. Lives for one
// conversion, under the interpreter lock.
class ObjectDicts {
 public:
  ObjectDicts();
  ObjectDicts(const ObjectDicts&) = delete;
  ObjectDicts& operator=(const ObjectDicts&) = delete;
  ~ObjectDicts();

  // A new reference, or nullptr with the exception set.
  PyObject* operator()(const model::KnowledgeObject& ko);

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // A shared str, borrowed from strs_.
  struct Shared {
    const std::string* text = nullptr;  // its key in strs_
    PyObject* str = nullptr;
  };

  // The properties dictionary; a new reference, or nullptr with the
  // exception set.
  PyObject* properties(const model::PropertyMap& m);
  // The shared str of `s`, interned; an empty Shared with the exception set
  // when it cannot be made.
  Shared shared(std::string_view s);

  // Every text shared so far, by this conversion and those before it while
  // the table stays small; see convert.cc.
  using Texts = std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>>;  // owned references
  struct SharedTexts;
  static SharedTexts& shared_texts();
  Texts& strs_;
  // What the last object held, borrowed from the shared texts.
  struct Last {
    std::vector<Shared> shape;  // its property names, in order
    Ref shape_dict;             // shape's names, each holding None; empty until a shape repeats
    Shared type;                // its type name
    // Its lifecycle and origin, with their texts (nullptr before the first
    // object).
    model::LifecycleState lifecycle{};
    PyObject* lifecycle_str = nullptr;
    model::Origin origin;
    PyObject* origin_str = nullptr;
  };
  Last last_;
  std::vector<Shared> names_;  // this object's property names, while they are read
  std::vector<Ref> values_;    // and their values
};

// The object dictionary: "koid", "version", "commit_ts", "type_name",
// "schema_version", "properties", "lifecycle", "origin", in this order.
PyObject* ko_to_py(const model::KnowledgeObject& ko);

// A statement's result: a list with one entry per row, in the row set's
// order. Objects and joined pairs ({"left", "right"}) give object
// dictionaries; scored rows {"koid", "score", "type_name", "version"};
// traversal hits {"koid", "rel_type", "depth"}; value rows a dict of their
// columns in the row's order. Takes the rows, which it may empty as it
// goes. A new reference, or nullptr with the exception set.
PyObject* rows_to_py(query::RowSet&& rows);

// {"koid", "version", "commit_ts"}.
PyObject* receipt_to_py(const kernel::Receipt& r);

// A looked-up value as text: nullopt inside a success when it is null (the
// key is missing) or None; TypeError for a value that is not a str.
std::optional<std::optional<std::string>> optional_string_value(PyObject* v);

}  // namespace zelkor::python
