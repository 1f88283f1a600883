#include "python/convert.h"

#include <fmt/format.h>

#include "model/codec.h"

namespace zelkor::python {
namespace {

using model::Value;

constexpr const char* kUnsupported = "unsupported Python value type for zelkor property";

// A bytes-like object, or a non-str sequence whose items are all integers
// 0-255. nullopt (nothing pending) when it is neither.
std::optional<std::string> bytes_from_py(PyObject* obj) {
  if (PyBytes_Check(obj)) return std::string(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
  if (PyByteArray_Check(obj)) {
    return std::string(PyByteArray_AS_STRING(obj), static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
  }
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return std::nullopt;
  Ref iter(PyObject_GetIter(obj));
  if (!iter) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string out;
  while (Ref item{PyIter_Next(iter.get())}) {
    Ref index(PyNumber_Index(item.get()));
    if (!index) {
      PyErr_Clear();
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
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<Value> value_from_py(PyObject* obj, size_t depth) {
  if (depth > model::kMaxValueDepth) {
    raise(PyExc_ValueError, fmt::format("value nesting deeper than {}", model::kMaxValueDepth));
    return std::nullopt;
  }
  if (obj == Py_None) return Value::null();
  if (PyBool_Check(obj)) return Value::boolean(obj == Py_True);
  if (Ref index{PyNumber_Index(obj)}) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return Value::integer(v);
  }
  PyErr_Clear();
  const double d = PyFloat_AsDouble(obj);
  if (!(d == -1.0 && PyErr_Occurred())) return Value::floating(d);
  PyErr_Clear();
  if (PyUnicode_Check(obj)) {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!data) return std::nullopt;
    return Value::text(std::string(data, static_cast<size_t>(len)));
  }
  if (auto bytes = bytes_from_py(obj)) return Value::bytes(std::move(*bytes));
  if (PyList_Check(obj)) {
    Value::List items;
    // Items are read by index each time: a conversion may run Python code
    // that shrinks the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
      Ref item(Py_NewRef(PyList_GET_ITEM(obj, i)));
      auto v = value_from_py(item.get(), depth + 1);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return Value::list(std::move(items));
  }
  if (PyDict_Check(obj)) {
    auto m = map_from_py(obj, depth + 1);
    if (!m) return std::nullopt;
    return Value::map(std::move(*m));
  }
  raise(PyExc_ValueError, kUnsupported);
  return std::nullopt;
}

std::optional<model::PropertyMap> map_from_py(PyObject* dict, size_t depth) {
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
      raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'str'", Py_TYPE(k.get())->tp_name));
      return std::nullopt;
    }
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(k.get(), &len);
    if (!data) return std::nullopt;
    std::string name(data, static_cast<size_t>(len));
    auto converted = value_from_py(v.get(), depth);
    if (!converted) return std::nullopt;
    if (PyDict_Size(dict) != size) throw Panic("dictionary changed size during iteration");
    out.insert_or_assign(std::move(name), std::move(*converted));
  }
  if (seen != size) throw Panic("dictionary keys changed during iteration");
  return out;
}

PyObject* text_to_py(std::string_view s) {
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
      return PyUnicode_FromStringAndSize(v.as_text().data(), static_cast<Py_ssize_t>(v.as_text().size()));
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

ObjectDicts::~ObjectDicts() {
  for (auto* seen : {&keys_, &texts_, &names_}) {
    for (auto& [text, str] : *seen) Py_DECREF(str);
  }
}

PyObject* ObjectDicts::shared(std::vector<std::pair<std::string, PyObject*>>& seen, std::string_view s) {
  // A few texts repeat from object to object; more are made anew each time.
  constexpr size_t kRemembered = 32;
  for (const auto& [text, str] : seen) {
    if (text == s) return Py_NewRef(str);
  }
  PyObject* str = text_to_py(s);
  if (str != nullptr && seen.size() < kRemembered) seen.emplace_back(std::string(s), Py_NewRef(str));
  return str;
}

PyObject* ObjectDicts::operator()(const model::KnowledgeObject& ko) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  Ref props(PyDict_New());
  if (!props) return nullptr;
  for (const auto& [k, v] : ko.properties) {
    Ref key(shared(names_, k));
    Ref value(value_to_py(v));
    if (!key || !value || PyDict_SetItem(props.get(), key.get(), value.get()) < 0) return nullptr;
  }
  Ref hex(PyUnicode_New(2 * model::KOID::kSize, 127));
  if (!hex) return nullptr;
  static constexpr char kDigits[] = "0123456789abcdef";
  auto* out = static_cast<char*>(PyUnicode_DATA(hex.get()));
  for (size_t i = 0; i < model::KOID::kSize; ++i) {
    out[2 * i] = kDigits[ko.koid.bytes[i] >> 4];
    out[2 * i + 1] = kDigits[ko.koid.bytes[i] & 0xf];
  }
  const std::string origin = ko.origin.kind == model::Origin::Kind::Agent ? ko.origin.to_string() : std::string();
  PyObject* const entries[][2] = {
      {shared(keys_, "koid"), hex.release()},
      {shared(keys_, "version"), PyLong_FromUnsignedLongLong(ko.version)},
      {shared(keys_, "commit_ts"), PyLong_FromUnsignedLongLong(ko.commit_ts)},
      {shared(keys_, "type_name"), shared(texts_, ko.metadata.type_name)},
      {shared(keys_, "schema_version"), PyLong_FromUnsignedLong(ko.metadata.schema_version)},
      {shared(keys_, "properties"), props.release()},
      {shared(keys_, "lifecycle"), shared(texts_, model::name(ko.lifecycle))},
      // An agent's origin names it, so it is made anew.
      {shared(keys_, "origin"),
       origin.empty() ? shared(texts_, ko.origin.to_string()) : text_to_py(origin)},
  };
  bool ok = true;
  for (const auto& [key, value] : entries) {
    ok = ok && key != nullptr && value != nullptr && PyDict_SetItem(dict.get(), key, value) == 0;
    Py_XDECREF(key);
    Py_XDECREF(value);
  }
  if (!ok) return nullptr;
  return dict.release();
}

PyObject* ko_to_py(const model::KnowledgeObject& ko) { return ObjectDicts()(ko); }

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

std::optional<std::optional<std::string>> optional_string(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed; swallows lookup errors
  PyErr_Clear();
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
