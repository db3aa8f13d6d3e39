// The Cache class: the model cache as the command-line tool lists and prunes
// it, through the same core Cache that downloads fill.
#include <filesystem>

#include "bindings.h"
#include "frame.h"
#include "acquire/storage.h"

using namespace vantrel;

namespace {

// Declared ahead because the functions below use CACHE, while its definition needs SLOTS, which in
// turn names those functions.
extern frame::BoundType<Cache> CACHE;

// A null from CACHE.create is turned into a thrown frame::PythonError inside frame::guarded.
PyObject* cache_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return frame::guarded([&]() -> PyObject* {
        // One optional cache_dir; without it the payload comes from Cache::locate instead of the
        // given path.
        frame::Args a = frame::parse("Cache", args, kwargs, {frame::opt_text("cache_dir")});
        const auto& dir = a.opt_text(0);
        // Nothing on disk is touched: the root need not exist yet.
        Cache payload = dir ? Cache(std::filesystem::path(*dir)) : Cache::locate();
        PyObject* self = CACHE.create(type, std::move(payload));
        if (!self) throw frame::PythonError{};
        return self;
    });
}

void cache_dealloc(PyObject* self) { CACHE.dealloc(self); }

// Getter for the read-only root property: the native path as a Python str.
PyObject* cache_root(PyObject* self, void*) {
    return CACHE.method(self, "root", nullptr, nullptr, {},
                        [](const Cache& c, frame::Args&) { return frame::str(c.root.native()); });
}

// An error from list_cached goes to frame::value_error; otherwise each pair becomes a dict of its
// name and byte total.
PyObject* cache_list_cached(PyObject* self, PyObject*) {
    return CACHE.method(self, "list_cached", nullptr, nullptr, {}, [](const Cache& c, frame::Args&) -> PyObject* {
        auto pairs = c.list_cached();
        if (!pairs) return frame::value_error(pairs.error());
        frame::List out;
        for (const CachedPair& p : *pairs)
            out.append(frame::Dict().set("name", frame::str(p.name)).set("bytes", frame::u64(p.bytes)).release());
        return out.release();
    });
}

// The one required name reaches Cache::pair_files; each file becomes a (name, bytes, full path)
// tuple.
PyObject* cache_pair_files(PyObject* self, PyObject* args, PyObject* kwargs) {
    return CACHE.method(self, "pair_files", args, kwargs, {frame::text("name")},
                        [](const Cache& c, frame::Args& a) -> PyObject* {
                            auto files = c.pair_files(a.text(0));
                            if (!files) return frame::value_error(files.error());
                            frame::List out;
                            for (const PairFile& f : *files)
                                out.append(frame::tuple(
                                    {frame::str(f.name), frame::u64(f.bytes), frame::str(f.path.native())}));
                            return out.release();
                        });
}

// The bool of Cache::remove_pair becomes Python True or False; an error goes to
// frame::value_error.
PyObject* cache_remove_pair(PyObject* self, PyObject* args, PyObject* kwargs) {
    return CACHE.method(self, "remove_pair", args, kwargs, {frame::text("name")},
                        [](const Cache& c, frame::Args& a) -> PyObject* {
                            auto removed = c.remove_pair(a.text(0));
                            if (!removed) return frame::value_error(removed.error());
                            return frame::boolean(*removed);
                        });
}

// The handlers take two or three arguments, so they are cast through void (*)(), the generic
// function-pointer type GCC accepts without a cast warning; Python calls each with the arguments
// its METH_ flags declare.
template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Each flag must match its handler: METH_NOARGS for the two-argument list_cached, METH_VARARGS |
// METH_KEYWORDS for the three-argument ones. The "name($self, ...)\n--\n\n" start of each doc
// becomes __text_signature__, and the null entry ends the table.
PyMethodDef METHODS[] = {
    {"list_cached", as_cfunction(cache_list_cached), METH_NOARGS,
     "list_cached($self)\n--\n\n"
     "The cached pairs as dicts {\"name\": pair directory, \"bytes\": total size of its\n"
     "files}, sorted by name. A cache root that does not exist yields []."},
    {"pair_files", as_cfunction(cache_pair_files), METH_VARARGS | METH_KEYWORDS,
     "pair_files($self, name)\n--\n\n"
     "The files of the cached pair `name` (such as \"en-de\") as (file name, size in\n"
     "bytes, full path) tuples sorted by file name; [] when the pair is not cached.\n"
     "Raises ValueError when `name` is not one plain path component."},
    {"remove_pair", as_cfunction(cache_remove_pair), METH_VARARGS | METH_KEYWORDS,
     "remove_pair($self, name)\n--\n\n"
     "Delete the cached pair `name` with all its files. True when it was removed, False\n"
     "when it was not cached. Raises ValueError when `name` is not one plain path\n"
     "component."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes root read-only.
PyGetSetDef GETSET[] = {
    {"root", cache_root, nullptr, "The cache root directory (read-only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char CACHE_DOC[] =
    "Cache(cache_dir=None)\n--\n\n"
    "The verified model cache, one directory per one-way language pair. Without\n"
    "cache_dir it is the per-user cache location (ending in vantrel/models);\n"
    "otherwise exactly cache_dir. Creating it touches nothing on disk.";

// The zero-slot entry ends the table read by PyType_FromSpec.
PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(cache_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cache_dealloc)},
    {Py_tp_doc, const_cast<char*>(CACHE_DOC)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETSET},
    {0, nullptr},
};

// A bare "Cache" would leave the heap type without __module__ (reading it
// raises AttributeError, and creating it warns); the "builtins." prefix gives
// the module "builtins" and the bare __name__ and __qualname__.
frame::BoundType<Cache> CACHE("_engine::PyCache",
                              PyType_Spec{"builtins.Cache", static_cast<int>(sizeof(frame::Instance)), 0,
                                          Py_TPFLAGS_DEFAULT, SLOTS});

}  // namespace

// Per bindings.h, the type object is built once per process, or null with an exception set.
PyTypeObject* cache_type() { return CACHE.type(); }
