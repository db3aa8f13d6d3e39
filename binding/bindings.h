// The Python-visible names of vantrel._engine, each defined in the binding
// file of its area and registered, in order, by lib.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vantrel {
struct Route;
}

// The route dict of resolve_route and add_models: "kind", "src", ["pivot",] "trg".
PyObject* route_dict(const vantrel::Route& route);

// Classes: each returns its type object, built once per process (null with an
// exception set on failure).
PyTypeObject* translator_type();
PyTypeObject* cache_type();

// discovery functions.
extern PyMethodDef PARSE_RECORDS_DEF;
extern PyMethodDef RESOLVE_ROUTE_DEF;
extern PyMethodDef CATALOG_DEF;
extern PyMethodDef MODEL_PAIRS_DEF;
extern PyMethodDef SEGMENT_SENTENCES_DEF;
extern PyMethodDef VERIFY_AND_DECOMPRESS_DEF;
extern PyMethodDef RECORDS_URL_DEF;
extern PyMethodDef FETCH_RECORDS_BODY_DEF;
extern PyMethodDef ADD_MODELS_DEF;
