// The _zelkor extension module: its definition (multi-phase
// initialisation) and the class `zelkor`, whose instances each own one
// Store.
#include "python/boundary.h"
#include "python/docstrings.h"
#include "python/methods.h"
#include "python/store.h"

namespace zelkor::python {
namespace {

struct Instance {
  PyObject_HEAD
  // Set by the constructor, never changed, deleted at release. Methods run
  // concurrently on it: a call holds a reference to the instance, so the
  // store outlives every call.
  Store* store;
};

const Store& store_of(PyObject* self) { return *reinterpret_cast<Instance*>(self)->store; }

template <const Method& M>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return at_boundary([&]() -> PyObject* {
    Bound bound;
    if (!bind_arguments(M.sig, args, kwargs, bound)) return nullptr;
    return M.body(store_of(self), bound);
  });
}

template <const Method& M>
PyMethodDef def() {
  return {M.sig.method, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<M>)),
          METH_VARARGS | METH_KEYWORDS, M.doc};
}

// The store closes at release, not here: the instance stays usable.
PyObject* close(PyObject*, PyObject*) {
  return at_boundary([] { Py_RETURN_NONE; });
}

PyMethodDef methods[] = {
    def<kRemember>(),
    def<kGet>(),
    def<kForget>(),
    def<kFindSimilar>(),
    def<kCreateIndex>(),
    {"close", close, METH_NOARGS, "close($self)\n--\n\n" ZELKOR_DOC_CLOSE},
    def<kRelate>(),
    def<kTraverse>(),
    def<kQuery>(),
    {nullptr, nullptr, 0, nullptr},
};

// The instance holds no Python references: only its type is visited.
int zelkor_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int zelkor_clear(PyObject*) { return 0; }

// Releases the store with the interpreter lock held: the maintainer stops,
// the index checkpoint is written and the store closes before the instance
// is freed. A failure is reported as unraisable and goes no further.
void zelkor_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto* inst = reinterpret_cast<Instance*>(self);
  try {
    inst->store->release();
  } catch (const std::exception& e) {
    raise_panic(e.what());
    PyErr_WriteUnraisable(nullptr);
  }
  delete inst->store;
  inst->store = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

constexpr const char* kNewParams[] = {"path", "salt"};
constexpr Signature kNew{"__new__", kNewParams, 1};

PyObject* zelkor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return at_boundary([&]() -> PyObject* {
    Bound a;
    if (!bind_arguments(kNew, args, kwargs, a)) return nullptr;
    auto path = read_str(a[0], "path");
    if (!path) return nullptr;
    // The system calls would cut the path at the NUL: refused before
    // anything is created, as Python's own file functions do.
    if (path->find('\0') != std::string::npos) {
      raise(PyExc_ValueError, "embedded null character");
      note_argument("path");
      return nullptr;
    }
    uint64_t salt = 0;
    if (!read_given(a[1], "salt", read_u64, salt)) return nullptr;
    // Opening keeps the interpreter lock: recovery and the index replay
    // finish before any other Python thread runs.
    auto opened = Store::open(*path, salt);
    if (!opened) return raise_kerror(opened.error());
    std::unique_ptr<Store> store = std::move(*opened);
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;  // `store` is released on the way out
    reinterpret_cast<Instance*>(self)->store = store.release();
    return self;
  });
}

// The class's name stays "zelkor", without a module prefix, so
// PyType_FromSpec finds no module in it and warns unless the readied
// dictionary already holds "__module__". This entry reserves the name; the
// class object replaces it by the text "_zelkor" right after creation.
PyObject* module_name(PyObject*, void*) { return PyUnicode_FromString("_zelkor"); }

PyGetSetDef reserved[] = {
    {"__module__", module_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot zelkor_slots[] = {
    {Py_tp_doc, const_cast<char*>("zelkor(path, salt=0)\n--\n\n" ZELKOR_DOC_CLASS)},
    {Py_tp_getset, reserved},
    {Py_tp_new, reinterpret_cast<void*>(zelkor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(zelkor_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(zelkor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(zelkor_clear)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec zelkor_spec = {
    "zelkor",
    sizeof(Instance),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    zelkor_slots,
};

// The class object is created on first use and reused by later imports
// (a module can be executed more than once, e.g. in sub-interpreters).
PyObject* class_object() {
  static PyObject* cls = nullptr;
  if (!cls) {
    PyObject* made = PyType_FromSpec(&zelkor_spec);
    if (!made) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(made);
    Ref name(PyUnicode_FromString("_zelkor"));
    if (!name || PyDict_SetItemString(type->tp_dict, "__module__", name.get()) < 0) {
      Py_DECREF(made);
      return nullptr;
    }
    PyType_Modified(type);
    cls = made;
  }
  Py_INCREF(cls);
  return cls;
}

int module_exec(PyObject* module) {
  if (!install_exit_hook()) return -1;
  PyObject* cls = class_object();
  if (!cls) return -1;
  if (PyModule_AddObject(module, "zelkor", cls) < 0) {
    Py_DECREF(cls);
    return -1;
  }
  PyObject* version = PyUnicode_FromString(ZELKOR_VERSION);
  if (!version) return -1;
  if (PyModule_AddObject(module, "__version__", version) < 0) {
    Py_DECREF(version);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_zelkor", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zelkor::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__zelkor() {
  return PyModuleDef_Init(&zelkor::python::module_def);
}
