#pragma once

// RAII owners of driver objects. Every object that lives in a context keeps that context alive, so
// no stream, event or allocation is ever released after its context; and every operation makes its
// context current on the calling thread for the duration of the call, whichever thread that is.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "driver_api.hpp"

namespace runara::cuda {

// Owns one context: one made with cuCtxCreate is destroyed, a retained primary context released, when
// the last owner lets go.
class ContextHandle {
public:
    ContextHandle(CUcontext ctx, CUdevice device, bool primary = false)
        : ctx_(ctx), device_(device), primary_(primary) {}
    ~ContextHandle();
    ContextHandle(const ContextHandle&) = delete;
    ContextHandle& operator=(const ContextHandle&) = delete;

    CUcontext get() const noexcept { return ctx_; }
    CUdevice device() const noexcept { return device_; }
    bool primary() const noexcept { return primary_; }

private:
    CUcontext ctx_;
    CUdevice device_;
    bool primary_;
};

using ContextPtr = std::shared_ptr<ContextHandle>;

// Makes a context current on this thread for one scope, restoring the previous one afterwards.
class ScopedCurrent {
public:
    explicit ScopedCurrent(CUcontext ctx);  // throws DriverError
    ~ScopedCurrent();
    ScopedCurrent(const ScopedCurrent&) = delete;
    ScopedCurrent& operator=(const ScopedCurrent&) = delete;

private:
    bool pushed_ = false;
};

// Initialises the driver (cuInit) unless done already; throws DriverUnavailable when it cannot start.
void initialise();
int device_count();

class Device {
public:
    explicit Device(int ordinal);  // throws DriverError for an ordinal the driver does not know
    int ordinal() const noexcept { return ordinal_; }
    CUdevice handle() const noexcept { return handle_; }
    std::string name() const;
    std::size_t total_memory() const;

private:
    int ordinal_;
    CUdevice handle_;
};

class Context {
public:
    // Creates a context on the device; as with the driver, it becomes current on the calling thread.
    static Context create(const Device& device, unsigned int flags = 0);
    // Retains the device's primary context, the one the CUDA runtime (TensorRT, torch) uses; it is not
    // made current.
    static Context primary(const Device& device);
    // The context current on the calling thread, when this layer made it.
    static std::optional<Context> current();
    explicit Context(ContextPtr ctx) : ctx_(std::move(ctx)) {}

    const ContextPtr& shared() const noexcept { return ctx_; }
    CUcontext handle() const noexcept { return ctx_->get(); }
    int device_ordinal() const noexcept { return ctx_->device(); }
    bool is_primary() const noexcept { return ctx_->primary(); }

    void push() const;
    // Takes this context off the calling thread's stack; fails when it is not the current one there.
    void pop() const;
    // Pops the context when it is current on the calling thread; never fails.
    bool detach() const noexcept;
    bool is_current() const noexcept;
    void synchronize() const;  // waits for all work in the context (call without the GIL)

private:
    ContextPtr ctx_;
};

class Stream {
public:
    explicit Stream(ContextPtr ctx, unsigned int flags = 0);
    // A stream made elsewhere (torch's, the runtime's), known by its handle: used, never destroyed.
    static std::unique_ptr<Stream> borrow(ContextPtr ctx, CUstream handle);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    CUstream handle() const noexcept { return stream_; }
    const ContextPtr& context() const noexcept { return ctx_; }
    void synchronize() const;  // call without the GIL
    bool query() const;        // true when all queued work has finished
    // Work queued on this stream after this call waits until the event's last record is reached.
    void wait_event(const class Event& event) const;

private:
    Stream(ContextPtr ctx, CUstream handle) : ctx_(std::move(ctx)), stream_(handle), owned_(false) {}

    ContextPtr ctx_;
    CUstream stream_ = nullptr;
    bool owned_ = true;
};

class Event {
public:
    explicit Event(ContextPtr ctx, unsigned int flags = 0);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    const ContextPtr& context() const noexcept { return ctx_; }
    CUevent handle() const noexcept { return event_; }
    void record(const Stream* stream) const;  // nullptr: the context's default stream
    bool query() const;
    void synchronize() const;  // call without the GIL
    float time_since(const Event& start) const;

private:
    ContextPtr ctx_;
    CUevent event_ = nullptr;
};

class DeviceAllocation {
public:
    // A zero-byte request takes one byte, so that every tensor has an address of its own.
    DeviceAllocation(ContextPtr ctx, std::size_t size);
    ~DeviceAllocation();
    DeviceAllocation(const DeviceAllocation&) = delete;
    DeviceAllocation& operator=(const DeviceAllocation&) = delete;

    // Returns the memory to the device now; later use of the allocation fails cleanly. Safe to call from
    // several threads at once: one of them releases it.
    void free();
    bool released() const noexcept { return ptr_.load() == 0; }
    CUdeviceptr address() const;  // throws std::invalid_argument once released
    std::size_t size() const noexcept { return size_; }
    const ContextPtr& context() const noexcept { return ctx_; }

private:
    ContextPtr ctx_;
    std::atomic<CUdeviceptr> ptr_{0};
    std::size_t size_ = 0;
};

// Page-locked host memory (cuMemHostAlloc): device copies into and out of it are truly asynchronous.
class HostAllocation {
public:
    HostAllocation(ContextPtr ctx, std::size_t size);  // a zero-byte request takes one byte
    ~HostAllocation();
    HostAllocation(const HostAllocation&) = delete;
    HostAllocation& operator=(const HostAllocation&) = delete;

    void* data() const noexcept { return ptr_; }
    std::size_t size() const noexcept { return size_; }

private:
    ContextPtr ctx_;
    void* ptr_ = nullptr;
    std::size_t size_ = 0;
};

// A device range resolved for a copy: where it starts, how many bytes may be touched from there
// (unknown for memory this layer did not allocate), and the context it belongs to, if known.
struct DeviceRange {
    CUdeviceptr address = 0;
    bool bounded = false;
    std::size_t available = 0;
    CUcontext ctx = nullptr;
};

// Looks a raw device address up among the live allocations of this layer.
DeviceRange lookup_address(CUdeviceptr address);
DeviceRange range_of(const DeviceAllocation& allocation);

// The context a copy touching `range` on the default stream runs in: the range's own, else the one
// current on the calling thread (nullptr when there is none).
CUcontext context_of(const DeviceRange& range);
// Whether all work queued on the context's default stream has finished.
bool default_stream_idle(CUcontext ctx);

}  // namespace runara::cuda

namespace runara::cuda {

// Copies between host and device. Sizes are checked against every bound this layer knows before the
// driver is called, so a short buffer raises std::invalid_argument instead of being overrun.
// `stream` may be nullptr (the default stream). Call without the GIL.
void copy_htod(const DeviceRange& dst, const void* src, std::size_t bytes, const Stream* stream, bool async);
void copy_dtoh(void* dst, const DeviceRange& src, std::size_t bytes, const Stream* stream, bool async);
void copy_dtod(const DeviceRange& dst, const DeviceRange& src, std::size_t bytes, const Stream* stream,
               bool async);

}  // namespace runara::cuda
