/*
 * Opens the NVIDIA driver library once per process, fills a table of its entry points and hands
 * that table out. Loading and initialising are separate steps: loaded() caches the result of
 * load(), and only driver() goes on to initialised(), which makes the single cuInit call. Both
 * outcomes are remembered, failures included, so later calls repeat the same answer. The
 * availability and version queries stop at the first step. Error texts are built from the same
 * table and tolerate entry points that were not found.
 */
#include "driver_api.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace runara::cuda {

// Declared ahead because initialised() needs it. It takes the table as an argument and so depends
// on neither loading nor initialisation having succeeded.
std::string describe_with(const DriverApi& a, CUresult result);

namespace {

struct LoadedDriver {
    void* handle = nullptr;
    bool usable = false;  // opened, not the toolkit's stub, and every entry point found
    std::string reason;   // why it is not usable
    // Value-initialised, so each slot is null until resolved; describe_with relies on that when
    // loading stopped early.
    DriverApi api{};
};

// A missing symbol is added to `missing` instead of ending the search, so that one message can
// list them all, for example "cuInit, cuStreamQuery". load() ignores the returned flag and looks
// at that list.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn& slot, std::string& missing) {
    slot = reinterpret_cast<Fn>(dlsym(handle, name));
    if (slot == nullptr) {
        if (!missing.empty()) missing += ", ";
        missing += name;
        return false;
    }
    return true;
}

// Opens the library and resolves its entry points; never calls cuInit.
LoadedDriver load() {
    LoadedDriver d;
    // The versioned soname is what the driver package installs; the plain name covers development setups.
    for (const char* name : {"libcuda.so.1", "libcuda.so"}) {
        // RTLD_NOW makes an unresolvable library fail here and not at some later call; RTLD_LOCAL
        // keeps its symbols out of the lookup of other libraries.
        d.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (d.handle != nullptr) break;
    }
    if (d.handle == nullptr) {
        d.reason = "the NVIDIA driver library (libcuda.so.1) could not be loaded";
        return d;
    }
    // The library is never closed: driver objects may outlive any owner we could tie the handle to.
    std::string missing;
    DriverApi& a = d.api;
    // These four come first because the stub test below needs the version call and error messages
    // need the other two. Without this early check, a null pointer could be called.
    resolve(d.handle, "cuInit", a.cuInit, missing);
    resolve(d.handle, "cuDriverGetVersion", a.cuDriverGetVersion, missing);
    resolve(d.handle, "cuGetErrorName", a.cuGetErrorName, missing);
    resolve(d.handle, "cuGetErrorString", a.cuGetErrorString, missing);
    if (!missing.empty()) {
        d.reason = "the NVIDIA driver library lacks " + missing;
        return d;
    }
    // The toolkit's stub answers every call, the version query included, with its own code.
    int version = 0;
    // Only the stub's code ends loading here; any other result of the version call is ignored.
    if (a.cuDriverGetVersion(&version) == CUDA_ERROR_STUB_LIBRARY) {
        d.reason = "the CUDA driver library found is the toolkit's stub, not a driver";
        return d;
    }
    resolve(d.handle, "cuDeviceGet", a.cuDeviceGet, missing);
    resolve(d.handle, "cuDeviceGetCount", a.cuDeviceGetCount, missing);
    resolve(d.handle, "cuDeviceGetName", a.cuDeviceGetName, missing);
    resolve(d.handle, "cuDeviceTotalMem_v2", a.cuDeviceTotalMem_v2, missing);
    resolve(d.handle, "cuCtxCreate_v2", a.cuCtxCreate_v2, missing);
    resolve(d.handle, "cuCtxDestroy_v2", a.cuCtxDestroy_v2, missing);
    resolve(d.handle, "cuCtxPushCurrent_v2", a.cuCtxPushCurrent_v2, missing);
    resolve(d.handle, "cuCtxPopCurrent_v2", a.cuCtxPopCurrent_v2, missing);
    resolve(d.handle, "cuCtxGetCurrent", a.cuCtxGetCurrent, missing);
    resolve(d.handle, "cuCtxSynchronize", a.cuCtxSynchronize, missing);
    resolve(d.handle, "cuDevicePrimaryCtxRetain", a.cuDevicePrimaryCtxRetain, missing);
    resolve(d.handle, "cuDevicePrimaryCtxRelease_v2", a.cuDevicePrimaryCtxRelease_v2, missing);
    resolve(d.handle, "cuStreamCreate", a.cuStreamCreate, missing);
    resolve(d.handle, "cuStreamDestroy_v2", a.cuStreamDestroy_v2, missing);
    resolve(d.handle, "cuStreamSynchronize", a.cuStreamSynchronize, missing);
    resolve(d.handle, "cuStreamQuery", a.cuStreamQuery, missing);
    resolve(d.handle, "cuStreamWaitEvent", a.cuStreamWaitEvent, missing);
    resolve(d.handle, "cuEventCreate", a.cuEventCreate, missing);
    resolve(d.handle, "cuEventDestroy_v2", a.cuEventDestroy_v2, missing);
    resolve(d.handle, "cuEventRecord", a.cuEventRecord, missing);
    resolve(d.handle, "cuEventQuery", a.cuEventQuery, missing);
    resolve(d.handle, "cuEventSynchronize", a.cuEventSynchronize, missing);
    resolve(d.handle, "cuEventElapsedTime", a.cuEventElapsedTime, missing);
    resolve(d.handle, "cuMemAlloc_v2", a.cuMemAlloc_v2, missing);
    resolve(d.handle, "cuMemFree_v2", a.cuMemFree_v2, missing);
    resolve(d.handle, "cuMemHostAlloc", a.cuMemHostAlloc, missing);
    resolve(d.handle, "cuMemFreeHost", a.cuMemFreeHost, missing);
    resolve(d.handle, "cuMemcpyHtoD_v2", a.cuMemcpyHtoD_v2, missing);
    resolve(d.handle, "cuMemcpyDtoH_v2", a.cuMemcpyDtoH_v2, missing);
    resolve(d.handle, "cuMemcpyDtoD_v2", a.cuMemcpyDtoD_v2, missing);
    resolve(d.handle, "cuMemcpyHtoDAsync_v2", a.cuMemcpyHtoDAsync_v2, missing);
    resolve(d.handle, "cuMemcpyDtoHAsync_v2", a.cuMemcpyDtoHAsync_v2, missing);
    resolve(d.handle, "cuMemcpyDtoDAsync_v2", a.cuMemcpyDtoDAsync_v2, missing);
    // `missing` was empty after the first group, so it now names only entries of the second. One
    // absent entry makes the whole driver unusable, which lets users of the table call any slot
    // without a null test.
    if (!missing.empty()) {
        d.reason = "the NVIDIA driver library lacks " + missing;
        return d;
    }
    d.usable = true;
    return d;
}

// The outcome stays fixed for the life of the process: a driver installed after a failed load is
// not noticed until a restart.
const LoadedDriver& loaded() {
    static const LoadedDriver instance = load();  // thread-safe one-time load
    return instance;
}

// Outcome of the one cuInit of the process, made on first use of the driver.
struct InitState {
    std::once_flag once;
    std::atomic<bool> attempted{false};
    std::string failure;  // empty on success; written once, before `attempted` is set
};

InitState& init_state() {
    static InitState* state = new InitState();  // never destroyed: used during interpreter shutdown
    return *state;
}

// Returns the failure text, empty on success. Must only be called with a usable driver, as it
// calls through `cuInit` unchecked. Threads arriving during the first call wait in call_once for
// its outcome.
const std::string& initialised(const LoadedDriver& d) {
    InitState& s = init_state();
    std::call_once(s.once, [&] {
        const CUresult init = d.api.cuInit(0);
        // The failure is stored, not thrown: an exception leaving call_once would keep the flag
        // unset, and the next caller would run cuInit again.
        if (init != CUDA_SUCCESS) s.failure = "cuInit failed: " + describe_with(d.api, init);
        // Set last, so that a thread which sees true can read `failure` without taking part in
        // call_once.
        s.attempted.store(true);
    });
    return s.failure;
}

}  // namespace

// With both texts, code 600 starts with "CUDA_ERROR_NOT_READY" followed by the description in
// brackets; with neither it becomes "CUDA error 600".
std::string describe_with(const DriverApi& a, CUresult result) {
    const char* name = nullptr;
    const char* text = nullptr;
    // The name is reset when the lookup fails, so that whatever the driver may have left in it is
    // not used.
    if (a.cuGetErrorName == nullptr || a.cuGetErrorName(result, &name) != CUDA_SUCCESS) name = nullptr;
    if (a.cuGetErrorString == nullptr || a.cuGetErrorString(result, &text) != CUDA_SUCCESS) text = nullptr;
    std::string out = name ? name : "CUDA error " + std::to_string(result);
    if (text) out += std::string(" (") + text + ")";
    return out;
}

const DriverApi& driver() {
    const LoadedDriver& d = loaded();
    // Has to precede initialised(), because an unusable driver may have no cuInit to call.
    if (!d.usable) throw DriverUnavailable(d.reason);
    const std::string& failure = initialised(d);
    if (!failure.empty()) throw DriverUnavailable(failure);
    return d.api;
}

bool driver_available(std::string* reason) {
    const LoadedDriver& d = loaded();
    if (!d.usable) {
        if (reason != nullptr) *reason = d.reason;
        return false;
    }
    InitState& s = init_state();
    // `attempted` is read before `failure`, which another thread may still be writing. While
    // cuInit has not finished, the answer is true, so true does not promise that initialisation
    // will succeed.
    if (s.attempted.load() && !s.failure.empty()) {
        if (reason != nullptr) *reason = s.failure;
        return false;
    }
    return true;
}

std::optional<std::tuple<int, int, int>> driver_version() {
    const LoadedDriver& d = loaded();
    if (!d.usable) return std::nullopt;
    int version = 0;
    // For 12040 the arithmetic below gives 12040 / 1000 = 12, then 40 / 10 = 4, then 0, so (12, 4,
    // 0).
    if (d.api.cuDriverGetVersion(&version) != CUDA_SUCCESS) return std::nullopt;
    // The driver encodes 12.4 as 12040: major * 1000 + minor * 10 + patch.
    return std::make_tuple(version / 1000, (version % 1000) / 10, version % 10);
}

// Also works when the driver is not usable, since missing entry points only shorten the text.
std::string describe(CUresult result) { return describe_with(loaded().api, result); }

// Every nonzero result throws, CUDA_ERROR_NOT_READY included, so a caller that polls must handle
// that code before coming here.
void check(CUresult result, const char* call) {
    if (result != CUDA_SUCCESS) throw DriverError(std::string(call) + " failed: " + describe(result), result);
}

}  // namespace runara::cuda
