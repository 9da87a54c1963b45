#include <pybind11/pybind11.h>

#include <csignal>
#include <utility>
#include <vector>

#include "bindings.hpp"

namespace py = pybind11;

namespace runara {

namespace {

// `signal.getsignal` and `functools.partial`, looked up once: a release may run late in the exit, after the
// modules' names are cleared.
PyObject* getsignal = nullptr;
PyObject* partial_type = nullptr;

// Adds the code of the Python function that calling `callable` runs, following Python's own call protocol: a
// function runs its code, a bound method its function, a partial its `func`, any other object its type's
// `__call__`. C code (a builtin, a C type's `__call__`) runs no frame of its own.
void add_called_code(PyObject* callable, std::vector<py::object>& codes, int depth) {
    if (callable == nullptr || depth > 8) {
        return;
    }
    if (PyFunction_Check(callable)) {
        codes.push_back(py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(callable)));
    } else if (PyMethod_Check(callable)) {
        add_called_code(PyMethod_GET_FUNCTION(callable), codes, depth + 1);
    } else if (partial_type != nullptr && PyObject_TypeCheck(callable, reinterpret_cast<PyTypeObject*>(partial_type))) {
        const auto function = py::reinterpret_steal<py::object>(PyObject_GetAttrString(callable, "func"));
        add_called_code(function.ptr(), codes, depth + 1);
    } else if (!PyCFunction_Check(callable) && !PyType_Check(callable)) {
        const auto call = py::reinterpret_steal<py::object>(
            PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(callable)), "__call__"));
        if (call && (PyFunction_Check(call.ptr()) || PyMethod_Check(call.ptr()) ||
                     (partial_type != nullptr &&
                      PyObject_TypeCheck(call.ptr(), reinterpret_cast<PyTypeObject*>(partial_type))))) {
            add_called_code(call.ptr(), codes, depth + 1);
        }
    }
    PyErr_Clear();
}

// The code that the SIGINT handler in place runs when Python calls it, whatever kind of callable it is.
std::vector<py::object> sigint_handler_codes() {
    std::vector<py::object> codes;
    if (getsignal == nullptr) {
        return codes;
    }
    const auto handler = py::reinterpret_steal<py::object>(PyObject_CallFunction(getsignal, "i", SIGINT));
    add_called_code(handler.ptr(), codes, 0);
    PyErr_Clear();
    return codes;
}

// A KeyboardInterrupt, a SystemExit, or what the SIGINT handler in place raised (the code Python ran for it is in
// the traceback): a program's handler may exit or raise an exception of its own.
bool interrupt(PyObject* type, PyObject* traceback) {
    if (PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt) ||
        PyErr_GivenExceptionMatches(type, PyExc_SystemExit)) {
        return true;
    }
    if (traceback == nullptr || !PyTraceBack_Check(traceback)) {
        return false;
    }
    const std::vector<py::object> handler_codes = sigint_handler_codes();
    bool raised_by_handler = false;
    for (auto* entry = reinterpret_cast<PyTracebackObject*>(traceback);
         !handler_codes.empty() && entry != nullptr && !raised_by_handler; entry = entry->tb_next) {
        PyCodeObject* code = PyFrame_GetCode(entry->tb_frame);
        for (const py::object& handler_code : handler_codes) {
            raised_by_handler = raised_by_handler || reinterpret_cast<PyObject*>(code) == handler_code.ptr();
        }
        Py_DECREF(code);
    }
    return raised_by_handler;
}

// An exception taken out of the interpreter's error indicator, owned until it is put back or dropped.
class Caught {
public:
    Caught() = default;
    Caught(const Caught&) = delete;
    Caught& operator=(const Caught&) = delete;
    Caught(Caught&& other) noexcept { *this = std::move(other); }
    Caught& operator=(Caught&& other) noexcept {
        std::swap(type_, other.type_);
        std::swap(value_, other.value_);
        std::swap(traceback_, other.traceback_);
        return *this;
    }
    ~Caught() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }

    static Caught take() {
        Caught caught;
        PyErr_Fetch(&caught.type_, &caught.value_, &caught.traceback_);
        PyErr_NormalizeException(&caught.type_, &caught.value_, &caught.traceback_);
        if (caught.value_ != nullptr && caught.traceback_ != nullptr) {
            PyException_SetTraceback(caught.value_, caught.traceback_);
        }
        return caught;
    }

    explicit operator bool() const { return type_ != nullptr; }

    void put_back() {
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
    }

    bool is_interrupt() const { return interrupt(type_, traceback_); }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Calls `release(*arguments)` again until it returns, then raises the first interrupt it caught, if any. The
// loop is C++, so no instruction of its own lies between the drop and the release for a Ctrl-C to land on: a
// Python loop could be interrupted before its first `try`. An error of the release's own ends it and is raised,
// unless an interrupt came first. `release` must be safe to call again after an interruption.
void release_to_the_end(PyObject* release, PyObject* arguments) {
    Caught first;
    for (;;) {
        PyObject* result = PyObject_Call(release, arguments, nullptr);
        if (result != nullptr) {
            Py_DECREF(result);
            break;
        }
        Caught error = Caught::take();
        if (!error) {
            break;
        }
        const bool interrupt = error.is_interrupt();
        if (!first) {
            first = std::move(error);
        }
        if (!interrupt) {
            break;
        }
    }
    if (first) {
        first.put_back();
        throw py::error_already_set();
    }
}

}  // namespace

void bind_releases(py::module_& m) {
    getsignal = py::object(py::module_::import("signal").attr("getsignal")).release().ptr();
    partial_type = py::object(py::module_::import("functools").attr("partial")).release().ptr();

    m.def(
        "release_to_the_end",
        [](const py::object& release, const py::args& arguments) { release_to_the_end(release.ptr(), arguments.ptr()); },
        "Calls `release(*arguments)` again until it returns, then raises the first interrupt (a Ctrl-C, an exit, "
        "what the SIGINT handler raised) it caught, if any: a release is never left half-way. An error of the "
        "release's own ends it and is raised, unless an interrupt came first.");

    m.def(
        "is_interrupt",
        [](const py::handle& error) {
            PyObject* traceback = PyException_GetTraceback(error.ptr());
            const bool result = interrupt(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), traceback);
            Py_XDECREF(traceback);
            return result;
        },
        "Whether `error` is an interrupt: a KeyboardInterrupt, a SystemExit, or what the SIGINT handler in place "
        "raised (the code Python runs for it, whatever kind of callable it is, is in the traceback).");

    m.def(
        "releasing_method",
        [](const py::object& release) {
            py::cpp_function run_to_the_end([release](const py::args& arguments) {
                // Bound to its instance: only the instance is handed on (a weakref callback adds the reference).
                py::tuple instance = py::make_tuple(arguments[0]);
                release_to_the_end(release.ptr(), instance.ptr());
            });
            PyObject* method = PyInstanceMethod_New(run_to_the_end.ptr());
            if (method == nullptr) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(method);
        },
        "A method (`__del__`, `__call__`, a disposal) that runs `release(self)` to its end, as "
        "`release_to_the_end`; arguments after the instance are ignored. Nothing in Python runs before the release "
        "itself, so a Ctrl-C cannot land between the call and the release.");
}

}  // namespace runara
