/*
 * Implements the helpers declared in frame.h that sit between Python and the core: builders that
 * turn core values into new Python objects, the argument parser behind frame::call and
 * BoundType::method, the conversion of C++ exceptions into Python ones, the throttled signal
 * check, and the queue of payloads waiting to be freed on their owner thread. Failures travel as
 * C++ exceptions. A helper that sees a null from the C API throws PythonError with the Python
 * error already set, and guarded() turns whatever was thrown into a null return through
 * raise_current_exception. The builders own a PyObject* from the moment they receive it, so a
 * throw partway through releases everything built so far.
 */
#include "frame.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>

namespace frame {

// Every wrapper of a C API constructor goes through here, so a null result unwinds to guarded()
// instead of being a value each caller must test.
PyObject* check(PyObject* p) {
    if (!p) throw PythonError{};
    return p;
}

// ---------------------------------------------------------------------------
// Results.

PyObject* str(std::string_view s) {
    // The "replace" handler turns each invalid UTF-8 sequence into U+FFFD, so a core string with
    // stray bytes still becomes a str; in practice only an allocation failure reaches check.
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

PyObject* u64(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

PyObject* boolean(bool v) { return check(PyBool_FromLong(v ? 1 : 0)); }

// Py_None is returned as a new reference, like every other builder's result, so it can be handed
// to Dict::set or List::append, which take ownership of it.
PyObject* none() {
    Py_INCREF(Py_None);
    return Py_None;
}

// PyBytes_FromStringAndSize copies the span, so the result stays valid after the core's buffer is
// freed.
PyObject* bytes(std::span<const std::uint8_t> b) {
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                           static_cast<Py_ssize_t>(b.size())));
}

Dict::Dict() : d_(check(PyDict_New())) {}

// The value goes into a Ref before the insert. PyDict_SetItemString adds its own reference, so the
// Ref drops the caller's reference on return, and on failure the value is released rather than
// kept.
Dict& Dict::set(const char* key, PyObject* value) {
    Ref v(value);
    if (PyDict_SetItemString(d_.get(), key, v.get()) < 0) throw PythonError{};
    return *this;
}

List::List() : l_(check(PyList_New(0))) {}

// This follows the same ownership rule as Dict::set: PyList_Append takes its own reference, and
// the Ref drops the caller's.
List& List::append(PyObject* value) {
    Ref v(value);
    if (PyList_Append(l_.get(), v.get()) < 0) throw PythonError{};
    return *this;
}

// Every item is moved into a Ref first, so if PyTuple_New fails the vector's destructor releases
// each item. PyTuple_SetItem steals a reference, so each Ref gives up its pointer as the item is
// stored.
PyObject* tuple(std::initializer_list<PyObject*> items) {
    std::vector<Ref> owned;
    for (PyObject* p : items) owned.emplace_back(p);
    Ref t(check(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
    Py_ssize_t i = 0;
    for (Ref& r : owned) PyTuple_SetItem(t.get(), i++, r.release());  // steals
    return t.release();
}

// This is meant to be returned by a body. The ValueError is set and null comes back, and guarded()
// passes that null through because nothing was thrown.
PyObject* value_error(const vantrel::Error& error) {
    Ref text(str(error.message));
    PyErr_SetObject(PyExc_ValueError, text.get());
    return nullptr;
}

// ---------------------------------------------------------------------------
// Argument matching and conversion.

namespace {

// For example, plural(2, "positional argument") gives "2 positional arguments" and plural(1, ...)
// gives "1 positional argument".
std::string plural(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

[[noreturn]] void type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw PythonError{};
}

// Adds "while processing '<name>'" to the pending exception; a failure to add
// the note is ignored and the exception is raised without it.
[[noreturn]] void fail_with_note(const char* name) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing turns a lazily set error (a type plus a string) into an exception instance,
    // which add_note needs as its receiver.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        std::string note = std::string("while processing '") + name + "'";
        // add_note exists on exceptions from Python 3.11. If the call fails, its error is cleared
        // and the original exception is restored without the note.
        PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_Clear();
        }
    }
    PyErr_Restore(type, value, tb);
    throw PythonError{};
}

// Builds TypeError text such as "'int' object is not an instance of 'str'", or "'None' is not an
// instance of 'str'" for None, then attaches the parameter name as a note.
[[noreturn]] void conversion_error(PyObject* obj, const char* expected, const char* name) {
    std::string message;
    if (obj == Py_None) {
        message = std::string("'None' is not an instance of '") + expected + "'";
    } else {
        // PyType_GetName returns a new reference, which tname holds. If either that call or the
        // UTF-8 read fails, the error is cleared and the word "object" is used, so the TypeError
        // set below is the one reported.
        Ref tname(PyType_GetName(Py_TYPE(obj)));
        Py_ssize_t n = 0;
        const char* t = tname ? PyUnicode_AsUTF8AndSize(tname.get(), &n) : nullptr;
        if (!t) {
            PyErr_Clear();
            t = "object";
        }
        message = std::string("'") + t + "' object is not an instance of '" + expected + "'";
    }
    PyErr_SetString(PyExc_TypeError, message.c_str());
    fail_with_note(name);
}

// Joins names for the missing-argument message. ['src'] gives "'src'", two names give "'src' and
// 'trg'", and three names give "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += std::string("'") + names[i] + "'";
    }
    return out;
}

}  // namespace

// Matching works on borrowed pointers into the argument tuple and the kwargs dict. Keyword-only
// parameters are not counted as positional and come last, so positional index i always maps to the
// i-th declared parameter.
Args parse(const char* fname, PyObject* args, PyObject* kwargs, std::initializer_list<Param> params) {
    const std::vector<Param> ps(params);
    const std::size_t total = ps.size();
    std::size_t required = 0, positional = 0;
    for (const Param& p : ps) {
        required += p.required ? 1 : 0;
        positional += p.keyword_only ? 0 : 1;
    }

    // Match: positional first, then keywords.
    std::vector<PyObject*> given(total, nullptr);  // borrowed
    // Methods called with no arguments pass a null args, so npos is then zero.
    const std::size_t npos = args ? static_cast<std::size_t>(PyTuple_Size(args)) : 0;
    // Example: add_models has 2 required and 4 positional parameters, so five positional arguments
    // give "add_models() takes from 2 to 4 positional arguments but 5 were given".
    if (npos > positional) {
        std::string takes = positional == 0 ? std::string("takes no positional arguments")
                            : required == positional ? "takes " + plural(positional, "positional argument")
                                                     : "takes from " + std::to_string(required) + " to " +
                                                           plural(positional, "positional argument");
        // With no parameters at all, the message takes the parenthesised form, e.g. "f() takes no
        // arguments (1 given)".
        if (total == 0) takes = "takes no arguments";
        if (positional == 0) type_error(std::string(fname) + "() " + takes + " (" + std::to_string(npos) + " given)");
        type_error(std::string(fname) + "() " + takes + " but " + std::to_string(npos) +
                   (npos == 1 ? " was" : " were") + " given");
    }
    for (std::size_t i = 0; i < npos; ++i) given[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    if (kwargs && PyDict_Size(kwargs) > 0) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) type_error(std::string(fname) + "() keywords must be strings");
            Py_ssize_t n = 0;
            const char* k = PyUnicode_AsUTF8AndSize(key, &n);
            if (!k) throw PythonError{};
            std::string_view kv(k, static_cast<std::size_t>(n));
            // total marks "not found". The loop compares the keyword against every parameter,
            // keyword-only ones included, and keeps the last index whose name matches.
            std::size_t idx = total;
            for (std::size_t i = 0; i < total; ++i)
                if (kv == ps[i].name) idx = i;
            if (idx == total)
                type_error(std::string(fname) + "() got an unexpected keyword argument '" + std::string(kv) + "'");
            // A parameter already filled positionally, or by an earlier keyword, is reported as a
            // duplicate.
            if (given[idx])
                type_error(std::string(fname) + "() got multiple values for argument '" + std::string(kv) + "'");
            given[idx] = value;
        }
    }
    // Missing required parameters are checked only after all matching is done, and they are
    // reported together in declaration order.
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < total; ++i)
        if (ps[i].required && !given[i]) missing.push_back(ps[i].name);
    if (!missing.empty()) {
        type_error(std::string(fname) + "() missing " + std::to_string(missing.size()) + " required " +
                   (missing.size() == 1 ? "positional argument: " : "positional arguments: ") + quoted_list(missing));
    }

    // Convert, in declaration order.
    Args out;
    out.v_.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
        const Param& p = ps[i];
        PyObject* obj = given[i];
        // An optional parameter passed None counts as absent. The exception is a flag, which must
        // be a real bool. A required parameter given None reaches the type check and fails there.
        bool absent = !obj || (!p.required && obj == Py_None && p.kind != Kind::Flag);
        switch (p.kind) {
            case Kind::Text: {
                if (absent) {
                    out.v_.emplace_back(std::optional<std::string>{});
                    break;
                }
                if (!PyUnicode_Check(obj)) conversion_error(obj, "str", p.name);
                Py_ssize_t n = 0;
                const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
                if (!s) fail_with_note(p.name);  // lone surrogates: UnicodeEncodeError
                out.v_.emplace_back(std::optional<std::string>(std::string(s, static_cast<std::size_t>(n))));
                break;
            }
            case Kind::Bytes: {
                if (absent) {
                    out.v_.emplace_back(std::optional<std::span<const std::uint8_t>>{});
                    break;
                }
                if (!PyBytes_Check(obj)) conversion_error(obj, "bytes", p.name);
                char* data = nullptr;
                Py_ssize_t n = 0;
                if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) fail_with_note(p.name);
                out.v_.emplace_back(std::optional<std::span<const std::uint8_t>>(
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                                  static_cast<std::size_t>(n))));
                break;
            }
            case Kind::TextList: {
                // TextList parameters are always required, so the missing check above ensures obj
                // is set. A failing item is named in the note by its index, e.g. "name[2]" for the
                // third item.
                if (!PyList_Check(obj)) conversion_error(obj, "list", p.name);
                std::vector<std::string> texts;
                const Py_ssize_t count = PyList_Size(obj);
                texts.reserve(static_cast<std::size_t>(count));
                for (Py_ssize_t k = 0; k < count; ++k) {
                    PyObject* item = PyList_GetItem(obj, k);  // borrowed; nothing here runs Python code
                    const std::string where = std::string(p.name) + "[" + std::to_string(k) + "]";
                    if (!PyUnicode_Check(item)) conversion_error(item, "str", where.c_str());
                    Py_ssize_t n = 0;
                    const char* s = PyUnicode_AsUTF8AndSize(item, &n);
                    if (!s) fail_with_note(where.c_str());
                    texts.emplace_back(s, static_cast<std::size_t>(n));
                }
                out.v_.emplace_back(std::move(texts));
                break;
            }
            // The object is passed through borrowed. An optional one that was left out is stored
            // as null, while an explicit None stays None for the body to handle.
            case Kind::Object: {
                out.v_.emplace_back(obj);
                break;
            }
            // A flag given None is not treated as absent and fails the bool check, so only True
            // and False are accepted.
            case Kind::Flag: {
                if (!obj) {
                    out.v_.emplace_back(false);
                    break;
                }
                if (!PyBool_Check(obj)) conversion_error(obj, "bool", p.name);
                out.v_.emplace_back(obj == Py_True);
                break;
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Faults.

PyObject* fault_type() {
    // The type is created on the first call and reused afterwards. If creation fails, the pointer
    // stays null, callers skip setting their error so the creation error remains pending, and the
    // next call tries again.
    static PyObject* type = nullptr;  // built once per process
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "vantrel._engine.EngineFault",
            "A violated internal invariant of the native engine (a defective model met while\n"
            "translating, a length precondition). Derived from BaseException on purpose: it\n"
            "is not an ordinary error and `except Exception` does not catch it.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

// Thread-local because each thread releases and retakes the interpreter lock on its own;
// without_gil sets the flag and restores its previous value on exit.
bool& gil_released() {
    thread_local bool released = false;
    return released;
}

// guarded() installs this as the core's interrupt check. It may run on a thread inside
// without_gil, and gil_released() tells it whether it must take the lock first.
bool python_signal_pending() {
    // Signal handlers run on the main thread only, and checking takes the
    // interpreter lock when it was released: a few checks a second are
    // enough to stop within a second and cost nothing measurable.
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point last{};
    const auto now = Clock::now();
    // A call within 50 ms of the last real check returns false at once; a loop polling every
    // millisecond therefore reaches the interpreter about twenty times a second. last starts at
    // the clock's epoch, so a thread's first call always checks.
    if (now - last < std::chrono::milliseconds(50)) return false;
    last = now;
    // A nonzero result means a handler raised and left its exception set; raise_current_exception
    // keeps that exception as the call's result.
    if (!gil_released()) return PyErr_CheckSignals() != 0;
    // The lock is taken only for the check and then released again, so the work carries on without
    // it.
    PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

// Must be called from inside a catch handler, where the bare throw rethrows the active exception
// so it can be sorted by type. std::bad_alloc derives from std::exception, so it has to be caught
// first to become MemoryError.
PyObject* raise_current_exception() {
    try {
        throw;
    } catch (const PythonError&) {
        // The exception is already set.
    } catch (const vantrel::Interrupted&) {
        // The signal handler's exception (KeyboardInterrupt) is normally set
        // by the check that stopped the work.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const vantrel::Fault& f) {
        if (PyObject* t = fault_type()) PyErr_SetString(t, f.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        if (PyObject* t = fault_type()) PyErr_SetString(t, e.what());
    } catch (...) {
        if (PyObject* t = fault_type()) PyErr_SetString(t, "unknown native fault");
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Thread binding.

namespace {

// Prints a thread as "ThreadId(<n>)", where n is the std::hash of its id, because std::thread::id
// has no portable numeric form.
std::string thread_name(std::thread::id id) {
    std::ostringstream s;
    s << "ThreadId(" << std::hash<std::thread::id>{}(id) << ")";
    return s.str();
}

}  // namespace

// In the message, left names the calling thread and right names the owning thread.
std::string unsendable_message(const char* binding_name, std::thread::id owner) {
    return std::string("assertion `left == right` failed: ") + binding_name +
           " is unsendable, but sent to another thread\n  left: " + thread_name(std::this_thread::get_id()) +
           "\n right: " + thread_name(owner);
}

namespace {

// One payload waiting for its owner thread. free is the type-specific deleter captured at drop
// time, because the queue holds payloads of every bound Payload type.
struct DeferredDrop {
    std::thread::id owner;
    void* payload;
    void (*free)(void*);
};

// Process-wide by necessity: the dropping thread and the owner thread meet
// only here. The count lets every entry skip the lock when nothing waits.
std::mutex deferred_lock;
std::vector<DeferredDrop> deferred;
// This count mirrors deferred.size(). It is written under the lock and read without it, and the
// release store pairs with the acquire load in free_deferred_drops.
std::atomic<std::size_t> deferred_count{0};

}  // namespace

void defer_drop(std::thread::id owner, void* payload, void (*free)(void*)) {
    std::lock_guard<std::mutex> hold(deferred_lock);
    deferred.push_back({owner, payload, free});
    deferred_count.store(deferred.size(), std::memory_order_release);
}

// guarded() calls this at the start of every entry, so a thread's deferred payloads are freed the
// next time that thread calls into the module.
void free_deferred_drops() {
    if (deferred_count.load(std::memory_order_acquire) == 0) return;
    std::vector<DeferredDrop> mine;
    {
        std::lock_guard<std::mutex> hold(deferred_lock);
        const auto self = std::this_thread::get_id();
        // stable_partition moves this thread's entries to the tail and keeps the other threads'
        // entries in their order. The tail is then moved out and erased while the lock is held.
        auto split = std::stable_partition(deferred.begin(), deferred.end(),
                                           [&](const DeferredDrop& d) { return d.owner != self; });
        mine.assign(split, deferred.end());
        deferred.erase(split, deferred.end());
        deferred_count.store(deferred.size(), std::memory_order_release);
    }
    // The deleters run after the lock is released, so no deleter runs while deferred_lock is held,
    // and a deleter that reaches defer_drop cannot block on that mutex.
    for (const DeferredDrop& d : mine) d.free(d.payload);
}

// Called from tp_dealloc on a foreign thread. It sets a RuntimeError only to pass it to the
// unraisable hook, which reports and clears it, and then restores any exception that was pending
// before.
void report_foreign_drop(PyObject* self, const char* binding_name) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // keep any exception in flight
    std::string message = std::string(binding_name) + " is unsendable, but is being dropped on another thread";
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    // `self` is mid-deallocation and must not be touched by the hook; its type
    // names it well enough.
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    PyErr_Restore(type, value, tb);
}

}  // namespace frame
