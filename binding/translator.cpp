// The Translator class: ready translation engines, built from model bytes or
// from a language pair through the loader.
#include <string>
#include <variant>

#include "bindings.h"
#include "frame.h"
#include "acquire/fetch.h"
#include "acquire/loader.h"
#include "acquire/storage.h"
#include "compute/gemm.h"
#include "engine/engine.h"
#include "engine/marked.h"
#include "engine/text.h"
#include "text/segment.h"

using namespace vantrel;

namespace {

// One engine built from bytes (with its shortlist when given), or the route
// (a direct engine or a pivot pair) the loader built.
using Payload = std::variant<Engine, Translation>;

// Declared ahead because METHODS and SLOTS below take their addresses, and TYPE must exist before
// the bodies that call TYPE.create and TYPE.method.
PyObject* translator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* translator_load(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* translator_load_cached(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* translator_translate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* translator_translate_long(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* translator_translate_batch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* translator_backend(PyObject* self, PyObject*);
PyObject* translator_characters(PyObject* self, PyObject*);
PyObject* translator_search(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* translator_translate_marked(PyObject* self, PyObject* args, PyObject* kwargs);
void translator_dealloc(PyObject* self);

// The cast goes through void (*)() rather than straight to PyCFunction. The keyword and
// class-method signatures differ from PyCFunction's two-argument form, and CPython calls each
// entry by the signature its METH_ flags announce, so the stored type only carries the pointer.
template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Each docstring opens with a signature line, then "--" and a blank line, the form CPython reads
// into __text_signature__; $cls and $self mark the bound first argument. load and load_cached
// carry METH_CLASS, so their first parameter is the class. The all-null entry ends the table.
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
     "translate_long($self, text, *, threads=1)\n--\n\n"
     "Translate a text of any length sentence by sentence, keeping the source's\n"
     "whitespace byte for byte. `threads` (1..64) threads share the sentences for the\n"
     "length of the call; the translation is the same at any count."},
    {"translate_batch", as_cfunction(translator_translate_batch), METH_VARARGS | METH_KEYWORDS,
     "translate_batch($self, texts, *, threads=1)\n--\n\n"
     "Translate a list of texts, each as translate_long does, with the sentences of all\n"
     "of them batched together: the same results, faster for many short texts.\n"
     "`threads` as for translate_long."},
    {"translate_marked", as_cfunction(translator_translate_marked), METH_VARARGS | METH_KEYWORDS,
     "translate_marked($self, blocks, placements=False, width=1, nbest=None, *, threads=1)\n--\n\n"
     "Translate blocks of text with marked ranges: a list of (text, ranges), each range\n"
     "(start, end, kind, id) in code points of text, kind \"inline\" (formatting around\n"
     "words) or \"keep\" (text the model never sees, copied verbatim). Returns the list of\n"
     "(translation, ranges), each range placed by the model's word alignment; with\n"
     "placements=True, also a dict counting how the ranges were placed (the best\n"
     "candidates'). `width` (1..16) is the beam's; 1 is the greedy search. With `nbest`\n"
     "(1..width), each block gives instead a list of up to nbest candidates with distinct\n"
     "texts, best first, each (translation, ranges, logprob, pieces, sentences), a\n"
     "sentence (start, end, logprob, pieces) in code points of the translation (see\n"
     "search). `threads` as for translate_long."},
    {"search", as_cfunction(translator_search), METH_VARARGS | METH_KEYWORDS,
     "search($self, texts, width=1, nbest=1, *, threads=1)\n--\n\n"
     "Translate a list of texts as translate_batch does, with a beam search of `width`\n"
     "hypotheses (1..16; 1 is translate_batch's greedy search, the same text). For each\n"
     "text, a list of up to `nbest` (1..width) candidates with distinct texts, best first,\n"
     "each (text, logprob, pieces, sentences): the natural log of the model's probability\n"
     "of the translation, the number of pieces it chose (end-of-sentence included), and\n"
     "per sentence (text, logprob, pieces). Through a pivot the first leg's best output\n"
     "feeds the second leg, and the scores are the second leg's. `threads` as for\n"
     "translate_long."},
    {"backend", as_cfunction(translator_backend), METH_NOARGS,
     "backend($self)\n--\n\n"
     "The active int8 matrix-multiply backend: \"avx2\", \"i8mm+neon64\", \"scalar\", ..."},
    {"characters", as_cfunction(translator_characters), METH_NOARGS,
     "characters($self)\n--\n\n"
     "The characters the source vocabulary (a pivot's first) has pieces with, as one str\n"
     "in code point order: the model reads these as themselves. Any other character\n"
     "goes through byte pieces, which a small model seldom copies faithfully."},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new builds an instance from bytes; load and load_cached skip it and create through TYPE
// directly. The zero entry ends the slot list the PyType_Spec below reads.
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

// Each step's result tests false on failure and then carries an error, which becomes a ValueError
// with that text. The shortlist step consumes the engine and reassigns the result, so a shortlist
// failure raises without keeping the engine built from the first three arguments.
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
                           // Created with the type that was called, so a subclass of Translator
                           // constructs an instance of the subclass.
                           return TYPE.create(type, Payload(std::move(*engine)));
                       });
}

// The class argument is ignored: the instance is made with translator_type(), so a subclass
// calling load gets a plain Translator. With no cache_dir, Cache::locate chooses the cache
// directory. NetworkFetch hands downloads to load_translation, whose Translation holds either a
// direct engine or a pivot pair.
PyObject* translator_load(PyObject*, PyObject* args, PyObject* kwargs) {
    return frame::call("load", args, kwargs, {frame::text("src"), frame::text("trg"), frame::opt_text("cache_dir")},
                       [](frame::Args& a) -> PyObject* {
                           Cache cache = a.opt_text(2) ? Cache(*a.opt_text(2)) : Cache::locate();
                           NetworkFetch fetch;
                           auto translation = load_translation(fetch, cache, a.text(0), a.text(1));
                           if (!translation) return frame::value_error(translation.error());
                           // A null type ends the call as a failure instead of creating an
                           // instance.
                           PyTypeObject* type = translator_type();
                           if (!type) return nullptr;
                           return TYPE.create(type, Payload(std::move(*translation)));
                       });
}

// The same as load, except that no fetcher is passed, so load_cached_translation has only the
// cache to build from.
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
                           // std::visit calls translate on whichever alternative the Payload
                           // holds, an Engine or a Translation, and frame::str turns the returned
                           // text into a str.
                           return frame::str(std::visit([&](const auto& t) { return t.translate(a.text(0)); }, p));
                       });
}

// Declared here because threads_param, defined first, calls it.
bool size_param(PyObject* o, const char* name, std::size_t fallback, std::size_t lo, std::size_t hi,
                const std::string& bounds, std::size_t& out);

// The keyword `threads`: 1 (the calling thread alone) when absent.
bool threads_param(PyObject* o, std::size_t& out) {
    // size_param treats None like an absent argument and returns the fallback. threads rejects
    // None here, so threads=None is a TypeError, while an omitted keyword still reaches size_param
    // as a null object and gets 1.
    if (o == Py_None) {
        PyErr_SetString(PyExc_TypeError, "threads must be an int, not NoneType");
        return false;
    }
    // Built once, on the first call, for the ValueError message, for example "1..N" when
    // MAX_THREADS is N.
    static const std::string bounds = "1.." + std::to_string(BatchLimits::MAX_THREADS);
    return size_param(o, "threads", 1, 1, BatchLimits::MAX_THREADS, bounds, out);
}

PyObject* translator_translate_long(PyObject* self, PyObject* args, PyObject* kwargs) {
    return TYPE.method(self, "translate_long", args, kwargs, {frame::text("text"), frame::kw_object("threads")},
                       [](const Payload& p, frame::Args& a) -> PyObject* {
                           std::size_t threads = 1;
                           if (!threads_param(a.object(1), threads)) return nullptr;
                           return frame::str(
                               std::visit([&](const auto& t) { return t.translate_long(a.text(0), threads); }, p));
                       });
}

PyObject* translator_translate_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return TYPE.method(self, "translate_batch", args, kwargs, {frame::text_list("texts"), frame::kw_object("threads")},
                       [](const Payload& p, frame::Args& a) -> PyObject* {
                           std::size_t threads = 1;
                           if (!threads_param(a.object(1), threads)) return nullptr;
                           // The views are taken over the parsed list's strings and are used only
                           // during this call.
                           const std::vector<std::string_view> texts(a.texts(0).begin(), a.texts(0).end());
                           const std::vector<std::string> out =
                               std::visit([&](const auto& t) { return t.translate_batch(texts, threads); }, p);
                           frame::List list;
                           // One str per returned string, in the order translate_batch gives them.
                           for (const std::string& s : out) list.append(frame::str(s));
                           return list.release();
                       });
}

// --- translate_marked's conversions -----------------------------------------------

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    // The message goes into the Python error state before the throw; the thrown frame::PythonError
    // carries nothing itself. This lets the nested conversion loops below stop at any depth
    // without checking a return value at each level.
    PyErr_SetString(type, message.c_str());
    throw frame::PythonError{};
}

// Used only to build messages, so a failure while reading the name clears that error and falls
// back to "object" rather than replacing the error being reported.
std::string type_name(PyObject* o) {
    frame::Ref name(PyType_GetName(Py_TYPE(o)));
    Py_ssize_t n = 0;
    const char* t = name ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
    if (!t) {
        PyErr_Clear();
        return "object";
    }
    return std::string(t, static_cast<std::size_t>(n));
}

// The items of a list or tuple (borrowed, kept alive by it), else TypeError.
std::vector<PyObject*> items(PyObject* o, const std::string& where, const char* what) {
    // Only a list or a tuple is accepted, not any sequence, so a str, itself a sequence, is
    // rejected with the expected shape named in the message.
    if (!PyList_Check(o) && !PyTuple_Check(o))
        raise(PyExc_TypeError, where + " must be " + what + ", not " + type_name(o));
    std::vector<PyObject*> out;
    const Py_ssize_t n = PySequence_Size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        frame::Ref item(PySequence_GetItem(o, i));
        if (!item) throw frame::PythonError{};
        out.push_back(item.get());  // the container holds a reference
    }
    return out;
}

// bool is a subclass of int in Python, so it is rejected explicitly. A value beyond long long
// raises ValueError rather than OverflowError.
long long integer(PyObject* o, const std::string& where) {
    if (!PyLong_Check(o) || PyBool_Check(o)) raise(PyExc_TypeError, where + " must be an int, not " + type_name(o));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) raise(PyExc_ValueError, where + " is out of range");
    // -1 with an error set means the conversion itself failed; -1 alone is a valid value.
    if (v == -1 && PyErr_Occurred()) throw frame::PythonError{};
    return v;
}

// Byte offsets of every code point boundary of a UTF-8 text.
std::vector<std::size_t> boundaries(std::string_view text) {
    // A byte starts a code point unless its top two bits are 10, which marks a continuation byte.
    // For "aé", bytes 61 C3 A9, the result is [0, 1, 3]: the two code point starts plus the end
    // offset, so code point index i maps to byte offset at[i] for every i from 0 to the length.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) out.push_back(i);
    out.push_back(text.size());
    return out;
}

// Converts the blocks argument into marked::Block values, turning code point ranges into byte
// ranges. Each error names its path, such as "blocks[2][1][0] start", so the caller can find the
// offending item.
std::vector<marked::Block> marked_blocks(PyObject* arg) {
    std::vector<marked::Block> blocks;
    const auto list = items(arg, "blocks", "a list of (text, ranges) pairs");
    for (std::size_t b = 0; b < list.size(); ++b) {
        const std::string where = "blocks[" + std::to_string(b) + "]";
        const auto pair = items(list[b], where, "a (text, ranges) pair");
        if (pair.size() != 2)
            raise(PyExc_TypeError, where + " must be a (text, ranges) pair, not " + std::to_string(pair.size()) + " items");
        if (!PyUnicode_Check(pair[0])) raise(PyExc_TypeError, where + "[0] (the text) must be a str, not " + type_name(pair[0]));
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(pair[0], &n);
        if (!utf8) throw frame::PythonError{};
        marked::Block& block = blocks.emplace_back();
        block.text.assign(utf8, static_cast<std::size_t>(n));
        const std::vector<std::size_t> at = boundaries(block.text);
        // at has one entry per code point plus the end, so chars is the code point count; for "aé"
        // it is 2.
        const long long chars = static_cast<long long>(at.size()) - 1;
        const auto ranges = items(pair[1], where + "[1]", "a list of (start, end, kind, id) ranges");
        for (std::size_t r = 0; r < ranges.size(); ++r) {
            const std::string rw = where + "[1][" + std::to_string(r) + "]";
            const auto f = items(ranges[r], rw, "a (start, end, kind, id) range");
            if (f.size() != 4)
                raise(PyExc_TypeError, rw + " must be a (start, end, kind, id) range, not " + std::to_string(f.size()) + " items");
            const long long start = integer(f[0], rw + " start"), end = integer(f[1], rw + " end");
            if (!PyUnicode_Check(f[2])) raise(PyExc_TypeError, rw + " kind must be a str, not " + type_name(f[2]));
            // n is reused for the kind's byte length, since the text's length was already used
            // above.
            const char* kind = PyUnicode_AsUTF8AndSize(f[2], &n);
            if (!kind) throw frame::PythonError{};
            const std::string_view k(kind, static_cast<std::size_t>(n));
            if (k != "inline" && k != "keep")
                raise(PyExc_ValueError, rw + " kind must be 'inline' or 'keep', not '" + std::string(k) + "'");
            const long long id = integer(f[3], rw + " id");
            // Either end may equal chars, which is the end of the text.
            if (start < 0 || end < 0 || start > chars || end > chars)
                raise(PyExc_ValueError, rw + " (" + std::to_string(start) + ", " + std::to_string(end) +
                                            ") lies outside the text's " + std::to_string(chars) + " characters");
            // start equal to end passes, giving an empty range.
            if (start > end)
                raise(PyExc_ValueError, rw + " starts at " + std::to_string(start) + ", after its end " + std::to_string(end));
            // Both indexes are valid: 0 <= start <= end <= chars, and at has chars + 1 entries.
            // For "aé", the range (1, 2) becomes bytes (1, 3).
            block.ranges.push_back({at[std::size_t(start)], at[std::size_t(end)],
                                    k == "keep" ? marked::Kind::Keep : marked::Kind::Inline, id});
        }
        // marked::check tests the block as a whole, beyond the per-range checks above, and its
        // message is prefixed with the block's path.
        if (auto ok = marked::check(block); !ok) raise(PyExc_ValueError, where + ": " + ok.error().message);
    }
    return blocks;
}

// A code point index for every byte offset at a character boundary of a
// UTF-8 text.
std::vector<std::size_t> code_points(std::string_view text) {
    // The inverse of boundaries: cp holds the code point index at each code point's first byte and
    // at the end. Entries for continuation bytes stay 0 and must not be read. For "aé", cp is [0,
    // 1, 0, 2].
    std::vector<std::size_t> cp(text.size() + 1, 0);
    std::size_t c = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) cp[i] = c++;
    cp[text.size()] = c;
    return cp;
}

// Reads cp at each range's byte ends, so every range must start and end on a code point boundary
// of the text that cp was built from.
PyObject* marked_ranges(const marked::Block& b, const std::vector<std::size_t>& cp) {
    frame::List ranges;
    for (const marked::Range& r : b.ranges)
        ranges.append(frame::tuple({frame::u64(cp[r.start]), frame::u64(cp[r.end]),
                                    frame::str(r.kind == marked::Kind::Keep ? "keep" : "inline"),
                                    frame::check(PyLong_FromLongLong(r.id))}));
    return ranges.release();
}

// (text, ranges)
PyObject* marked_one(const marked::Block& b) {
    // The greedy path and the beam path without nbest both return each block in this form.
    return frame::tuple({frame::str(b.text), marked_ranges(b, code_points(b.text))});
}

PyObject* marked_result(const std::vector<marked::Block>& blocks) {
    frame::List out;
    for (const marked::Block& b : blocks) out.append(marked_one(b));
    return out.release();
}

// One block's candidate: (text, ranges, logprob, pieces, sentences), each
// sentence (start, end, logprob, pieces) in code points of the text.
PyObject* marked_candidate(const marked::Candidate& c) {
    // One cp table serves both the candidate's ranges and its sentence spans, since both are byte
    // offsets into c.block.text.
    const std::vector<std::size_t> cp = code_points(c.block.text);
    frame::List sentences;
    for (const marked::ScoredSpan& s : c.sentences)
        sentences.append(frame::tuple({frame::u64(cp[s.start]), frame::u64(cp[s.end]),
                                       frame::check(PyFloat_FromDouble(s.logprob)), frame::u64(s.pieces)}));
    return frame::tuple({frame::str(c.block.text), marked_ranges(c.block, cp),
                         frame::check(PyFloat_FromDouble(c.logprob)), frame::u64(c.pieces), sentences.release()});
}

// A whole number parameter: `fallback` when absent or None, TypeError for
// anything but an int (bool included), ValueError outside lo..hi.
bool size_param(PyObject* o, const char* name, std::size_t fallback, std::size_t lo, std::size_t hi,
                const std::string& bounds, std::size_t& out) {
    // A null object means the argument was not given at all.
    if (!o || o == Py_None) {
        out = fallback;
        return true;
    }
    if (!PyLong_Check(o) || PyBool_Check(o)) {
        frame::Ref type_name(PyType_GetName(Py_TYPE(o)));
        if (!type_name) return false;
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %U", name, type_name.get());
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // When the value is too large, PyLong_AsLongLongAndOverflow sets overflow and returns -1
    // without setting an error, so this line catches only real conversion failures.
    if (v == -1 && PyErr_Occurred()) return false;
    // Overflowing, negative and out-of-bounds values get one ValueError. %S shows the str of the
    // object given, for example "width must be 1..16, got 20" when bounds is "1..16".
    if (overflow || v < 0 || std::size_t(v) < lo || std::size_t(v) > hi) {
        PyErr_Format(PyExc_ValueError, "%s must be %s, got %S", name, bounds.c_str(), o);
        return false;
    }
    out = std::size_t(v);
    return true;
}

// threads, width and nbest are read in that order. nbest's upper bound is the width just read, so
// nbest=3 with width=2 fails with "nbest must be 1..width (2), got 3".
PyObject* translator_translate_marked(PyObject* self, PyObject* args, PyObject* kwargs) {
    return TYPE.method(
        self, "translate_marked", args, kwargs,
        {frame::object("blocks"), frame::flag("placements"), frame::opt_object("width"), frame::opt_object("nbest"),
         frame::kw_object("threads")},
        [](const Payload& p, frame::Args& a) -> PyObject* {
            std::size_t threads = 1;
            if (!threads_param(a.object(4), threads)) return nullptr;
            SearchOptions options;
            const std::string widths = "1.." + std::to_string(SearchOptions::MAX_WIDTH);
            if (!size_param(a.object(2), "width", 1, 1, SearchOptions::MAX_WIDTH, widths, options.width)) return nullptr;
            // Only whether nbest was passed decides the output shape, not its value: nbest=1 still
            // gives each block a list of candidates.
            const bool scored = a.object(3) && a.object(3) != Py_None;
            const std::string nbests = "1..width (" + std::to_string(options.width) + ")";
            if (!size_param(a.object(3), "nbest", 1, 1, options.width, nbests, options.nbest)) return nullptr;
            // The blocks are converted after the parameters, so a bad parameter is reported before
            // any error in the blocks.
            const std::vector<marked::Block> blocks = marked_blocks(a.object(0));
            marked::Placements counts;
            PyObject* result = nullptr;
            // Only width 1 with no nbest takes this path; width 1 with nbest=1 goes through the
            // search branch and returns candidate lists.
            if (options.width == 1 && !scored) {
                // The greedy search, as the methods without a beam run it.
                result = marked_result(std::visit(
                    [&](const auto& t) {
                        // An Engine goes to the free function marked::translate, while a
                        // Translation calls its own member. if constexpr compiles each call only
                        // for the alternative that has it.
                        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Engine>)
                            return marked::translate(t, blocks, &counts, threads);
                        else
                            return t.translate_marked(blocks, &counts, threads);
                    },
                    p));
            } else {
                const std::vector<std::vector<marked::Candidate>> found = std::visit(
                    [&](const auto& t) {
                        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Engine>)
                            return marked::search(t, blocks, options, &counts, threads);
                        else
                            return t.search_marked(blocks, options, &counts, threads);
                    },
                    p);
                frame::List out;
                for (const auto& candidates : found) {
                    // Without nbest, a width above 1 still runs the beam, and each block reports
                    // only its first candidate, in the same (text, ranges) form as the greedy
                    // path.
                    if (!scored) {
                        out.append(marked_one(candidates.front().block));
                        continue;
                    }
                    frame::List list;
                    for (const marked::Candidate& c : candidates) list.append(marked_candidate(c));
                    out.append(list.release());
                }
                result = out.release();
            }
            // counts is filled by either path. With placements the return becomes a (result,
            // counts) pair, and held owns result so that it is released on any early exit while
            // the dict is built.
            if (!a.flag(1)) return result;
            frame::Ref held(result);
            frame::Dict d;
            d.set("aligned", frame::u64(counts.aligned))
                .set("neighbour", frame::u64(counts.neighbour))
                .set("source_order", frame::u64(counts.source_order))
                .set("sentence", frame::u64(counts.sentence))
                .set("verbatim", frame::u64(counts.verbatim));
            return frame::tuple({held.release(), d.release()});
        });
}

// One (text, logprob, pieces) tuple per sentence of a search candidate.
PyObject* scored_sentence(const text::ScoredSentence& s) {
    return frame::tuple({frame::str(s.text), frame::check(PyFloat_FromDouble(s.logprob)), frame::u64(s.pieces)});
}

// Unlike translate_marked, search always returns a list of candidate lists, one per text, even
// when nbest is omitted and defaults to 1.
PyObject* translator_search(PyObject* self, PyObject* args, PyObject* kwargs) {
    return TYPE.method(
        self, "search", args, kwargs,
        {frame::text_list("texts"), frame::opt_object("width"), frame::opt_object("nbest"), frame::kw_object("threads")},
        [](const Payload& p, frame::Args& a) -> PyObject* {
            std::size_t threads = 1;
            if (!threads_param(a.object(3), threads)) return nullptr;
            SearchOptions options;
            const std::string widths = "1.." + std::to_string(SearchOptions::MAX_WIDTH);
            if (!size_param(a.object(1), "width", 1, 1, SearchOptions::MAX_WIDTH, widths, options.width)) return nullptr;
            const std::string nbests = "1..width (" + std::to_string(options.width) + ")";
            if (!size_param(a.object(2), "nbest", 1, 1, options.width, nbests, options.nbest)) return nullptr;
            const std::vector<std::string_view> texts(a.texts(0).begin(), a.texts(0).end());
            const auto found = std::visit(
                [&](const auto& t) {
                    // An Engine is searched sentence by sentence through
                    // text::search_segmented_each, with an IcuSegmenter splitting the sentences
                    // and text::threaded(threads) sharing them out. A Translation runs its own
                    // search_batch, which handles the pivot legs.
                    if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Engine>)
                        return text::search_segmented_each(t, texts, IcuSegmenter(), options,
                                                           text::threaded(threads));
                    else
                        return t.search_batch(texts, options, threads);
                },
                p);
            frame::List out;
            for (const auto& candidates : found) {
                frame::List list;
                for (const text::ScoredText& c : candidates) {
                    frame::List sentences;
                    for (const text::ScoredSentence& s : c.sentences) sentences.append(scored_sentence(s));
                    list.append(frame::tuple({frame::str(c.text), frame::check(PyFloat_FromDouble(c.logprob)),
                                              frame::u64(c.pieces), sentences.release()}));
                }
                out.append(list.release());
            }
            return out.release();
        });
}

PyObject* translator_backend(PyObject* self, PyObject*) {
    // Ignores the payload: the answer comes from gemm::backend and is the same for every instance.
    return TYPE.method(self, "backend", nullptr, nullptr, {},
                       [](const Payload&, frame::Args&) -> PyObject* { return frame::str(gemm::backend()); });
}

PyObject* translator_characters(PyObject* self, PyObject*) {
    return TYPE.method(self, "characters", nullptr, nullptr, {}, [](const Payload& p, frame::Args&) -> PyObject* {
        // For a Translation, the direct route's engine or the pivot's first leg supplies the
        // source vocabulary, since that is the vocabulary that reads the caller's input.
        const Engine* first = std::get_if<Engine>(&p);
        if (first == nullptr) {
            const auto& form = std::get<Translation>(p).form;
            first = std::holds_alternative<Translation::Direct>(form) ? &std::get<Translation::Direct>(form).engine
                                                                       : &std::get<Translation::Pivot>(form).first;
        }
        // UTF-8 byte order is code point order.
        std::string out;
        // Each entry is a character as a UTF-8 string, appended in the order characters() returns
        // them.
        for (const std::string& c : first->src_vocab().characters()) out += c;
        return frame::str(out);
    });
}

// Teardown of the held Payload and the object itself is left to TYPE.
void translator_dealloc(PyObject* self) { TYPE.dealloc(self); }

}  // namespace

// lib.cpp's exec_module calls this to add the class as Translator and treats a null result as
// failure; load and load_cached call it to create their instances.
PyTypeObject* translator_type() { return TYPE.type(); }
