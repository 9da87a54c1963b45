/*
 * Exposes the CUDA driver wrappers to Python as a `cuda` submodule: devices, contexts, streams,
 * events, allocations and copies. A copy turns its Python arguments into a DeviceRange, a HostView
 * and a stream, lets go of the GIL for the driver call, and takes it back before touching Python
 * objects again. An asynchronous copy involving host memory then stores a reference to the host
 * object, in its PyStream or, for the default stream, in the process-wide DefaultStreamHolds.
 * Those references are dropped once the stream or context is known to have finished. Driver
 * exceptions reach Python through a translator registered before the classes are bound.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bindings.hpp"
#include "driver_api.hpp"
#include "driver_objects.hpp"

namespace py = pybind11;

namespace runara {
namespace {

using namespace runara::cuda;

// A stream as Python sees it: also keeps the host buffers of queued asynchronous copies alive until
// the stream is known to have finished with them.
struct PyStream {
    // `stream` is bound to `*owned` because `s` is already empty by then. This relies on `owned`
    // being declared before `stream`, since members are initialised in declaration order.
    explicit PyStream(std::unique_ptr<Stream> s) : owned(std::move(s)), stream(*owned) {}
    ~PyStream() {
        // Destroying a stream finishes its queued work, which may include host functions that need the
        // GIL on another thread: never hold it here.
        try {
            // gil_scoped_release may only be used by a thread that holds the GIL of a live
            // interpreter, so both are tested first. Exceptions are swallowed below because a
            // destructor must not let them out.
            if (Py_IsInitialized() && PyGILState_Check()) {
                py::gil_scoped_release nogil;
                owned.reset();
            } else {
                owned.reset();
            }
        } catch (...) {
        }
        // This has to come after the reset: queued copies may use these buffers until the stream
        // is gone. Dropping references also needs the GIL, which the inner scope has taken back by
        // now.
        in_flight.clear();
    }

    // The copy functions call this after their copy has been queued. With 64 buffers held, the
    // next call queries the stream: if it is done, the 64 are dropped and the new one becomes the
    // only entry; if not, the list grows to 65 and every further call asks again.
    void hold(py::object host) {
        // Drop what finished work no longer needs, so a stream that is never synchronized stays bounded.
        if (in_flight.size() >= 64 && stream.query()) in_flight.clear();
        in_flight.push_back(std::move(host));
    }

    std::unique_ptr<Stream> owned;
    Stream& stream;
    // Only touched with the GIL held, as adding or dropping an entry changes Python reference
    // counts.
    std::vector<py::object> in_flight;
};

// Whether a buffer's element format (struct module syntax; none means unsigned bytes) is one plain
// number: bool, integer, floating point or complex, in any byte order.
bool holds_plain_numbers(const char* format) {
    // Worked cases: "<f" loses its byte-order mark and passes as "f"; "Zd" loses its Z and passes
    // as "d"; "O" (object pointers), "3f" and an empty format are refused.
    if (format == nullptr) return true;
    std::string_view element(format);
    if (!element.empty() && std::string_view("@=<>!").find(element.front()) != std::string_view::npos)
        element.remove_prefix(1);
    if (element.size() == 2 && element.front() == 'Z') element.remove_prefix(1);  // complex: Zf, Zd, Zg
    // The length is tested first because front() on an empty view is undefined.
    return element.size() == 1 && std::string_view("?bBhHiIlLqQnNefdg").find(element.front()) != std::string_view::npos;
}

// A contiguous view of a host buffer of plain numbers, released with the GIL held. Other elements are
// refused: copying device bytes over an array of objects would overwrite its object pointers.
class HostView {
public:
    // The request asks for format and strides and accepts read-only memory, so that check() can
    // judge each of these itself and raise its own message.
    HostView(const py::object& obj, bool writable) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
        try {
            check(writable);
        } catch (...) {
            // The destructor does not run for an object whose constructor threw, so the buffer
            // must be released here or the exporter would stay locked.
            PyBuffer_Release(&view_);
            throw;
        }
    }
    ~HostView() { PyBuffer_Release(&view_); }
    HostView(const HostView&) = delete;
    HostView& operator=(const HostView&) = delete;

    void* data() const { return view_.buf; }
    std::size_t bytes() const { return static_cast<std::size_t>(view_.len); }

private:
    // Runs once the view is filled. A null format counts as plain bytes, so `view_.format` is
    // never null where the error message uses it.
    void check(bool writable) const {
        if (!holds_plain_numbers(view_.format))
            throw py::type_error(std::string("the host buffer must hold plain numbers (bool, integer, floating point "
                                             "or complex), not elements of format '") + view_.format + "'");
        // The copies take one pointer and one byte count, so a view with gaps, such as every
        // second element of an array, cannot be expressed.
        if (!PyBuffer_IsContiguous(&view_, 'C'))
            throw py::value_error("the host array must be C-contiguous for a copy");
        // Only copies from the device pass `writable`; a read-only source such as a bytes object
        // is fine for copies to the device.
        if (writable && view_.readonly) throw py::value_error("the host array to copy into is read-only");
    }

    Py_buffer view_{};
};

// The default stream has no Python object to keep the host buffers of its queued asynchronous copies
// alive, as a Stream does for its own: they are kept here, per context, until that context's default
// stream is known to be done with them. Used with the GIL held.
class DefaultStreamHolds {
public:
    // Here the stream is asked on each call that finds buffers held, without the threshold
    // PyStream uses. The reference into the map stays valid while other contexts are added, since
    // std::map does not move its elements.
    void hold(CUcontext ctx, py::object host) {
        std::vector<py::object>& held = held_[ctx];
        std::vector<py::object> finished;
        // Swapping empties the held list in one step, so Python code run by a buffer's release
        // never meets a half-cleared vector.
        if (!held.empty() && idle(ctx)) finished.swap(held);
        held.push_back(std::move(host));
        // `finished` goes last: releasing a buffer may run Python code that queues another copy.
    }

    // After the whole context has been synchronized.
    void release(CUcontext ctx) {
        // The entry is erased before `finished` is destroyed on return, so a copy queued by a
        // buffer's release starts a fresh entry instead of using one about to vanish.
        const auto found = held_.find(ctx);
        if (found == held_.end()) return;
        std::vector<py::object> finished;
        finished.swap(found->second);
        held_.erase(found);
    }

private:
    static bool idle(CUcontext ctx) {
        try {
            return default_stream_idle(ctx);
        } catch (const std::exception&) {
            return false;  // not known to be done: keep the buffers
        }
    }

    // Keyed by the raw driver handle: the copy functions add under context_of(range), and
    // Context.synchronize releases under ctx.handle().
    std::map<CUcontext, std::vector<py::object>> held_;
};

DefaultStreamHolds& default_stream_holds() {
    // Never destroyed: no Python object may be released after the interpreter has gone.
    static auto* holds = new DefaultStreamHolds();
    return *holds;
}

// Destroys a driver object without the GIL, which releasing memory may wait for the device under.
template <typename T>
struct DeleteWithoutGil {
    void operator()(T* object) const {
        // The deleter may also run on a thread without the GIL or after the interpreter has ended,
        // and releasing a GIL that is not held is an error.
        if (Py_IsInitialized() && PyGILState_Check()) {
            py::gil_scoped_release nogil;
            delete object;
        } else {
            delete object;
        }
    }
};

template <typename T>
using WithoutGilPtr = std::unique_ptr<T, DeleteWithoutGil<T>>;

// Accepts a DeviceAllocation or anything with `__index__`. DeviceAllocation is tested first
// because it defines `__index__` too and would otherwise be looked up as a bare address.
DeviceRange device_range(const py::object& obj) {
    if (py::isinstance<DeviceAllocation>(obj)) return range_of(obj.cast<const DeviceAllocation&>());
    if (obj.is_none()) throw py::type_error("a device address or DeviceAllocation is required, not None");
    // PyNumber_Index returns a new reference, hence the steal, or null with a Python error set, as
    // for a float.
    const auto address = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!address) throw py::error_already_set();
    return lookup_address(address.cast<CUdeviceptr>());
}

// Used by the asynchronous copies, which need a PyStream to hold the host buffer. An integer
// handle is therefore not accepted here, unlike in StreamArgument; it fails in the cast.
PyStream* stream_of(const py::object& obj) {
    if (obj.is_none()) return nullptr;
    return &obj.cast<PyStream&>();
}

// The driver-level stream behind a Python one; nullptr (the default stream) for none.
const Stream* native_stream(const PyStream* s) { return s ? &s->stream : nullptr; }

// A stream argument that may also be the integer handle of a stream made elsewhere (torch's
// `cuda_stream`), borrowed in `ctx` for the call; 0 and None are the default stream.
class StreamArgument {
public:
    StreamArgument(const py::object& obj, const ContextPtr& ctx) {
        if (obj.is_none()) return;
        if (py::isinstance<PyStream>(obj)) {
            own_ = &obj.cast<PyStream&>().stream;
            return;
        }
        // bool is a subclass of int in Python, so without the first test True would be taken for
        // stream handle 1.
        if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
            throw py::type_error("a stream must be a Stream, None or an integer stream handle, not " +
                                 std::string(Py_TYPE(obj.ptr())->tp_name));
        const auto handle = obj.cast<std::uintptr_t>();
        if (handle != 0) borrowed_ = Stream::borrow(ctx, reinterpret_cast<CUstream>(handle));
    }

    // At most one of the two pointers is set. With None or 0 neither is, and the result is
    // nullptr, the default stream.
    const Stream* get() const { return own_ ? own_ : borrowed_.get(); }

private:
    const Stream* own_ = nullptr;
    std::unique_ptr<Stream> borrowed_;
};

// An explicit context wins; otherwise the one current on the calling thread is used, so the answer
// depends on which thread calls.
ContextPtr context_or_current(const std::optional<Context>& ctx) {
    if (ctx) return ctx->shared();
    if (auto cur = Context::current()) return cur->shared();
    throw std::runtime_error("no CUDA context of runara is current on this thread; initialise CUDA first");
}

void bind_objects(py::module_& c) {
    // Kept as leaked references: no Python object may be released after the interpreter has gone.
    static py::handle cuda_error = py::exception<DriverError>(c, "CudaError", PyExc_RuntimeError).release();
    static py::handle unavailable =
        py::exception<DriverUnavailable>(c, "DriverUnavailableError", PyExc_RuntimeError).release();
    // pybind11 takes a translator as a plain function pointer, so the lambda cannot capture; it
    // reaches the exception types through the static handles. Any other exception leaves the
    // lambda and goes on to the next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const DriverError& e) {
            // An instance is built by hand, rather than only setting type and message, so that the
            // driver's numeric code can be attached as `code`.
            py::object exc = cuda_error(e.what());  // NOLINT: call of the exception type
            exc.attr("code") = e.code();
            PyErr_SetObject(cuda_error.ptr(), exc.ptr());
        } catch (const DriverUnavailable& e) {
            PyErr_SetString(unavailable.ptr(), e.what());
        }
    });

    c.def("status", []() -> std::optional<std::string> {
        std::string reason;
        // This does not initialise the driver, so before the first real use None only says that
        // the library loaded with its entry points.
        if (driver_available(&reason)) return std::nullopt;
        return reason;
    }, "None when the driver is usable, else the reason it is not.");
    c.def("init", &initialise, "Initialise the driver (cuInit).");
    c.def("device_count", &device_count);

    py::class_<Device>(c, "Device")
        .def(py::init<int>(), py::arg("ordinal"))
        .def_property_readonly("ordinal", &Device::ordinal)
        .def("name", &Device::name)
        .def("total_memory", &Device::total_memory)
        .def("make_context", &Context::create, py::arg("flags") = 0,
             "Create a context on this device; it becomes current on the calling thread.")
        .def("retain_primary_context", &Context::primary,
             "Retain the device's primary context (the CUDA runtime's); released with the last reference.")
        .def("__int__", &Device::ordinal)
        .def("__repr__", [](const Device& d) { return "<Device " + std::to_string(d.ordinal()) + ">"; });

    py::class_<Context>(c, "Context")
        .def("push", &Context::push)
        .def("pop", &Context::pop)
        .def("detach", &Context::detach,
             "Pop the context when it is current on this thread; returns whether it was.")
        .def("is_current", &Context::is_current)
        .def("synchronize", [](const Context& ctx) {
            {
                // The inner scope ends before the release below, which drops Python references and
                // so needs the GIL back.
                py::gil_scoped_release nogil;
                ctx.synchronize();
            }
            default_stream_holds().release(ctx.handle());
        })
        .def_property_readonly("device_ordinal", &Context::device_ordinal)
        .def_property_readonly("is_primary", &Context::is_primary)
        .def_property_readonly("handle", [](const Context& ctx) { return reinterpret_cast<std::uintptr_t>(ctx.handle()); })
        .def("__eq__", [](const Context& a, const Context& b) { return a.handle() == b.handle(); })
        .def("__hash__", [](const Context& ctx) { return std::hash<const void*>()(ctx.handle()); })
        .def_static("current", &Context::current, "The runara context current on this thread, or None.");

    py::class_<PyStream>(c, "Stream")
        .def(py::init([](std::optional<Context> ctx, unsigned int flags) {
                 return std::make_unique<PyStream>(std::make_unique<Stream>(context_or_current(ctx), flags));
             }),
             py::arg("context") = py::none(), py::arg("flags") = 0)
        .def_static("borrow", [](std::uintptr_t handle, std::optional<Context> ctx) {
            // The same wrapper is used as for an own stream, so a borrowed one also keeps the host
            // buffers of its queued copies alive.
            return std::make_unique<PyStream>(
                Stream::borrow(context_or_current(ctx), reinterpret_cast<CUstream>(handle)));
        }, py::arg("handle"), py::arg("context") = py::none(),
           "A stream made elsewhere (torch's `cuda_stream`), by its integer handle; never destroyed here.")
        .def("synchronize", [](PyStream& s) {
            {
                py::gil_scoped_release nogil;
                s.stream.synchronize();
            }
            // Everything held belongs to work queued on this stream, which has finished once
            // synchronize returns; if it throws, the buffers stay held.
            s.in_flight.clear();
        })
        .def("is_done", [](PyStream& s) {
            // Polling also frees memory: a positive answer drops the held buffers, so a program
            // that only polls need not synchronize for that.
            const bool done = s.stream.query();
            if (done) s.in_flight.clear();
            return done;
        })
        .def("wait_event", [](PyStream& s, const Event& e) { s.stream.wait_event(e); }, py::arg("event"),
             "Work queued on this stream from now on waits for the event's last record; the host does not wait.")
        .def_property_readonly("handle", [](const PyStream& s) { return reinterpret_cast<std::uintptr_t>(s.stream.handle()); });

    py::class_<Event>(c, "Event")
        .def(py::init([](std::optional<Context> ctx, unsigned int flags) {
                 return std::make_unique<Event>(context_or_current(ctx), flags);
             }),
             py::arg("context") = py::none(), py::arg("flags") = 0)
        .def("record", [](const Event& e, const py::object& stream) {
            // The temporary StreamArgument lives until the end of this full expression, so a
            // borrowed stream stays valid for the whole record call.
            e.record(StreamArgument(stream, e.context()).get());
        }, py::arg("stream") = py::none(),
           "Record on a Stream, on the default stream (None or 0), or on a foreign stream's integer handle.")
        .def("query", &Event::query)
        .def("synchronize", &Event::synchronize, py::call_guard<py::gil_scoped_release>())
        .def("time_since", &Event::time_since, py::arg("start"),
             "Milliseconds from `start` to this event; both must have been reached.");

    py::class_<DeviceAllocation, WithoutGilPtr<DeviceAllocation>>(c, "DeviceAllocation")
        .def("free", &DeviceAllocation::free, py::call_guard<py::gil_scoped_release>(),
             "Return the memory to the device now.")
        .def_property_readonly("released", &DeviceAllocation::released)
        .def_property_readonly("size", &DeviceAllocation::size)
        .def("__int__", &DeviceAllocation::address)
        .def("__index__", &DeviceAllocation::address)
        .def("__repr__", [](const DeviceAllocation& a) {
            return a.released() ? std::string("<DeviceAllocation released>")
                                : "<DeviceAllocation " + std::to_string(a.size()) + " bytes>";
        });

    // The call guard covers only the body: pybind11 converts the arguments before it and the
    // result after it. The body must therefore not touch Python objects.
    c.def("mem_alloc", [](std::size_t size, std::optional<Context> ctx) {
        return WithoutGilPtr<DeviceAllocation>(new DeviceAllocation(context_or_current(ctx), size));
    }, py::arg("size"), py::arg("context") = py::none(), py::call_guard<py::gil_scoped_release>(),
          "Device memory of `size` bytes; a zero-byte request still gets an address of its own.");

    py::class_<HostAllocation, WithoutGilPtr<HostAllocation>>(c, "HostAllocation", py::buffer_protocol())
        .def_property_readonly("size", &HostAllocation::size)
        .def_buffer([](HostAllocation& h) {
            // Describes the memory in place, without copying, as one dimension of bytes with
            // stride 1. HostView accepts this format, so a HostAllocation can be either end of a
            // host copy.
            return py::buffer_info(h.data(), 1, py::format_descriptor<std::uint8_t>::format(), 1,
                                   {static_cast<py::ssize_t>(h.size())}, {static_cast<py::ssize_t>(1)});
        });
    c.def("host_alloc", [](std::size_t size, std::optional<Context> ctx) {
        return WithoutGilPtr<HostAllocation>(new HostAllocation(context_or_current(ctx), size));
    }, py::arg("size"), py::arg("context") = py::none(), py::call_guard<py::gil_scoped_release>(),
          "Page-locked host memory of `size` bytes, as a writable buffer.");

    // Copies mirror the driver's argument order: destination first.
    c.def("memcpy_htod", [](const py::object& dst, const py::object& src) {
        const DeviceRange range = device_range(dst);
        HostView host(src, false);
        // Declared after `host`, so it is destroyed first: the GIL is back before HostView
        // releases its buffer. Swapping the two declarations would break that.
        py::gil_scoped_release nogil;
        copy_htod(range, host.data(), host.bytes(), nullptr, false);
    }, py::arg("dest"), py::arg("src"));
    c.def("memcpy_htod_async", [](const py::object& dst, const py::object& src, const py::object& stream) {
        // Arguments are all resolved before anything is queued, so a bad address, stream or buffer
        // raises with no copy under way.
        const DeviceRange range = device_range(dst);
        PyStream* s = stream_of(stream);
        HostView host(src, false);
        {
            py::gil_scoped_release nogil;
            copy_htod(range, host.data(), host.bytes(), native_stream(s), true);
        }
        // The reference is stored only after the copy was queued, so a copy that throws leaves
        // nothing held. Until then the caller's argument keeps the object alive.
        if (s)
            s->hold(src);
        else
            default_stream_holds().hold(context_of(range), src);
    }, py::arg("dest"), py::arg("src"), py::arg("stream") = py::none());
    c.def("memcpy_dtoh", [](const py::object& dst, const py::object& src) {
        const DeviceRange range = device_range(src);
        HostView host(dst, true);
        // The byte count comes from the host buffer in this direction too: a 1024-byte destination
        // asks for 1024 bytes from the device range.
        py::gil_scoped_release nogil;
        copy_dtoh(host.data(), range, host.bytes(), nullptr, false);
    }, py::arg("dest"), py::arg("src"));
    c.def("memcpy_dtoh_async", [](const py::object& dst, const py::object& src, const py::object& stream) {
        const DeviceRange range = device_range(src);
        PyStream* s = stream_of(stream);
        HostView host(dst, true);
        {
            py::gil_scoped_release nogil;
            copy_dtoh(host.data(), range, host.bytes(), native_stream(s), true);
        }
        // The destination must outlive the queued copy, which writes into it after this function
        // has returned.
        if (s)
            s->hold(dst);
        else
            default_stream_holds().hold(context_of(range), dst);
    }, py::arg("dest"), py::arg("src"), py::arg("stream") = py::none());
    c.def("memcpy_dtod", [](const py::object& dst, const py::object& src, std::size_t size) {
        const DeviceRange d = device_range(dst);
        const DeviceRange s = device_range(src);
        // No host buffer is involved, so the size is an explicit argument and nothing has to be
        // held afterwards, in the asynchronous form as well.
        py::gil_scoped_release nogil;
        copy_dtod(d, s, size, nullptr, false);
    }, py::arg("dest"), py::arg("src"), py::arg("size"));
    c.def("memcpy_dtod_async", [](const py::object& dst, const py::object& src, std::size_t size,
                                  const py::object& stream) {
        const DeviceRange d = device_range(dst);
        const DeviceRange s = device_range(src);
        PyStream* st = stream_of(stream);
        py::gil_scoped_release nogil;
        copy_dtod(d, s, size, native_stream(st), true);
    }, py::arg("dest"), py::arg("src"), py::arg("size"), py::arg("stream") = py::none());
}

}  // namespace

void bind_driver(py::module_& m) {
    // Registered on the main module, not the submodule, and answers without initialising the
    // driver.
    m.def("cuda_driver_version", &cuda::driver_version,
          "The CUDA version of the NVIDIA driver as (major, minor, patch), or None when no usable driver "
          "(missing library, failed initialisation, or the toolkit's stub library) is present.");
    py::module_ c = m.def_submodule("cuda", "The CUDA driver, loaded at run time, as RAII objects.");
    bind_objects(c);
}

}  // namespace runara
