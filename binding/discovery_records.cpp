// discovery: the registry records and the routes over them.
#include "bindings.h"
#include "frame.h"
#include "acquire/remote.h"
#include "acquire/route.h"

using namespace vantrel;

namespace {

// An absent optional field becomes None rather than being left out, so every record dict has the
// same keys.
PyObject* optional_str(const std::optional<std::string>& s) { return s ? frame::str(*s) : frame::none(); }

// Keys appear in the order of the set() calls and use the registry's camelCase spelling. If any
// set() throws, the Dict's Ref releases the partly built dict.
PyObject* record_dict(const Record& r) {
    frame::Dict d;
    d.set("name", frame::str(r.name))
        .set("fileType", frame::str(r.fileType))
        .set("sourceLanguage", frame::str(r.sourceLanguage))
        .set("targetLanguage", frame::str(r.targetLanguage))
        .set("version", frame::str(r.version))
        .set("architecture", optional_str(r.architecture))
        .set("decompressedHash", optional_str(r.decompressedHash))
        .set("location", frame::str(r.location));
    return d.release();
}

}  // namespace

// This is outside the anonymous namespace because add_models returns the same shape. A pivot route
// carries a "pivot" key and a direct route does not, e.g. {"kind": "pivot", "src": "de", "pivot":
// "en", "trg": "fr"} against {"kind": "direct", "src": "de", "trg": "fr"}.
PyObject* route_dict(const Route& route) {
    frame::Dict d;
    if (route.pivot) {
        d.set("kind", frame::str("pivot"))
            .set("src", frame::str(route.src))
            .set("pivot", frame::str(*route.pivot))
            .set("trg", frame::str(route.trg));
    } else {
        d.set("kind", frame::str("direct")).set("src", frame::str(route.src)).set("trg", frame::str(route.trg));
    }
    return d.release();
}

namespace {

// Each item becomes a str built with the replace handler, so items are never refused for bad
// UTF-8.
PyObject* str_list(const std::vector<std::string>& items) {
    frame::List l;
    for (const std::string& s : items) l.append(frame::str(s));
    return l.release();
}

// Records come back in the order parse_records yields them, one dict per record.
PyObject* parse_records_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return frame::call("parse_records", args, kwargs, {frame::text("body")}, [](frame::Args& a) -> PyObject* {
        auto records = parse_records(a.text(0));
        if (!records) return frame::value_error(records.error());
        frame::List out;
        for (const Record& r : *records) out.append(record_dict(r));
        return out.release();
    });
}

// The body is parsed again on every call; nothing is kept between calls. A parse failure and an
// unresolvable pair both surface as ValueError, each with the core's message.
PyObject* resolve_route_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return frame::call("resolve_route", args, kwargs,
                       {frame::text("records_json"), frame::text("src"), frame::text("trg")},
                       [](frame::Args& a) -> PyObject* {
                           auto records = parse_records(a.text(0));
                           if (!records) return frame::value_error(records.error());
                           auto route = resolve_route(*records, a.text(1), a.text(2));
                           if (!route) return frame::value_error(route.error());
                           return route_dict(*route);
                       });
}

// After a successful parse, catalog returns a value rather than an error, so a parse failure is
// the only ValueError this entry raises.
PyObject* catalog_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return frame::call("catalog", args, kwargs, {frame::text("records_json"), frame::text("hub")},
                       [](frame::Args& a) -> PyObject* {
                           auto records = parse_records(a.text(0));
                           if (!records) return frame::value_error(records.error());
                           Catalog c = catalog(*records, a.text(1));
                           frame::Dict d;
                           d.set("bidirectional", str_list(c.bidirectional))
                               .set("sourceOnly", str_list(c.sourceOnly))
                               .set("targetOnly", str_list(c.targetOnly));
                           return d.release();
                       });
}

PyObject* model_pairs_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return frame::call("model_pairs", args, kwargs, {frame::text("records_json")}, [](frame::Args& a) -> PyObject* {
        auto records = parse_records(a.text(0));
        if (!records) return frame::value_error(records.error());
        frame::List out;
        // frame::tuple takes ownership of both strings, and List::append takes ownership of the
        // tuple.
        for (const Pair& p : pairs(*records)) out.append(frame::tuple({frame::str(p.first), frame::str(p.second)}));
        return out.release();
    });
}

// This entry takes no arguments, so it skips frame::call and uses guarded() directly, which still
// frees deferred drops and installs the interrupt check.
PyObject* records_url_py(PyObject*, PyObject*) {
    return frame::guarded([]() -> PyObject* { return frame::str(records_url()); });
}

}  // namespace

PyMethodDef PARSE_RECORDS_DEF = {
    "parse_records", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_records_py)),
    METH_VARARGS | METH_KEYWORDS,
    "parse_records(body)\n--\n\n"
    "Parse a records body (the JSON object served by the registry's records endpoint)\n"
    "into one dict per usable record, in order. Records lacking a field that routing\n"
    "needs are skipped; a body that is not a records object raises ValueError."};

PyMethodDef RESOLVE_ROUTE_DEF = {
    "resolve_route", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resolve_route_py)),
    METH_VARARGS | METH_KEYWORDS,
    "resolve_route(records_json, src, trg)\n--\n\n"
    "Resolve the pair src->trg against a raw records body to a direct model or a\n"
    "two-leg pivot through a hub language. Returns the route dict; raises ValueError\n"
    "when neither exists."};

PyMethodDef CATALOG_DEF = {
    "catalog", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(catalog_py)),
    METH_VARARGS | METH_KEYWORDS,
    "catalog(records_json, hub)\n--\n\n"
    "Classify every language reachable through `hub` (for example \"en\") by the\n"
    "directions it supports: three sorted lists, for listings. Raises ValueError only\n"
    "when the body cannot be parsed."};

PyMethodDef MODEL_PAIRS_DEF = {
    "model_pairs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_pairs_py)),
    METH_VARARGS | METH_KEYWORDS,
    "model_pairs(records_json)\n--\n\n"
    "The unique one-way (source, target) pairs with a supported model, sorted.\n"
    "Raises ValueError on a body that cannot be parsed."};

PyMethodDef RECORDS_URL_DEF = {
    "records_url", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(records_url_py)), METH_NOARGS,
    "records_url()\n--\n\n"
    "The records endpoint: the registry's own, or VANTREL_RECORDS_URL when that is set\n"
    "and not empty."};
