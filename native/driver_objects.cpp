/*
 * Wraps CUDA driver objects and copies, turning failed driver codes into errors through `check`
 * except in destructors. Most operations build a `ScopedCurrent` first, so the driver call runs in
 * the object's own context and the thread's earlier context comes back afterwards. Two
 * mutex-guarded maps hold shared state: one finds the live owner of a context, the other finds the
 * block around a raw device address. A copy starts from a `DeviceRange`, taken from an allocation
 * or looked up by address; its bounds are checked, a context is picked from the ranges or the
 * stream, and then the blocking or asynchronous driver call is made.
 */
#include "driver_objects.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace runara::cuda {
namespace {

// Live allocations by base address, so raw addresses handed back to the layer can be bounds-checked.
struct Registry {
    // Guards `blocks`. It is held for the map work alone, not across driver calls, so a slow
    // allocation or free does not hold up lookups.
    std::mutex mutex;
    // Maps base address to requested size and context. The map has to stay ordered, because
    // `lookup_address` finds the block around an interior address with `upper_bound`. The raw
    // context stays valid because the allocation holds a shared owner of it and removes its entry
    // before letting go.
    std::map<CUdeviceptr, std::pair<std::size_t, CUcontext>> blocks;
};

Registry& registry() {
    // Never destroyed: allocations may be released during interpreter shutdown, after static teardown.
    static Registry* instance = new Registry();
    return *instance;
}

// A failed query gives the same null as a thread without a current context, so callers cannot tell
// the two apart.
CUcontext current_context() {
    CUcontext cur = nullptr;
    if (driver().cuCtxGetCurrent(&cur) != CUDA_SUCCESS) return nullptr;
    return cur;
}

// Contexts made by this layer, so the one current on a thread can be found again with its owner.
struct ContextRegistry {
    std::mutex mutex;
    // Weak references, so that being listed here does not keep a context alive.
    std::map<CUcontext, std::weak_ptr<ContextHandle>> contexts;
};

ContextRegistry& contexts() {
    // Left undestroyed for the same reason as `registry()`: `~ContextHandle` still locks this
    // mutex if the last owner goes during shutdown.
    static ContextRegistry* instance = new ContextRegistry();
    return *instance;
}

// Gives a context this layer now owns to its first owner, and records it for `Context::current`.
Context registered(CUcontext ctx, const Device& device, bool primary) {
    auto handle = std::make_shared<ContextHandle>(ctx, device.ordinal(), primary);
    ContextRegistry& reg = contexts();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Retaining a device's primary context twice yields the same `CUcontext`, so the newer owner
    // replaces the older one under that key.
    reg.contexts[ctx] = handle;
    return Context(std::move(handle));
}

// A zero-byte request still takes one byte, so that every allocation has an address of its own.
std::size_t bytes_taken(std::size_t size) { return size == 0 ? 1 : size; }

// The driver takes a null stream as the default stream of the current context, so callers must
// have made the right context current first.
CUstream raw(const Stream* stream) { return stream ? stream->handle() : nullptr; }

// Query calls answer "not ready" as a code of its own, which is no error.
bool finished(CUresult result, const char* call) {
    if (result == CUDA_ERROR_NOT_READY) return false;
    check(result, call);
    return true;
}

// The destination's context wins over the source's, and the stream's is used only when neither
// range has one. A null result makes `ScopedCurrent` do nothing.
CUcontext pick_context(const DeviceRange& a, const DeviceRange* b, const Stream* stream) {
    if (a.ctx) return a.ctx;
    if (b && b->ctx) return b->ctx;
    if (stream) return stream->context()->get();
    return nullptr;  // foreign memory and no stream: the caller's current context applies
}

// A range with unknown bounds passes unchecked. With 192 bytes available, a copy of 192 passes and
// one of 193 throws.
void check_fits(const DeviceRange& range, std::size_t bytes, const char* side) {
    if (range.bounded && bytes > range.available) {
        throw std::invalid_argument(std::string("copy of ") + std::to_string(bytes) + " bytes does not fit the " +
                                    side + " device memory (" + std::to_string(range.available) +
                                    " bytes available at that address)");
    }
}

}  // namespace

ContextHandle::~ContextHandle() {
    if (ctx_ == nullptr) return;
    {
        ContextRegistry& reg = contexts();
        std::lock_guard<std::mutex> lock(reg.mutex);
        // By now this handle's own weak reference has expired. An entry that has not expired
        // belongs to another owner that registered the same primary context later, and must stay.
        auto it = reg.contexts.find(ctx_);
        if (it != reg.contexts.end() && it->second.expired()) reg.contexts.erase(it);
    }
    try {  // errors cannot be reported from here
        if (primary_)
            driver().cuDevicePrimaryCtxRelease_v2(device_);
        else
            driver().cuCtxDestroy_v2(ctx_);
    } catch (...) {
    }
}

// Pushes only when the context is not current already, so nested scopes on one context add nothing
// to the stack. The destructor pops only what was pushed here.
ScopedCurrent::ScopedCurrent(CUcontext ctx) {
    if (ctx == nullptr) return;
    const DriverApi& d = driver();
    CUcontext cur = nullptr;
    check(d.cuCtxGetCurrent(&cur), "cuCtxGetCurrent");
    if (cur != ctx) {
        check(d.cuCtxPushCurrent_v2(ctx), "cuCtxPushCurrent");
        pushed_ = true;
    }
}

ScopedCurrent::~ScopedCurrent() {
    if (pushed_) {
        CUcontext popped = nullptr;
        driver().cuCtxPopCurrent_v2(&popped);
    }
}

void initialise() { driver(); }  // the first use initialises the driver, once

int device_count() {
    int count = 0;
    check(driver().cuDeviceGetCount(&count), "cuDeviceGetCount");
    return count;
}

Device::Device(int ordinal) : ordinal_(ordinal), handle_(0) {
    check(driver().cuDeviceGet(&handle_, ordinal), "cuDeviceGet");
}

std::string Device::name() const {
    // The driver is told of 255 bytes, which leaves the last zero in place, so the text is
    // terminated even if the name fills the buffer.
    char buf[256] = {};
    check(driver().cuDeviceGetName(buf, sizeof(buf) - 1, handle_), "cuDeviceGetName");
    return buf;
}

std::size_t Device::total_memory() const {
    std::size_t bytes = 0;
    check(driver().cuDeviceTotalMem_v2(&bytes, handle_), "cuDeviceTotalMem");
    return bytes;
}

Context Context::create(const Device& device, unsigned int flags) {
    CUcontext ctx = nullptr;
    check(driver().cuCtxCreate_v2(&ctx, flags, device.handle()), "cuCtxCreate");
    // The new context is left on the calling thread's stack; `pop` or `detach` takes it off.
    return registered(ctx, device, false);
}

Context Context::primary(const Device& device) {
    CUcontext ctx = nullptr;
    check(driver().cuDevicePrimaryCtxRetain(&ctx, device.handle()), "cuDevicePrimaryCtxRetain");
    // Every retain is one owner of its own: a second retainer releases only its own reference.
    return registered(ctx, device, true);
}

std::optional<Context> Context::current() {
    const CUcontext cur = current_context();
    if (cur == nullptr) return std::nullopt;
    ContextRegistry& reg = contexts();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.contexts.find(cur);
    if (it == reg.contexts.end()) return std::nullopt;
    // The lock fails when the last owner has gone but its destructor has not yet erased the entry;
    // that counts as no context.
    if (auto handle = it->second.lock()) return Context(std::move(handle));
    return std::nullopt;
}

void Context::push() const { check(driver().cuCtxPushCurrent_v2(handle()), "cuCtxPushCurrent"); }

void Context::pop() const {
    // The driver pops whatever is on top of the stack, so without this test another owner's
    // context could be removed.
    if (!is_current()) throw std::runtime_error("cannot pop a context that is not current on this thread");
    CUcontext popped = nullptr;
    check(driver().cuCtxPopCurrent_v2(&popped), "cuCtxPopCurrent");
}

bool Context::detach() const noexcept {
    if (!is_current()) return false;
    try {
        CUcontext popped = nullptr;
        return driver().cuCtxPopCurrent_v2(&popped) == CUDA_SUCCESS;
    } catch (...) {
        return false;
    }
}

bool Context::is_current() const noexcept {
    try {
        return current_context() == handle();
    } catch (...) {
        return false;
    }
}

void Context::synchronize() const {
    ScopedCurrent scope(handle());
    check(driver().cuCtxSynchronize(), "cuCtxSynchronize");
}

Stream::Stream(ContextPtr ctx, unsigned int flags) : ctx_(std::move(ctx)) {
    // Uses the member, since the parameter has been moved from. If creation throws, the destructor
    // does not run, but `ctx_` still drops its reference.
    ScopedCurrent scope(ctx_->get());
    check(driver().cuStreamCreate(&stream_, flags), "cuStreamCreate");
}

std::unique_ptr<Stream> Stream::borrow(ContextPtr ctx, CUstream handle) {
    // `std::make_unique` cannot reach the private constructor, the one that clears `owned_`.
    return std::unique_ptr<Stream>(new Stream(std::move(ctx), handle));
}

Stream::~Stream() {
    if (!owned_) return;
    try {
        // `ctx_` is released only after this body ends, so the context still exists while the
        // stream is destroyed.
        ScopedCurrent scope(ctx_->get());
        driver().cuStreamDestroy_v2(stream_);
    } catch (...) {
    }
}

void Stream::synchronize() const {
    ScopedCurrent scope(ctx_->get());
    check(driver().cuStreamSynchronize(stream_), "cuStreamSynchronize");
}

bool Stream::query() const {
    ScopedCurrent scope(ctx_->get());
    // False means work is still pending; any other failure goes to `check`.
    return finished(driver().cuStreamQuery(stream_), "cuStreamQuery");
}

void Stream::wait_event(const Event& event) const {
    ScopedCurrent scope(ctx_->get());
    check(driver().cuStreamWaitEvent(stream_, event.handle(), 0), "cuStreamWaitEvent");
}

Event::Event(ContextPtr ctx, unsigned int flags) : ctx_(std::move(ctx)) {
    ScopedCurrent scope(ctx_->get());
    check(driver().cuEventCreate(&event_, flags), "cuEventCreate");
}

Event::~Event() {
    try {
        ScopedCurrent scope(ctx_->get());
        driver().cuEventDestroy_v2(event_);
    } catch (...) {
    }
}

void Event::record(const Stream* stream) const {
    ScopedCurrent scope(ctx_->get());
    check(driver().cuEventRecord(event_, raw(stream)), "cuEventRecord");
}

bool Event::query() const {
    ScopedCurrent scope(ctx_->get());
    return finished(driver().cuEventQuery(event_), "cuEventQuery");
}

void Event::synchronize() const {
    ScopedCurrent scope(ctx_->get());
    check(driver().cuEventSynchronize(event_), "cuEventSynchronize");
}

float Event::time_since(const Event& start) const {
    ScopedCurrent scope(ctx_->get());
    float ms = 0.0f;
    // Milliseconds from `start` to this event. A "not ready" code goes to `check` here rather than
    // through `finished`, so both events should have completed before the call.
    check(driver().cuEventElapsedTime(&ms, start.event_, event_), "cuEventElapsedTime");
    return ms;
}

DeviceAllocation::DeviceAllocation(ContextPtr ctx, std::size_t size) : ctx_(std::move(ctx)), size_(size) {
    ScopedCurrent scope(ctx_->get());
    CUdeviceptr ptr = 0;
    check(driver().cuMemAlloc_v2(&ptr, bytes_taken(size)), "cuMemAlloc");
    ptr_.store(ptr);
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Records the requested size, not the bytes taken: a zero-byte block is listed with size 0
    // although the driver gave it one byte.
    reg.blocks[ptr] = {size_, ctx_->get()};
}

DeviceAllocation::~DeviceAllocation() {
    try {
        free();
    } catch (...) {
    }
}

void DeviceAllocation::free() {
    // The atomic exchange hands the address to a single caller; later or concurrent callers get 0
    // and return, so the block is not freed twice.
    const CUdeviceptr ptr = ptr_.exchange(0);
    if (ptr == 0) return;
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        // The entry must go before the driver frees the memory. Afterwards another thread could be
        // given the same address, and this erase would remove its new entry.
        reg.blocks.erase(ptr);
    }
    ScopedCurrent scope(ctx_->get());
    check(driver().cuMemFree_v2(ptr), "cuMemFree");
}

CUdeviceptr DeviceAllocation::address() const {
    const CUdeviceptr ptr = ptr_.load();
    if (ptr == 0) throw std::invalid_argument("the device allocation has been released");
    return ptr;
}

HostAllocation::HostAllocation(ContextPtr ctx, std::size_t size) : ctx_(std::move(ctx)), size_(size) {
    ScopedCurrent scope(ctx_->get());
    check(driver().cuMemHostAlloc(&ptr_, bytes_taken(size), 0), "cuMemHostAlloc");
}

HostAllocation::~HostAllocation() {
    try {
        ScopedCurrent scope(ctx_->get());
        driver().cuMemFreeHost(ptr_);
    } catch (...) {
    }
}

DeviceRange range_of(const DeviceAllocation& allocation) {
    // `address()` throws for a released allocation, so no range is built from a zero address.
    return DeviceRange{allocation.address(), true, allocation.size(), allocation.context()->get()};
}

DeviceRange lookup_address(CUdeviceptr address) {
    DeviceRange range;
    range.address = address;
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Gives the first block starting above the address, so the one before it is the only block
    // that can contain it. With a 256-byte block at 0x1000, address 0x1040 steps back to 0x1000,
    // has offset 64, and leaves 192 bytes available.
    auto it = reg.blocks.upper_bound(address);
    // No block starts at or below the address; stepping back from `begin()` would be undefined.
    // The range returned is unbounded and has no context.
    if (it == reg.blocks.begin()) return range;
    --it;
    const CUdeviceptr base = it->first;
    const std::size_t size = it->second.first;
    // A zero-byte allocation still owns its address (it holds one byte that no copy may touch).
    if (address - base < bytes_taken(size)) {
        range.bounded = true;
        range.available = size - static_cast<std::size_t>(address - base);
        range.ctx = it->second.second;
    }
    return range;
}

CUcontext context_of(const DeviceRange& range) { return range.ctx ? range.ctx : current_context(); }

bool default_stream_idle(CUcontext ctx) {
    // The null stream below means the current context's default stream, so `ctx` decides which one
    // is asked. A null `ctx` leaves the thread's own context in force.
    ScopedCurrent scope(ctx);
    return finished(driver().cuStreamQuery(nullptr), "cuStreamQuery");
}

void copy_htod(const DeviceRange& dst, const void* src, std::size_t bytes, const Stream* stream, bool async) {
    check_fits(dst, bytes, "destination");
    // An empty copy ends before any context or driver work.
    if (bytes == 0) return;
    ScopedCurrent scope(pick_context(dst, nullptr, stream));
    const DriverApi& d = driver();
    // Only the asynchronous call is queued on `stream`; for a blocking copy the stream serves at
    // most to pick the context. Host memory given to an asynchronous copy must stay valid until
    // the copy has finished.
    if (async)
        check(d.cuMemcpyHtoDAsync_v2(dst.address, src, bytes, raw(stream)), "cuMemcpyHtoDAsync");
    else
        check(d.cuMemcpyHtoD_v2(dst.address, src, bytes), "cuMemcpyHtoD");
}

void copy_dtoh(void* dst, const DeviceRange& src, std::size_t bytes, const Stream* stream, bool async) {
    check_fits(src, bytes, "source");
    if (bytes == 0) return;
    ScopedCurrent scope(pick_context(src, nullptr, stream));
    const DriverApi& d = driver();
    if (async)
        check(d.cuMemcpyDtoHAsync_v2(dst, src.address, bytes, raw(stream)), "cuMemcpyDtoHAsync");
    else
        check(d.cuMemcpyDtoH_v2(dst, src.address, bytes), "cuMemcpyDtoH");
}

void copy_dtod(const DeviceRange& dst, const DeviceRange& src, std::size_t bytes, const Stream* stream,
               bool async) {
    // Both ends are checked before anything is copied, so a short source or destination leaves the
    // memory untouched.
    check_fits(dst, bytes, "destination");
    check_fits(src, bytes, "source");
    if (bytes == 0) return;
    ScopedCurrent scope(pick_context(dst, &src, stream));
    const DriverApi& d = driver();
    if (async)
        check(d.cuMemcpyDtoDAsync_v2(dst.address, src.address, bytes, raw(stream)), "cuMemcpyDtoDAsync");
    else
        check(d.cuMemcpyDtoD_v2(dst.address, src.address, bytes), "cuMemcpyDtoD");
}

}  // namespace runara::cuda
