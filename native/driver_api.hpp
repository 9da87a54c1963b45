#pragma once

// Run-time access to the NVIDIA driver library. The library is opened with dlopen and every entry
// point is looked up by its explicit, versioned name, so the module neither links the driver nor needs
// the CUDA toolkit to build, and a driver older or newer than any toolkit keeps working.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

namespace runara::cuda {

// The few driver types this layer touches, declared here as the driver ABI defines them.
using CUresult = int;
using CUdevice = int;
using CUdeviceptr = std::uint64_t;
struct CUctx_st;
struct CUstream_st;
struct CUevent_st;
using CUcontext = CUctx_st*;
using CUstream = CUstream_st*;
using CUevent = CUevent_st*;

constexpr CUresult CUDA_SUCCESS = 0;
constexpr CUresult CUDA_ERROR_NOT_READY = 600;
constexpr CUresult CUDA_ERROR_STUB_LIBRARY = 34;

// Table of driver entry points. Names follow the symbols the driver exports.
struct DriverApi {
    CUresult (*cuInit)(unsigned int);
    CUresult (*cuDriverGetVersion)(int*);
    CUresult (*cuGetErrorName)(CUresult, const char**);
    CUresult (*cuGetErrorString)(CUresult, const char**);

    CUresult (*cuDeviceGet)(CUdevice*, int);
    CUresult (*cuDeviceGetCount)(int*);
    CUresult (*cuDeviceGetName)(char*, int, CUdevice);
    CUresult (*cuDeviceTotalMem_v2)(std::size_t*, CUdevice);

    CUresult (*cuCtxCreate_v2)(CUcontext*, unsigned int, CUdevice);
    CUresult (*cuCtxDestroy_v2)(CUcontext);
    CUresult (*cuCtxPushCurrent_v2)(CUcontext);
    CUresult (*cuCtxPopCurrent_v2)(CUcontext*);
    CUresult (*cuCtxGetCurrent)(CUcontext*);
    CUresult (*cuCtxSynchronize)();
    CUresult (*cuDevicePrimaryCtxRetain)(CUcontext*, CUdevice);
    CUresult (*cuDevicePrimaryCtxRelease_v2)(CUdevice);

    CUresult (*cuStreamCreate)(CUstream*, unsigned int);
    CUresult (*cuStreamDestroy_v2)(CUstream);
    CUresult (*cuStreamSynchronize)(CUstream);
    CUresult (*cuStreamQuery)(CUstream);
    CUresult (*cuStreamWaitEvent)(CUstream, CUevent, unsigned int);

    CUresult (*cuEventCreate)(CUevent*, unsigned int);
    CUresult (*cuEventDestroy_v2)(CUevent);
    CUresult (*cuEventRecord)(CUevent, CUstream);
    CUresult (*cuEventQuery)(CUevent);
    CUresult (*cuEventSynchronize)(CUevent);
    CUresult (*cuEventElapsedTime)(float*, CUevent, CUevent);

    CUresult (*cuMemAlloc_v2)(CUdeviceptr*, std::size_t);
    CUresult (*cuMemFree_v2)(CUdeviceptr);
    CUresult (*cuMemHostAlloc)(void**, std::size_t, unsigned int);
    CUresult (*cuMemFreeHost)(void*);
    CUresult (*cuMemcpyHtoD_v2)(CUdeviceptr, const void*, std::size_t);
    CUresult (*cuMemcpyDtoH_v2)(void*, CUdeviceptr, std::size_t);
    CUresult (*cuMemcpyDtoD_v2)(CUdeviceptr, CUdeviceptr, std::size_t);
    CUresult (*cuMemcpyHtoDAsync_v2)(CUdeviceptr, const void*, std::size_t, CUstream);
    CUresult (*cuMemcpyDtoHAsync_v2)(void*, CUdeviceptr, std::size_t, CUstream);
    CUresult (*cuMemcpyDtoDAsync_v2)(CUdeviceptr, CUdeviceptr, std::size_t, CUstream);
};

// Raised when the driver library cannot be used at all (missing, a stub, or lacking entry points).
class DriverUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised when a driver call returns an error; carries the driver's code.
class DriverError : public std::runtime_error {
public:
    DriverError(const std::string& what, CUresult code) : std::runtime_error(what), code_(code) {}
    CUresult code() const noexcept { return code_; }

private:
    CUresult code_;
};

// The driver table, the driver initialised (cuInit) on the first call: opening the library and reading
// its version never initialise it, so importing runara leaves a forked child free to use CUDA.
// Throws DriverUnavailable when there is no usable driver or it fails to initialise (the reason is in
// the message).
const DriverApi& driver();

// Whether a usable driver is present; never throws and never initialises the driver. After a failed
// initialisation it answers false with that failure as `reason`.
bool driver_available(std::string* reason = nullptr);

// The driver's CUDA version as (major, minor, patch), read without initialising the driver, or
// nothing when there is no usable driver.
std::optional<std::tuple<int, int, int>> driver_version();

// Throws DriverError for a failed call, naming the call and the driver's error name and text.
void check(CUresult result, const char* call);

// Same message as check() would build, for code paths that must not throw (destructors).
std::string describe(CUresult result);

}  // namespace runara::cuda
