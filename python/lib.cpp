// The extension module vantrel._engine: module and discovery registration.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

// The docstring handed to the module definition below; it becomes the module's `__doc__`.
const char MODULE_DOC[] =
    "The compiled extension module. Users import the friendly `vantrel` package\n"
    "(`python/vantrel/__init__.py`), which re-exports this private submodule.";

// Appends `name` to the module's `__all__`, first creating and attaching an empty list when the
// attribute is missing, then binds `name` to `value`. It takes over the caller's reference to
// `value` and releases it on every path, so callers must not release it again. Returns 0, or -1
// with a Python error set.
int add_name(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(value);
            return -1;
        }
    }
    PyObject* text = PyUnicode_FromString(name);
    int rc = text ? PyList_Append(all, text) : -1;
    Py_XDECREF(text);
    Py_DECREF(all);
    if (rc == 0) rc = PyObject_SetAttrString(module, name, value);
    Py_DECREF(value);
    return rc;
}

// Builds an empty submodule with an empty `__all__` and records it in the interpreter's module
// dictionary under its full dotted name, so it can be imported by that name. The last reference to
// `sub` then goes to add_name, which attaches it to the parent.
int register_discovery(PyObject* module) {
    PyObject* sub = PyModule_New("discovery");
    if (!sub) return -1;
    PyObject* full = PyUnicode_FromString("vantrel._engine.discovery");
    if (!full || PyObject_SetAttrString(sub, "__name__", full) < 0) {
        Py_XDECREF(full);
        Py_DECREF(sub);
        return -1;
    }
    PyObject* all = PyList_New(0);
    if (!all || PyObject_SetAttrString(sub, "__all__", all) < 0) {
        Py_XDECREF(all);
        Py_DECREF(full);
        Py_DECREF(sub);
        return -1;
    }
    Py_DECREF(all);
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (PyDict_SetItem(modules, full, sub) < 0) {
        Py_DECREF(full);
        Py_DECREF(sub);
        return -1;
    }
    Py_DECREF(full);
    return add_name(module, "discovery", sub);
}

// Runs as the Py_mod_exec slot once the module object exists; returning -1 with an error set fails
// the import.
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module object");
        return -1;
    }
    return register_discovery(module);
}

PyModuleDef_Slot SLOTS[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef MODULE_DEF = {PyModuleDef_HEAD_INIT, "_engine", MODULE_DOC, 0, nullptr, SLOTS,
                          nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&MODULE_DEF); }
