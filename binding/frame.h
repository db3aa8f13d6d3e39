// The frame every Python entry point of vantrel._engine goes through:
// argument matching and conversion, the fault guard, core failures as
// ValueError, the owner-thread binding of objects, and releasing the
// interpreter lock. Entry points hold no product logic: they convert, call the
// core and convert back.
//
// A discovery function is written as
//
//   PyObject* parse_records(PyObject*, PyObject* args, PyObject* kwargs) {
//       return frame::call("parse_records", args, kwargs, {frame::text("body")},
//           [](frame::Args& a) -> PyObject* {
//               auto records = remote::parse_records(a.text(0));
//               if (!records) return frame::value_error(records.error());
//               ...
//           });
//   }
//
// and a class with frame::BoundType<Payload> (see its comment).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/fault.h"
#include "base/interrupt.h"

namespace frame {

// ---------------------------------------------------------------------------
// Owned references.

class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}  // steals
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Signals that a Python exception is already set; unwinds to the entry point.
struct PythonError {};

// Throws PythonError when `p` is null (a Python exception is then set).
PyObject* check(PyObject* p);

// ---------------------------------------------------------------------------
// Results: fresh Python objects from core values.

PyObject* str(std::string_view s);  // invalid UTF-8 is replaced, never refused
PyObject* u64(std::uint64_t v);
PyObject* boolean(bool v);
PyObject* none();
PyObject* bytes(std::span<const std::uint8_t> b);

// A dict whose keys are inserted in the order of the set() calls.
class Dict {
public:
    Dict();
    Dict& set(const char* key, PyObject* value);  // steals value
    PyObject* release() { return d_.release(); }

private:
    Ref d_;
};

// A list built by appending.
class List {
public:
    List();
    List& append(PyObject* value);  // steals value
    PyObject* release() { return l_.release(); }

private:
    Ref l_;
};

PyObject* tuple(std::initializer_list<PyObject*> items);  // steals items

// Raises ValueError(error.message) and returns null: a core failure.
PyObject* value_error(const vantrel::Error& error);

// ---------------------------------------------------------------------------
// Parameters and their conversion.

enum class Kind { Text, Bytes, Flag, TextList, Object };

struct Param {
    const char* name;
    Kind kind;
    bool required;
    bool keyword_only = false;  // such parameters come after all the others
};

inline Param text(const char* name) { return {name, Kind::Text, true}; }
inline Param opt_text(const char* name) { return {name, Kind::Text, false}; }
inline Param raw_bytes(const char* name) { return {name, Kind::Bytes, true}; }
inline Param opt_bytes(const char* name) { return {name, Kind::Bytes, false}; }
inline Param flag(const char* name) { return {name, Kind::Flag, false}; }  // defaults to false
// A list of str; an item's conversion error carries the note "<name>[<index>]".
inline Param text_list(const char* name) { return {name, Kind::TextList, true}; }
// Any object, borrowed from the argument tuple; the body converts it.
inline Param object(const char* name) { return {name, Kind::Object, true}; }
// The same, optional: null when absent (None is passed on as None).
inline Param opt_object(const char* name) { return {name, Kind::Object, false}; }
// The same, given only by keyword.
inline Param kw_object(const char* name) { return {name, Kind::Object, false, true}; }

// Converted arguments of one call, by declaration index. Texts are owned
// UTF-8 copies; byte parameters are read in place from the caller's bytes
// objects, which the argument tuple keeps alive for the whole call.
class Args {
public:
    const std::string& text(std::size_t i) const { return *std::get<std::optional<std::string>>(v_[i]); }
    const std::optional<std::string>& opt_text(std::size_t i) const {
        return std::get<std::optional<std::string>>(v_[i]);
    }
    std::span<const std::uint8_t> bytes(std::size_t i) const {
        return *std::get<std::optional<std::span<const std::uint8_t>>>(v_[i]);
    }
    const std::optional<std::span<const std::uint8_t>>& opt_bytes(std::size_t i) const {
        return std::get<std::optional<std::span<const std::uint8_t>>>(v_[i]);
    }
    bool flag(std::size_t i) const { return std::get<bool>(v_[i]); }
    const std::vector<std::string>& texts(std::size_t i) const { return std::get<std::vector<std::string>>(v_[i]); }
    PyObject* object(std::size_t i) const { return std::get<PyObject*>(v_[i]); }

private:
    friend Args parse(const char*, PyObject*, PyObject*, std::initializer_list<Param>);
    using Value = std::variant<std::optional<std::string>, std::optional<std::span<const std::uint8_t>>, bool,
                               std::vector<std::string>, PyObject*>;
    std::vector<Value> v_;
};

// Matches positional and keyword arguments to `params` and converts them in
// declaration order. Throws PythonError with TypeError (or UnicodeEncodeError)
// set on the first problem.
Args parse(const char* fname, PyObject* args, PyObject* kwargs, std::initializer_list<Param> params);

// ---------------------------------------------------------------------------
// The fault guard.

// The fault exception type: derived directly from BaseException, so that
// `except Exception` does not swallow a violated invariant.
PyObject* fault_type();

// Converts whatever a native body threw into a Python exception; returns null.
PyObject* raise_current_exception();

// The interrupt check every entry point installs: Ctrl-C (or any signal
// whose Python handler raises) stops the core's long loops; the exception the
// handler raised is then the call's result.
bool python_signal_pending();
// A payload dropped on a foreign thread is kept until its owner thread next
// enters the module, and freed there: the drop still breaks the binding
// rule, but no longer leaks for the life of the process.
void defer_drop(std::thread::id owner, void* payload, void (*free)(void*));
// Frees the deferred payloads of the current thread; cheap when there are none.
void free_deferred_drops();

template <class F>
PyObject* guarded(F&& body) {
    try {
        free_deferred_drops();
        vantrel::InterruptScope interruptible(&python_signal_pending);
        return body();
    } catch (...) {
        return raise_current_exception();
    }
}

// A module-level entry point: guard, argument matching and conversion, body.
template <class F>
PyObject* call(const char* fname, PyObject* args, PyObject* kwargs, std::initializer_list<Param> params,
               F&& body) {
    return guarded([&]() -> PyObject* {
        Args a = parse(fname, args, kwargs, params);
        return body(a);
    });
}

// Runs `work` with the interpreter lock released; takes it back before
// returning or unwinding, so the caller may build Python objects afterwards.
// `work` must not touch any Python object.
// Whether the current thread has released the interpreter lock through
// without_gil (the limited API cannot ask the interpreter).
bool& gil_released();

template <class F>
auto without_gil(F&& work) {
    struct Restore {
        PyThreadState* s;
        bool was;
        ~Restore() {
            gil_released() = was;
            PyEval_RestoreThread(s);
        }
    } restore{PyEval_SaveThread(), gil_released()};
    gil_released() = true;
    return work();
}

// ---------------------------------------------------------------------------
// Classes bound to their creating thread.
//
// A BoundType<Payload> is a heap type built once per process from a
// PyType_Spec: no subclassing, no __dict__, no weak references, no GC (the
// payload holds no Python objects). Each instance owns one Payload, built
// completely before the object is allocated. Methods run through
// BoundType::method, which checks the owner thread before any other work and
// counts the call as a shared use. A payload dropped on another thread is
// freed when its owner next enters the module (defer_drop).

struct Instance {
    PyObject_HEAD;
    void* payload;                        // owned; type-erased Payload*
    std::atomic<std::size_t> shared_uses;  // method calls in progress
    std::thread::id owner;
};

// Text of the fault raised when an object is used from another thread.
std::string unsendable_message(const char* binding_name, std::thread::id owner);
// Reports the drop of an object on a foreign thread to the unraisable hook.
void report_foreign_drop(PyObject* self, const char* binding_name);

template <class Payload>
class BoundType {
public:
    // `binding_name` names the type in thread-binding messages.
    BoundType(const char* binding_name, PyType_Spec spec) : binding_name_(binding_name), spec_(spec) {}

    // The type object, built on first use and kept for the life of the process.
    PyTypeObject* type() {
        if (!type_) {
            PyObject* t = PyType_FromSpec(&spec_);
            if (!t) return nullptr;
            type_ = reinterpret_cast<PyTypeObject*>(t);
        }
        return type_;
    }

    // Allocates an instance of `type` holding `payload`. Null (with the
    // allocation error set) when allocation fails; the payload is then dropped.
    PyObject* create(PyTypeObject* type, Payload&& payload) {
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (!self) return nullptr;
        auto* inst = reinterpret_cast<Instance*>(self);
        inst->payload = new Payload(std::move(payload));
        new (&inst->shared_uses) std::atomic<std::size_t>(0);
        new (&inst->owner) std::thread::id(std::this_thread::get_id());
        return self;
    }

    // A method body: `body(payload, args)` after the owner check and with a
    // shared use held. No-argument methods (METH_NOARGS, and the getters)
    // pass null args and no params; the interpreter checks their arity.
    template <class F>
    PyObject* method(PyObject* self, const char* fname, PyObject* args, PyObject* kwargs,
                     std::initializer_list<Param> params, F&& body) {
        return guarded([&]() -> PyObject* {
            auto* inst = reinterpret_cast<Instance*>(self);
            if (inst->owner != std::this_thread::get_id()) {
                throw vantrel::Fault(unsendable_message(binding_name_, inst->owner));
            }
            struct Use {
                std::atomic<std::size_t>& n;
                explicit Use(std::atomic<std::size_t>& c) : n(c) { ++n; }
                ~Use() { --n; }
            } use(inst->shared_uses);
            Args a = parse(fname, args, kwargs, params);
            return body(static_cast<const Payload&>(*static_cast<Payload*>(inst->payload)), a);
        });
    }

    // The tp_dealloc slot: drops the payload on the owner thread, leaks it
    // (and tells the unraisable hook) on any other.
    void dealloc(PyObject* self) {
        auto* inst = reinterpret_cast<Instance*>(self);
        PyTypeObject* tp = Py_TYPE(self);
        if (inst->payload) {
            if (inst->owner == std::this_thread::get_id()) {
                delete static_cast<Payload*>(inst->payload);
            } else {
                report_foreign_drop(self, binding_name_);
                defer_drop(inst->owner, inst->payload,
                           [](void* p) { delete static_cast<Payload*>(p); });
            }
            inst->payload = nullptr;
        }
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
        free_fn(self);
        Py_DECREF(tp);
    }

private:
    const char* binding_name_;
    PyType_Spec spec_;
    PyTypeObject* type_ = nullptr;
};

}  // namespace frame
