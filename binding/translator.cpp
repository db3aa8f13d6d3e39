// The Translator class: ready translation engines, built from model bytes or
// from a language pair through the loader.
#include <variant>

#include "bindings.h"
#include "frame.h"
#include "acquire/fetch.h"
#include "acquire/loader.h"
#include "acquire/storage.h"
#include "compute/gemm.h"
#include "engine/engine.h"

using namespace vantrel;

namespace {

// One engine built from bytes (with its shortlist when given), or the route
// (a direct engine or a pivot pair) the loader built.
using Payload = std::variant<Engine, Translation>;

PyObject* translator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* translator_load(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* translator_load_cached(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* translator_translate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* translator_translate_long(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* translator_translate_batch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* translator_backend(PyObject* self, PyObject*);
void translator_dealloc(PyObject* self);

template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef METHODS[] = {
    {"load", as_cfunction(translator_load), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "load($cls, src, trg, cache_dir=None)\n--\n\n"
     "Find, download, verify and cache the models for src->trg (direct, or two legs\n"
     "through a pivot language) and build a Translator from them. Works offline from\n"
     "the cache when the registry cannot be reached."},
    {"load_cached", as_cfunction(translator_load_cached), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "load_cached($cls, src, trg, cache_dir=None)\n--\n\n"
     "Build a Translator for src->trg from the pairs already in the cache (directly, or\n"
     "two legs through en), without any network access. Raises ValueError when the\n"
     "cache cannot serve the pair."},
    {"translate", as_cfunction(translator_translate), METH_VARARGS | METH_KEYWORDS,
     "translate($self, text)\n--\n\n"
     "Translate `text` as one sentence-sized unit (no sentence splitting, no window)."},
    {"translate_long", as_cfunction(translator_translate_long), METH_VARARGS | METH_KEYWORDS,
     "translate_long($self, text)\n--\n\n"
     "Translate a text of any length sentence by sentence, keeping the source's\n"
     "whitespace byte for byte."},
    {"translate_batch", as_cfunction(translator_translate_batch), METH_VARARGS | METH_KEYWORDS,
     "translate_batch($self, texts)\n--\n\n"
     "Translate a list of texts, each as translate_long does, with the sentences of all\n"
     "of them batched together: the same results, faster for many short texts."},
    {"backend", as_cfunction(translator_backend), METH_NOARGS,
     "backend($self)\n--\n\n"
     "The active int8 matrix-multiply backend: \"avx2\", \"i8mm+neon64\", \"scalar\", ..."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Translator(model, src_vocab, trg_vocab, shortlist=None)\n--\n\n"
                    "A one-way translation model ready to translate: the bytes of a Marian model, of\n"
                    "the source and target SentencePiece vocabularies (which may be the same bytes)\n"
                    "and optionally of a lexical shortlist. Everything is copied; the arguments may be\n"
                    "dropped afterwards. Raises ValueError when the model cannot be read.\n"
                    "Translator.load(src, trg) builds one from a language pair instead.")},
    {Py_tp_new, reinterpret_cast<void*>(translator_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(translator_dealloc)},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

// "builtins." gives the type the module "builtins" and the bare names.
frame::BoundType<Payload> TYPE("_engine::Translator",
                               PyType_Spec{"builtins.Translator", sizeof(frame::Instance), 0, Py_TPFLAGS_DEFAULT, SLOTS});

PyObject* translator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return frame::call("Translator", args, kwargs,
                       {frame::raw_bytes("model"), frame::raw_bytes("src_vocab"), frame::raw_bytes("trg_vocab"),
                        frame::opt_bytes("shortlist")},
                       [&](frame::Args& a) -> PyObject* {
                           auto engine = Engine::from_bytes(a.bytes(0), a.bytes(1), a.bytes(2));
                           if (!engine) return frame::value_error(engine.error());
                           if (a.opt_bytes(3)) {
                               engine = std::move(*engine).with_shortlist(*a.opt_bytes(3));
                               if (!engine) return frame::value_error(engine.error());
                           }
                           return TYPE.create(type, Payload(std::move(*engine)));
                       });
}

PyObject* translator_load(PyObject*, PyObject* args, PyObject* kwargs) {
    return frame::call("load", args, kwargs, {frame::text("src"), frame::text("trg"), frame::opt_text("cache_dir")},
                       [](frame::Args& a) -> PyObject* {
                           Cache cache = a.opt_text(2) ? Cache(*a.opt_text(2)) : Cache::locate();
                           NetworkFetch fetch;
                           auto translation = load_translation(fetch, cache, a.text(0), a.text(1));
                           if (!translation) return frame::value_error(translation.error());
                           PyTypeObject* type = translator_type();
                           if (!type) return nullptr;
                           return TYPE.create(type, Payload(std::move(*translation)));
                       });
}

PyObject* translator_load_cached(PyObject*, PyObject* args, PyObject* kwargs) {
    return frame::call("load_cached", args, kwargs,
                       {frame::text("src"), frame::text("trg"), frame::opt_text("cache_dir")},
                       [](frame::Args& a) -> PyObject* {
                           Cache cache = a.opt_text(2) ? Cache(*a.opt_text(2)) : Cache::locate();
                           auto translation = load_cached_translation(cache, a.text(0), a.text(1));
                           if (!translation) return frame::value_error(translation.error());
                           PyTypeObject* type = translator_type();
                           if (!type) return nullptr;
                           return TYPE.create(type, Payload(std::move(*translation)));
                       });
}

PyObject* translator_translate(PyObject* self, PyObject* args, PyObject* kwargs) {
    return TYPE.method(self, "translate", args, kwargs, {frame::text("text")},
                       [](const Payload& p, frame::Args& a) -> PyObject* {
                           return frame::str(std::visit([&](const auto& t) { return t.translate(a.text(0)); }, p));
                       });
}

PyObject* translator_translate_long(PyObject* self, PyObject* args, PyObject* kwargs) {
    return TYPE.method(self, "translate_long", args, kwargs, {frame::text("text")},
                       [](const Payload& p, frame::Args& a) -> PyObject* {
                           return frame::str(
                               std::visit([&](const auto& t) { return t.translate_long(a.text(0)); }, p));
                       });
}

PyObject* translator_translate_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return TYPE.method(self, "translate_batch", args, kwargs, {frame::text_list("texts")},
                       [](const Payload& p, frame::Args& a) -> PyObject* {
                           const std::vector<std::string_view> texts(a.texts(0).begin(), a.texts(0).end());
                           const std::vector<std::string> out =
                               std::visit([&](const auto& t) { return t.translate_batch(texts); }, p);
                           frame::List list;
                           for (const std::string& s : out) list.append(frame::str(s));
                           return list.release();
                       });
}

PyObject* translator_backend(PyObject* self, PyObject*) {
    return TYPE.method(self, "backend", nullptr, nullptr, {},
                       [](const Payload&, frame::Args&) -> PyObject* { return frame::str(gemm::backend()); });
}

void translator_dealloc(PyObject* self) { TYPE.dealloc(self); }

}  // namespace

PyTypeObject* translator_type() { return TYPE.type(); }
