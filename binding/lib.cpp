// The extension module vantrel._engine: module execution and the registration
// of its classes and of the discovery submodule, in their fixed order.
#include <vector>

#include "bindings.h"
#include "frame.h"

namespace {

const char MODULE_DOC[] =
    "The compiled extension module. Users import the friendly `vantrel` package\n"
    "(`python/vantrel/__init__.py`), which re-exports this private submodule.";

const char DISCOVERY_NAME[] = "vantrel._engine.discovery";

// The classes, in the order they are added to the module.
struct ClassEntry {
    const char* name;
    PyTypeObject* (*type)();
};
const std::vector<ClassEntry> CLASSES = {
    {"Translator", translator_type},
    {"Cache", cache_type},
};

// The discovery functions, in registration order (also the order of __all__).
const std::vector<PyMethodDef*> DISCOVERY = {
    &PARSE_RECORDS_DEF, &RESOLVE_ROUTE_DEF, &CATALOG_DEF, &MODEL_PAIRS_DEF, &SEGMENT_SENTENCES_DEF,
    &VERIFY_AND_DECOMPRESS_DEF, &RECORDS_URL_DEF, &FETCH_RECORDS_BODY_DEF, &ADD_MODELS_DEF,
};

// Appends `name` to the module's __all__ (creating it if absent), then sets
// the attribute. Steals `value`.
int add_name(PyObject* module, const char* name, PyObject* value) {
    frame::Ref owned(value);
    frame::Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        PyErr_Clear();
        all = frame::Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    frame::Ref text(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
    return PyObject_SetAttrString(module, name, owned.get());
}

int register_discovery(PyObject* module) {
    frame::Ref sub(PyModule_New("discovery"));
    if (!sub) return -1;
    frame::Ref full(PyUnicode_FromString(DISCOVERY_NAME));
    if (!full || PyObject_SetAttrString(sub.get(), "__name__", full.get()) < 0) return -1;
    for (PyMethodDef* def : DISCOVERY) {
        // Bound to the submodule, so each records the submodule as its module.
        PyObject* fn = PyCFunction_NewEx(def, sub.get(), full.get());
        if (!fn || add_name(sub.get(), def->ml_name, fn) < 0) return -1;
    }
    frame::Ref sys(PyImport_ImportModule("sys"));
    if (!sys) return -1;
    frame::Ref modules(PyObject_GetAttrString(sys.get(), "modules"));
    if (!modules || PyObject_SetItem(modules.get(), full.get(), sub.get()) < 0) return -1;
    Py_INCREF(sub.get());
    return add_name(module, "discovery", sub.get());
}

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "_engine can only be executed as a module");
        return -1;
    }
    for (const ClassEntry& c : CLASSES) {
        PyTypeObject* t = c.type();
        if (!t) return -1;
        Py_INCREF(reinterpret_cast<PyObject*>(t));
        if (add_name(module, c.name, reinterpret_cast<PyObject*>(t)) < 0) return -1;
    }
    if (register_discovery(module) < 0) return -1;
    // The fault exception is reachable for callers that want to name it; it
    // is not part of __all__.
    PyObject* fault = frame::fault_type();
    if (!fault) return -1;
    Py_INCREF(fault);
    return PyModule_AddObject(module, "EngineFault", fault) < 0 ? (Py_DECREF(fault), -1) : 0;
}

PyModuleDef_Slot SLOTS[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef MODULE_DEF = {PyModuleDef_HEAD_INIT, "_engine", MODULE_DOC, 0, nullptr, SLOTS,
                          nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&MODULE_DEF); }
