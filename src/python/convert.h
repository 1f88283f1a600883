#pragma once
// Conversions between Python objects and the system's values and objects.
// All of them run with the interpreter lock held.

#include "python/boundary.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/remember.h"
#include "model/object.h"
#include "model/value.h"

namespace zelkor::python {

// A Python object to a Value, trying in order: None, bool, a signed 64-bit
// integer (anything with __index__), a float conversion (so an int beyond
// 64 bits becomes Float), str, bytes-like or a sequence of integers 0-255
// (so a list, tuple or range of small integers, or an empty list, becomes
// Bytes), list, dict with str keys. Anything else raises ValueError
// "unsupported Python value type for zelkor property". `depth` is the
// nesting level of `obj` (a property's value is 1); a value deeper than the
// codec reads back raises ValueError "value nesting deeper than 128"
// without descending further. nullopt with the exception set.
std::optional<model::Value> value_from_py(PyObject* obj, size_t depth = 1);

// A dict with str keys to a property map (keys ordered), each value through
// value_from_py. A dict changed while it is read (by Python code a
// conversion ran) throws Panic.
std::optional<model::PropertyMap> map_from_py(PyObject* dict, size_t depth);

// A new reference, or nullptr with the exception set (out of memory only).
PyObject* value_to_py(const model::Value& v);

// A str of the UTF-8 `s`; a new reference, or nullptr with the exception
// set.
PyObject* text_to_py(std::string_view s);

// A list with one entry per element, each built by `entry`, which returns a
// new reference or nullptr with the exception set; likewise the result.
template <class T, class Entry>
PyObject* list_of(const std::vector<T>& items, Entry&& entry) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* e = entry(items[i]);
    if (!e) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), e);  // steals `e`
  }
  return list.release();
}

// Makes object dictionaries (ko_to_py) for a run of objects, sharing among
// them the str objects that repeat: the dictionary's keys, type names,
// lifecycle and origin texts and property names, which Python then neither
// builds nor hashes again. Lives for one conversion, under the interpreter
// lock.
class ObjectDicts {
 public:
  ObjectDicts() = default;
  ObjectDicts(const ObjectDicts&) = delete;
  ObjectDicts& operator=(const ObjectDicts&) = delete;
  ~ObjectDicts();

  // A new reference, or nullptr with the exception set.
  PyObject* operator()(const model::KnowledgeObject& ko);

 private:
  // A new reference to the str of `s`, shared with its earlier requests
  // among the few remembered in `seen`.
  PyObject* shared(std::vector<std::pair<std::string, PyObject*>>& seen, std::string_view s);

  std::vector<std::pair<std::string, PyObject*>> keys_;   // the dictionary's own
  std::vector<std::pair<std::string, PyObject*>> texts_;  // type names, lifecycles, origins
  std::vector<std::pair<std::string, PyObject*>> names_;  // property names
};

// The object dictionary: "koid", "version", "commit_ts", "type_name",
// "schema_version", "properties", "lifecycle", "origin", in this order.
PyObject* ko_to_py(const model::KnowledgeObject& ko);

// {"koid", "version", "commit_ts"}.
PyObject* receipt_to_py(const kernel::Receipt& r);

// dict[key] as text: nullopt inside a success when the key is missing or
// None (a failing lookup counts as missing and its exception is cleared);
// TypeError for a value that is not a str.
std::optional<std::optional<std::string>> optional_string(PyObject* dict, const char* key);

}  // namespace zelkor::python
