#include "python/boundary.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelkor::python {
namespace {

std::string type_name_of(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

std::string call_name(const Signature& sig) { return fmt::format("zelkor.{}()", sig.method); }

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string name_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

std::nullopt_t refuse(PyObject* type, const std::string& text, const char* name) {
  raise(type, text);
  note_argument(name);
  return std::nullopt;
}

// The UTF-8 of a str; nullopt with an exception set (a lone surrogate).
std::optional<std::string> utf8_of(PyObject* s) {
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &len);
  if (!data) return std::nullopt;
  return std::string(data, static_cast<size_t>(len));
}

// Whether `obj`'s type defines a length.
bool has_length(PyObject* obj) {
  const PyTypeObject* type = Py_TYPE(obj);
  return (type->tp_as_sequence && type->tp_as_sequence->sq_length) ||
         (type->tp_as_mapping && type->tp_as_mapping->mp_length);
}

// The items of a sequence that is not a str, as a tuple made before any
// item is converted: converting an item runs Python code (__float__,
// __index__) that may change the sequence, but not the tuple, which also
// keeps every item alive. The copy grows with the items the iteration
// produces, never by what __len__ claims (a claim of 10^9 would allocate
// for 10^9), and a sequence whose item count differs from its length is
// refused: one of the two lies. nullopt with the argument's error set.
std::optional<Ref> sequence_items(PyObject* obj, const char* name) {
  if (PyUnicode_Check(obj)) return refuse(PyExc_TypeError, "a 'str' cannot be read as a sequence", name);
  if (!PySequence_Check(obj)) {
    return refuse(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name_of(obj)),
                  name);
  }
  Ref items(PyList_New(0));
  Ref iter(items ? PyObject_GetIter(obj) : nullptr);
  if (!iter) {
    note_argument(name);
    return std::nullopt;
  }
  while (Ref item{PyIter_Next(iter.get())}) {
    if (PyList_Append(items.get(), item.get()) != 0) break;
  }
  if (PyErr_Occurred()) {
    note_argument(name);
    return std::nullopt;
  }
  const Py_ssize_t count = PyList_GET_SIZE(items.get());
  if (has_length(obj)) {
    const Py_ssize_t length = PyObject_Length(obj);
    if (length < 0) {
      note_argument(name);
      return std::nullopt;
    }
    if (length != count) {
      return refuse(PyExc_ValueError,
                    fmt::format("the sequence's length is {} but iterating it produced {}", length, count), name);
    }
  }
  Ref tuple(PyList_AsTuple(items.get()));
  if (!tuple) {
    note_argument(name);
    return std::nullopt;
  }
  return tuple;
}

// Sets e.reason to its text followed by `note`; false when it cannot.
bool append_to_reason(PyObject* exc, const std::string& note) {
  Ref reason(PyObject_GetAttrString(exc, "reason"));
  if (!reason || !PyUnicode_Check(reason.get())) return false;
  Ref suffix(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
  if (!suffix) return false;
  Ref joined(PyUnicode_Concat(reason.get(), suffix.get()));
  return joined && PyObject_SetAttrString(exc, "reason", joined.get()) == 0;
}

// The exit gate: whether exit began, which thread runs it, and how many
// threads were let through to take the interpreter lock back and do not
// hold it yet. The exit hook waits for those before finalisation starts.
struct ExitGate {
  std::mutex mu;
  std::condition_variable returned;
  bool exiting = false;                 // GUARDED_BY(mu)
  std::thread::id exit_thread;          // GUARDED_BY(mu)
  std::thread::id main_thread;          // GUARDED_BY(mu); the importing thread
  size_t returning = 0;                 // GUARDED_BY(mu)
};

ExitGate& gate() {
  static auto* g = new ExitGate();  // never destroyed: threads may park on it until the process ends
  return *g;
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread must not take part any more. The thread that runs
// the exit (or, when the hook never ran, the importing thread) always may:
// CPython never ends it.
bool must_park(const ExitGate& g) {
  const auto me = std::this_thread::get_id();
  if (g.exiting) return me != g.exit_thread;
  return finalizing() && me != g.main_thread;
}

[[noreturn]] void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The atexit hook: runs on the exiting thread, with the interpreter lock,
// before finalisation starts.
PyObject* begin_exit(PyObject*, PyObject*) {
  ExitGate& g = gate();
  {
    std::lock_guard lock(g.mu);
    g.exiting = true;
    g.exit_thread = std::this_thread::get_id();
  }
  Py_BEGIN_ALLOW_THREADS {
    std::unique_lock lock(g.mu);
    g.returned.wait(lock, [&] { return g.returning == 0; });
  }
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_zelkor_exit", begin_exit, METH_NOARGS, nullptr};

}  // namespace

bool passes_through() {
  return PyErr_Occurred() &&
         (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError));
}

void note_argument(const char* name) {
  if (passes_through()) return;
  const std::string note = fmt::format(" while processing '{}'", name);
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) {
    raise(PyExc_TypeError, note.substr(1));
    return;
  }
  PyErr_NormalizeException(&type, &value, &tb);
  // A UnicodeError's constructor takes its fields, not a text.
  if (value && PyObject_IsInstance(value, PyExc_UnicodeError) == 1 && append_to_reason(value, note)) {
    PyErr_Restore(type, value, tb);
    return;
  }
  PyErr_Clear();
  std::string text;
  if (value) {
    Ref s(PyObject_Str(value));
    Py_ssize_t len = 0;
    const char* utf8 = s ? PyUnicode_AsUTF8AndSize(s.get(), &len) : nullptr;
    if (utf8) text.assign(utf8, static_cast<size_t>(len));
    PyErr_Clear();
  }
  Ref message(PyUnicode_FromStringAndSize((text + note).data(), static_cast<Py_ssize_t>(text.size() + note.size())));
  Ref remade(message ? PyObject_CallOneArg(type, message.get()) : nullptr);
  if (remade && PyExceptionInstance_Check(remade.get())) {
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_SetObject(type, remade.get());
    Py_DECREF(type);
    return;
  }
  // A type that needs more than a text keeps its own exception.
  PyErr_Clear();
  if (value) {
    Ref added(PyObject_CallMethod(value, "add_note", "s", note.c_str() + 1));
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

bool install_exit_hook() {
  static bool installed = false;  // under the interpreter lock
  if (installed) return true;
  {
    ExitGate& g = gate();
    std::lock_guard lock(g.mu);
    g.main_thread = std::this_thread::get_id();
  }
  Ref hook(PyCFunction_New(&exit_hook_def, nullptr));
  Ref atexit(hook ? PyImport_ImportModule("atexit") : nullptr);
  Ref done(atexit ? PyObject_CallMethod(atexit.get(), "register", "O", hook.get()) : nullptr);
  if (!done) return false;
  installed = true;
  return true;
}

PyThreadState* release_interpreter() {
  ExitGate& g = gate();
  bool parking = false;
  {
    std::lock_guard lock(g.mu);
    parking = must_park(g);
  }
  PyThreadState* state = PyEval_SaveThread();
  if (parking) park();
  return state;
}

void reacquire_interpreter(PyThreadState* state) {
  ExitGate& g = gate();
  bool parking = false;
  {
    std::lock_guard lock(g.mu);
    parking = must_park(g);
    if (!parking) ++g.returning;
  }
  if (parking) park();  // the gate's mutex released: the exit hook takes it
  PyEval_RestoreThread(state);
  {
    std::lock_guard lock(g.mu);
    --g.returning;
  }
  g.returned.notify_all();
}

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, Bound& out) {
  out.fill(nullptr);
  const size_t nparams = sig.params.size();
  const size_t nargs = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (nargs > nparams) {
    const char* verb = nargs == 1 ? "was" : "were";
    if (sig.required == nparams) {
      raise(PyExc_TypeError, fmt::format("{} takes {} positional arguments but {} {} given", call_name(sig), nparams,
                                         nargs, verb));
    } else {
      raise(PyExc_TypeError, fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                         call_name(sig), sig.required, nparams, nargs, verb));
    }
    return false;
  }
  for (size_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      if (!k) {
        PyErr_Clear();
        raise(PyExc_TypeError, fmt::format("{} keywords must be strings", call_name(sig)));
        return false;
      }
      size_t i = 0;
      while (i < nparams && std::string_view(sig.params[i]) != k) ++i;
      if (i == nparams) {
        raise(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'", call_name(sig), k));
        return false;
      }
      if (out[i]) {
        raise(PyExc_TypeError, fmt::format("{} got multiple values for argument '{}'", call_name(sig), k));
        return false;
      }
      out[i] = value;
    }
  }
  std::vector<std::string_view> missing;
  for (size_t i = 0; i < sig.required; ++i) {
    if (!out[i]) missing.push_back(sig.params[i]);
  }
  if (!missing.empty()) {
    raise(PyExc_TypeError, fmt::format("{} missing {} required positional {}: {}", call_name(sig), missing.size(),
                                       missing.size() == 1 ? "argument" : "arguments", name_list(missing)));
    return false;
  }
  return true;
}

std::optional<std::string> read_str(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    return refuse(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'str'", type_name_of(obj)), name);
  }
  auto text = utf8_of(obj);
  if (!text) note_argument(name);
  return text;
}

std::optional<std::optional<std::string>> read_optional_str(PyObject* obj, const char* name) {
  if (obj == Py_None) return std::optional<std::string>();
  auto text = read_str(obj, name);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

std::optional<uint64_t> read_u64(PyObject* obj, const char* name) {
  Ref index(PyNumber_Index(obj));
  if (!index) {
    note_argument(name);
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    note_argument(name);
    return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

std::optional<std::vector<std::string>> read_str_list(PyObject* obj, const char* name) {
  auto items = sequence_items(obj, name);
  if (!items) return std::nullopt;
  const Py_ssize_t n = PyTuple_GET_SIZE(items->get());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto s = read_str(PyTuple_GET_ITEM(items->get(), i), name);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

namespace {

// The items of a list or tuple (exactly those types) whose items are all
// exactly floats: reading them runs no Python code, so nothing can change
// the sequence meanwhile and no copy of it is needed. Empty otherwise.
std::span<PyObject* const> plain_floats(PyObject* obj) {
  std::span<PyObject* const> items;
  if (PyList_CheckExact(obj)) {
    items = {PySequence_Fast_ITEMS(obj), static_cast<size_t>(PyList_GET_SIZE(obj))};
  } else if (PyTuple_CheckExact(obj)) {
    items = {PySequence_Fast_ITEMS(obj), static_cast<size_t>(PyTuple_GET_SIZE(obj))};
  }
  for (PyObject* item : items) {
    if (!PyFloat_CheckExact(item)) return {};
  }
  return items;
}

}  // namespace

std::optional<std::vector<float>> read_f32_list(PyObject* obj, const char* name) {
  // An embedding is mostly a list of floats: read in place, as the copy
  // below would read it.
  std::optional<Ref> copy;
  std::span<PyObject* const> items = plain_floats(obj);
  if (items.empty()) {
    copy = sequence_items(obj, name);
    if (!copy) return std::nullopt;
    items = {PySequence_Fast_ITEMS(copy->get()), static_cast<size_t>(PyTuple_GET_SIZE(copy->get()))};
  }
  const auto n = static_cast<Py_ssize_t>(items.size());
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n));
  std::optional<std::pair<Py_ssize_t, double>> lost;  // the first item not 0 that became 0
  bool all_zero = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double d = PyFloat_AsDouble(items[static_cast<size_t>(i)]);
    if (d == -1.0 && PyErr_Occurred()) {
      note_argument(name);
      return std::nullopt;
    }
    const float f = static_cast<float>(d);
    if (std::isfinite(d) && !std::isfinite(f)) {
      return refuse(PyExc_OverflowError, fmt::format("item {} ({}) does not fit a 32-bit float", i, d), name);
    }
    if (f == 0.0f && d != 0.0 && !lost) lost.emplace(i, d);
    // NaN is not 0 here: it is for the vector's user to judge.
    if (!(f == 0.0f)) all_zero = false;
    out.push_back(f);
  }
  // Every item 0 once narrowed, though not as given: the vector would turn
  // into the zero vector, which scores 0 against everything.
  if (lost && all_zero) {
    return refuse(PyExc_ValueError,
                  fmt::format("every item rounds to 0 in a 32-bit float, item {} ({}) included", lost->first,
                              lost->second),
                  name);
  }
  return out;
}

std::optional<model::KOID> read_koid(PyObject* obj, const char* name) {
  auto text = read_str(obj, name);
  if (!text) return std::nullopt;
  auto koid = model::KOID::from_hex(*text);
  if (!koid) {
    raise(PyExc_ValueError, koid.error().to_string());
    return std::nullopt;
  }
  return *koid;
}

PyObject* raise(PyObject* type, const std::string& text) {
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

PyObject* raise_kerror(const model::KError& e) { return raise(PyExc_RuntimeError, e.to_string()); }

PyObject* raise_panic(const std::string& text) {
  // Created on first use and kept for the life of the process.
  static PyObject* panic_type = PyErr_NewException("_zelkor.PanicException", PyExc_BaseException, nullptr);
  if (!panic_type) return nullptr;
  return raise(panic_type, text);
}

bool put(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

}  // namespace zelkor::python
