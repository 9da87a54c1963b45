#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "bindings.hpp"

namespace py = pybind11;

namespace runara {

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the clock behind time.perf_counter

// Owns one reference; the loop below works on the C API directly, since each pass must cost only the call.
class Reference {
public:
    explicit Reference(PyObject* object) : object_(object) {}
    ~Reference() { Py_XDECREF(object_); }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    PyObject* get() const { return object_; }

private:
    PyObject* object_;
};

// Mean and population variance of a stream of values in constant memory (Welford's update, which stays
// accurate where a sum of squares would cancel), so a run of any length holds no per-pass record.
class RunningMoments {
public:
    void add(double value) {
        ++count_;
        const double delta = value - mean_;
        mean_ += delta / static_cast<double>(count_);
        squares_ += delta * (value - mean_);
    }
    std::size_t count() const { return count_; }
    double mean() const { return mean_; }
    double variance() const { return count_ > 0 ? squares_ / static_cast<double>(count_) : 0.0; }

private:
    std::size_t count_ = 0;
    double mean_ = 0.0;
    double squares_ = 0.0;
};

// Set as the program exits (`close_passes`): a pass the loop would start then calls the hook first, which holds
// every thread but the exit's until the process ends. The operation is bound before the loop, so the gate on the
// backend's class cannot reach it.
std::atomic<bool> passes_closed{false};
PyObject* hold_at_exit = nullptr;  // owned for the rest of the process

void close_passes(const py::object& hold) {
    if (hold_at_exit == nullptr) hold_at_exit = hold.inc_ref().ptr();
    passes_closed.store(true);
}

// Calls `operation(**keywords)` once per value drawn from `passes` and returns the number of calls with the
// mean and population variance of their durations in milliseconds. The clock is read right before and right
// after the call (its result released in between, as a discarded result is in a Python loop), nothing else
// happens inside.
py::tuple time_passes(const py::object& operation, const py::object& passes, const py::dict& keywords) {
    // The keyword call is prepared once: names in one tuple, values in an argument array with a free slot
    // in front, which lets a bound method put its instance there instead of building a new array. The
    // values tuple owns them: the operation may empty the caller's dict between passes.
    const std::size_t keyword_count = keywords.size();
    py::tuple names(keyword_count);
    py::tuple values(keyword_count);
    std::vector<PyObject*> arguments(1 + keyword_count);
    std::size_t index = 0;
    for (const auto& item : keywords) {
        names[index] = item.first;
        values[index] = item.second;
        arguments[1 + index] = item.second.ptr();
        ++index;
    }
    PyObject* const keyword_names = keyword_count > 0 ? names.ptr() : nullptr;
    PyObject** const call_arguments = arguments.data() + 1;
    const std::size_t call_flags = PY_VECTORCALL_ARGUMENTS_OFFSET;

    Reference iterator(PyObject_GetIter(passes.ptr()));
    if (iterator.get() == nullptr) throw py::error_already_set();
    RunningMoments moments;

    while (true) {
        Reference pass(PyIter_Next(iterator.get()));
        if (pass.get() == nullptr) break;
        if (passes_closed.load(std::memory_order_relaxed)) {
            Reference held(PyObject_CallNoArgs(hold_at_exit));
            if (held.get() == nullptr) throw py::error_already_set();
        }
        const Clock::time_point start = Clock::now();
        PyObject* const result =
            PyObject_Vectorcall(operation.ptr(), call_arguments, call_flags, keyword_names);
        Py_XDECREF(result);
        const Clock::time_point stop = Clock::now();
        if (result == nullptr) throw py::error_already_set();
        moments.add(std::chrono::duration<double, std::milli>(stop - start).count());
        // A Python loop would notice Ctrl-C between passes even when the operation is native code.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    return py::make_tuple(moments.count(), moments.mean(), moments.variance());
}

}  // namespace

void bind_bench_loop(py::module_& m) {
    m.def("time_passes", &time_passes, py::arg("operation"), py::arg("passes"), py::arg("keywords"),
          "Call operation(**keywords) once per value drawn from `passes`, reading the monotonic clock (the one "
          "behind time.perf_counter) right before and after each call, and return (count, mean, variance): the "
          "number of calls and the mean and population variance of their durations in milliseconds, kept in "
          "constant memory. An exception of the operation or of `passes` propagates; the times measured so far "
          "are dropped. Once close_passes has been called, each pass first calls its hook.");
    m.def("close_passes", &close_passes, py::arg("hold"),
          "Close time_passes' loops as the program exits: from now on each calls hold() (the first one given) "
          "before its next pass, outside the timed span.");
}

}  // namespace runara
