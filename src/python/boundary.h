#pragma once
// How calls cross the Python boundary: binding a method's arguments, reading
// them with the binding layer's error texts, raising errors, releasing the
// interpreter lock around work, and turning any C++ exception into the
// panic exception. Everything here except the work passed to without_gil
// runs with the interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/error.h"
#include "model/koid.h"

namespace zelkor::python {

// A method's parameters, all positional-or-keyword; the first `required`
// have no default.
struct Signature {
  const char* method;  // "remember", or "__new__" for the constructor
  std::span<const char* const> params;
  size_t required;
};

// The most parameters any method takes.
inline constexpr size_t kMaxParams = 8;
using Bound = std::array<PyObject*, kMaxParams>;  // borrowed; nullptr where not given

// Binds `args` and `kwargs` to `sig`'s parameters, or raises TypeError with
// the binding layer's texts ("zelkor.get() missing 1 required positional
// argument: 'koid'", ...) and returns false.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, Bound& out);

// Argument readers: on a wrong type or range they raise TypeError or
// OverflowError with the note "while processing '{name}'" and return
// nullopt. `obj` is never nullptr.
std::optional<std::string> read_str(PyObject* obj, const char* name);
// None gives an empty optional inside a successful result.
std::optional<std::optional<std::string>> read_optional_str(PyObject* obj, const char* name);
std::optional<uint64_t> read_u64(PyObject* obj, const char* name);
// The two sequence readers refuse, with ValueError, a sequence whose
// iteration produces another number of items than its length says.
// A sequence of str; a single str is refused.
std::optional<std::vector<std::string>> read_str_list(PyObject* obj, const char* name);
// A sequence of numbers, each narrowed to a 32-bit float; a str is refused,
// and so is a finite number beyond the float range (OverflowError), which
// would otherwise become an infinity, and so (ValueError) is a sequence
// whose items all round to 0 though one is not 0, which would otherwise
// become the zero vector. NaN and infinities pass: whether a vector may
// hold them is for its user to say.
std::optional<std::vector<float>> read_f32_list(PyObject* obj, const char* name);
// A KOID text; a malformed one raises ValueError with the KError's text.
std::optional<model::KOID> read_koid(PyObject* obj, const char* name);

// Whether an argument given as None reads as absent.
enum class NoneGiven { Read, Absent };

// Reads an argument that has a default: when `obj` was given (and, with
// NoneGiven::Absent, is not None) stores `read(obj, name)`, one of the
// readers above, in `out`, which otherwise keeps its default. False with
// the reader's exception set.
template <class Reader, class T>
bool read_given(PyObject* obj, const char* name, Reader read, T& out, NoneGiven none = NoneGiven::Read) {
  if (!obj || (none == NoneGiven::Absent && obj == Py_None)) return true;
  auto v = read(obj, name);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// Raises RuntimeError with the error's display text; returns nullptr.
PyObject* raise_kerror(const model::KError& e);
// The whole text, NUL bytes included; bytes that are not UTF-8 show as
// backslash escapes.
PyObject* raise(PyObject* type, const std::string& text);
// Whether the pending exception must reach the caller unchanged, the very
// object raised, rather than count as "this is not that kind" or be made
// again with a note: one that is not an Exception (KeyboardInterrupt,
// SystemExit) or a MemoryError, raised by Python code that a conversion
// ran (__index__, __float__, __iter__, a repr).
bool passes_through();

// Adds the note "while processing '{name}'" to the pending exception,
// keeping its type: a UnicodeError keeps its fields and gets the note on
// its reason; an exception that cannot be made again from a text keeps its
// text and gets the note through add_note. One that passes through
// (passes_through) is left as it is.
void note_argument(const char* name);
// Raises the panic exception (derived from BaseException, created once and
// never added to the module) with `text`; returns nullptr.
PyObject* raise_panic(const std::string& text);

// A C++ exception that becomes the panic exception at the boundary.
struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `f` (returning a new reference or nullptr with an exception set);
// any C++ exception that escapes it is raised as the panic exception. The
// forced unwind with which CPython ends a daemon thread at interpreter exit
// passes through (swallowing it would abort the process).
template <class F>
PyObject* at_boundary(F&& f) {
  try {
    return f();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return raise_panic(e.what());
  } catch (...) {
    return raise_panic("panic at the Python boundary");
  }
}

// Interpreter exit. Once the interpreter finalises, a thread other than the
// finalising one that takes the interpreter lock back is ended by CPython
// with a forced unwind, which terminates the process when it meets a
// noexcept frame and would run our destructors without the lock. So from
// the moment exit begins (the module's atexit hook, before finalisation
// starts) such a thread never takes the lock back, nor releases it for new
// work: it parks until the process ends. The store it was using is left to
// the operating system, as after a kill: every acknowledged write is
// already on disk, and nothing of the store is torn down under a running
// call.

// Registers the atexit hook; once per process. False with an exception set.
bool install_exit_hook();

// Releases the interpreter lock; after exit began, parks instead (never
// returns). REQUIRES: the interpreter lock held.
PyThreadState* release_interpreter();
// Takes the interpreter lock back; after exit began, parks instead.
void reacquire_interpreter(PyThreadState* state);

// Runs `f` with the interpreter lock released and returns its result; the
// lock is taken back on every path, exceptions included.
template <class F>
auto without_gil(F&& f) {
  PyThreadState* state = release_interpreter();
  try {
    auto result = f();
    reacquire_interpreter(state);
    return result;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    reacquire_interpreter(state);
    throw;
  }
}

// Owned reference; nullptr when empty.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(r.release()) {}
  Ref& operator=(Ref&& r) noexcept {
    PyObject* old = o_;
    o_ = r.release();
    Py_XDECREF(old);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() {
    PyObject* o = o_;
    o_ = nullptr;
    return o;
  }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// Sets d[key] = value, taking the new reference `value`; false with an
// exception set when `value` is nullptr or the insertion fails.
bool put(PyObject* dict, const char* key, PyObject* value);

}  // namespace zelkor::python
