// The Translator class: one ready engine (built from model bytes) behind
// translate and backend.
#include "bindings.h"
#include "engine.h"
#include "frame.h"
#include "gemm.h"

using namespace vantrel;

namespace {

// What a Translator holds. Built from bytes it is one engine (with its
// shortlist when given).
struct TranslatorPayload {
    Engine engine;
};

// Declared ahead of its definition because the slot functions below name it, while its definition
// needs SLOTS, which needs those functions.
extern frame::BoundType<TranslatorPayload> TRANSLATOR;

// Parses three required bytes arguments and an optional shortlist, builds the engine from them and
// reports an unreadable model as ValueError. A null from create is passed out by throwing
// frame::PythonError inside frame::guarded.
PyObject* translator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return frame::guarded([&]() -> PyObject* {
        frame::Args a = frame::parse("Translator", args, kwargs,
                                     {frame::raw_bytes("model"), frame::raw_bytes("src_vocab"),
                                      frame::raw_bytes("trg_vocab"), frame::opt_bytes("shortlist")});
        auto engine = Engine::from_bytes(a.bytes(0), a.bytes(1), a.bytes(2));
        if (!engine) return frame::value_error(engine.error());
        // The shortlist is applied only when one is given; with_shortlist_bytes consumes the
        // engine, and its result replaces it in place.
        if (const auto& shortlist = a.opt_bytes(3))
            *engine = std::move(*engine).with_shortlist_bytes(*shortlist);
        PyObject* self = TRANSLATOR.create(type, TranslatorPayload{std::move(*engine)});
        if (!self) throw frame::PythonError{};
        return self;
    });
}

void translator_dealloc(PyObject* self) { TRANSLATOR.dealloc(self); }

// Takes one text argument. The payload is reached by const reference, so translating does not
// change the Translator.
PyObject* translator_translate(PyObject* self, PyObject* args, PyObject* kwargs) {
    return TRANSLATOR.method(self, "translate", args, kwargs, {frame::text("text")},
                             [](const TranslatorPayload& t, frame::Args& a) {
                                 return frame::str(t.engine.translate(a.text(0)));
                             });
}

// Registered as METH_NOARGS, so no argument tuple is passed on. The result is the process-wide
// backend name, independent of this Translator's engine.
PyObject* translator_backend(PyObject* self, PyObject*) {
    return TRANSLATOR.method(self, "backend", nullptr, nullptr, {},
                             [](const TranslatorPayload&, frame::Args&) { return frame::str(gemm::backend()); });
}

// Casts through a plain function pointer type because keyword methods take three parameters while
// PyCFunction takes two; CPython calls each one by the signature its flags declare.
template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Each docstring starts with "name($self, ...)\n--\n\n", the form CPython reads as the text
// signature. The all-null entry ends the table.
PyMethodDef METHODS[] = {
    {"translate", as_cfunction(translator_translate), METH_VARARGS | METH_KEYWORDS,
     "translate($self, text)\n--\n\n"
     "Translate `text` as one sentence-sized unit (no sentence splitting, no window)."},
    {"backend", as_cfunction(translator_backend), METH_NOARGS,
     "backend($self)\n--\n\n"
     "The active int8 matrix-multiply backend: \"avx2\", \"i8mm+neon64\", \"scalar\", ..."},
    {nullptr, nullptr, 0, nullptr},
};

const char TRANSLATOR_DOC[] =
    "Translator(model, src_vocab, trg_vocab, shortlist=None)\n--\n\n"
    "A one-way translation model ready to translate: the bytes of a Marian model, of\n"
    "the source and target SentencePiece vocabularies (which may be the same bytes)\n"
    "and optionally of a lexical shortlist. Everything is copied; the arguments may be\n"
    "dropped afterwards. Raises ValueError when the model cannot be read.";

PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(translator_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(translator_dealloc)},
    {Py_tp_doc, const_cast<char*>(TRANSLATOR_DOC)},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

// "builtins." gives the type the module "builtins" and the bare names.
frame::BoundType<TranslatorPayload> TRANSLATOR(
    "_engine::Translator", PyType_Spec{"builtins.Translator", static_cast<int>(sizeof(frame::Instance)), 0,
                                       Py_TPFLAGS_DEFAULT, SLOTS});

}  // namespace

PyTypeObject* translator_type() { return TRANSLATOR.type(); }
