// discovery: the sentence units the long-text path translates.
#include "bindings.h"
#include "frame.h"
#include "text/segment.h"

using namespace vantrel;

namespace {

// Each Span indexes into text, the Args-owned UTF-8 copy, which stays alive while the list is
// built. A new segmenter is constructed on every call, and each sentence is appended as its own
// str.
PyObject* segment_sentences_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return frame::call("segment_sentences", args, kwargs, {frame::text("text")}, [](frame::Args& a) -> PyObject* {
        const std::string& text = a.text(0);
        frame::List out;
        for (const Span& s : IcuSegmenter().sentences(text)) out.append(frame::str(s.of(text)));
        return out.release();
    });
}

}  // namespace

PyMethodDef SEGMENT_SENTENCES_DEF = {
    "segment_sentences", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(segment_sentences_py)),
    METH_VARARGS | METH_KEYWORDS,
    "segment_sentences(text)\n--\n\n"
    "The sentences of `text` (UAX #29 boundaries), each without its surrounding white\n"
    "space: exactly the units that Translator.translate_long translates."};
