// discovery: fetching the models of a pair ahead of time.
#include "bindings.h"
#include "frame.h"
#include "acquire/fetch.h"
#include "acquire/loader.h"
#include "acquire/storage.h"

using namespace vantrel;

namespace {

// The cache is rooted at cache_dir when one is given, and otherwise at Cache::locate(). progress
// defaults to false when omitted.
PyObject* add_models_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return frame::call("add_models", args, kwargs,
                       {frame::text("src"), frame::text("trg"), frame::opt_text("cache_dir"), frame::flag("progress")},
                       [](frame::Args& a) -> PyObject* {
                           Cache cache = a.opt_text(2) ? Cache(*a.opt_text(2)) : Cache::locate();
                           cache.progress = a.flag(3);
                           const std::string& src = a.text(0);
                           const std::string& trg = a.text(1);
                           // The lambda captures by reference. without_gil runs the work before
                           // returning, so cache, src and trg are still alive. The download and
                           // verification run with the interpreter lock released.
                           auto ensured = frame::without_gil([&] {
                               NetworkFetch fetch;
                               return ensure_route_files(fetch, cache, src, trg);
                           });
                           if (!ensured) return frame::value_error(ensured.error());
                           // Only the route half of the result is returned, converted by
                           // route_dict exactly as resolve_route converts it.
                           return route_dict(ensured->first);
                       });
}

}  // namespace

PyMethodDef ADD_MODELS_DEF = {
    "add_models", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_models_py)),
    METH_VARARGS | METH_KEYWORDS,
    "add_models(src, trg, cache_dir=None, progress=False)\n--\n\n"
    "Download and verify into the cache every model file that src->trg needs (a\n"
    "direct model, or both legs of a pivot) without building engines. Returns the\n"
    "route dict, as resolve_route does; raises ValueError when the registry cannot\n"
    "be read, no route exists or a download fails. With progress=True an in-place\n"
    "progress line is drawn on standard error."};
