// The _zelkor extension module: module definition (multi-phase
// initialisation) and the class `zelkor`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zelkor::python {
namespace {

// The object behind every instance. The store handles join it once the
// kernel exists; until then construction refuses.
struct ZelkorObject {
  PyObject_HEAD
};

int zelkor_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int zelkor_clear(PyObject*) { return 0; }

void zelkor_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* zelkor_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", "salt", nullptr};
  PyObject* path = nullptr;
  PyObject* salt_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O!:zelkor", const_cast<char**>(kwlist), &path,
                                   &PyLong_Type, &salt_obj))
    return nullptr;
  // The salt is an unsigned 64-bit value: negative or wider raises OverflowError.
  unsigned long long salt = salt_obj ? PyLong_AsUnsignedLongLong(salt_obj) : 0;
  if (PyErr_Occurred()) return nullptr;
  (void)salt;
  PyErr_SetString(PyExc_RuntimeError, "zelkor: opening a store is not available in this build");
  return nullptr;
}

PyType_Slot zelkor_slots[] = {
    {Py_tp_doc, const_cast<char*>("zelkor(path, salt=0)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(zelkor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(zelkor_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(zelkor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(zelkor_clear)},
    {0, nullptr},
};

PyType_Spec zelkor_spec = {
    "zelkor",
    sizeof(ZelkorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    zelkor_slots,
};

// The class object is created on first use and reused by later imports
// (a module can be executed more than once, e.g. in sub-interpreters).
PyObject* class_object() {
  static PyObject* cls = nullptr;
  if (!cls) cls = PyType_FromSpec(&zelkor_spec);
  if (cls) Py_INCREF(cls);
  return cls;
}

int module_exec(PyObject* module) {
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
