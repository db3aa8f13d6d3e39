// discovery: the records body over the network and the check of one model
// attachment.
#include "bindings.h"
#include "frame.h"
#include "acquire/attachment.h"
#include "acquire/fetch.h"
#include "acquire/remote.h"

using namespace vantrel;

namespace {

// The compressed argument is read in place from the caller's bytes object, which the argument
// tuple keeps alive for the call. An omitted expected_sha256_hex, or None, arrives as an empty
// optional, and the core then returns the bytes unverified.
PyObject* verify_and_decompress_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return frame::call("verify_and_decompress", args, kwargs,
                       {frame::raw_bytes("compressed"), frame::opt_text("expected_sha256_hex")},
                       [](frame::Args& a) -> PyObject* {
                           auto decoded = verify_and_decompress(a.bytes(0), a.opt_text(1));
                           // value_error sets ValueError with the core's message and returns null;
                           // guarded() passes that null back to the interpreter.
                           if (!decoded) return frame::value_error(decoded.error());
                           return frame::bytes(*decoded);
                       });
}

PyObject* fetch_records_body_py(PyObject*, PyObject*) {
    return frame::guarded([]() -> PyObject* {
        // The network fetch runs with the interpreter lock released, so other Python threads keep
        // running during the download. The lambda builds no Python objects, and the str result is
        // made only after the lock is taken back.
        auto body = frame::without_gil([] {
            NetworkFetch fetch;
            return fetch_records_body(fetch);
        });
        if (!body) return frame::value_error(body.error());
        return frame::str(*body);
    });
}

}  // namespace

// The function is cast through void(*)() because its three-argument signature does not match
// PyCFunction. METH_KEYWORDS makes the interpreter call it with args and kwargs.
PyMethodDef VERIFY_AND_DECOMPRESS_DEF = {
    "verify_and_decompress",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(verify_and_decompress_py)),
    METH_VARARGS | METH_KEYWORDS,
    "verify_and_decompress(compressed, expected_sha256_hex=None)\n--\n\n"
    "Decompress a zstd model attachment and verify the decompressed bytes against an\n"
    "expected hex SHA-256 (a record's decompressedHash); without one the bytes are\n"
    "returned unverified. Returns the decompressed bytes; raises ValueError when the\n"
    "attachment does not decode or the digest differs."};

PyMethodDef FETCH_RECORDS_BODY_DEF = {
    "fetch_records_body", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fetch_records_body_py)),
    METH_NOARGS,
    "fetch_records_body()\n--\n\n"
    "Fetch the raw records body over the built-in HTTP client and return it as text:\n"
    "the input that catalog, model_pairs and parse_records take. Honours the\n"
    "VANTREL_RECORDS_URL override through records_url(). Raises ValueError on a\n"
    "transport error or a body that is not UTF-8."};
