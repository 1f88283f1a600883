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
PyObject* list_of(const std::vector<T>& items, Entry entry) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const T& item : items) {
    Ref e(entry(item));
    if (!e || PyList_Append(list.get(), e.get()) < 0) return nullptr;
  }
  return list.release();
}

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
