// A stand-in for the NVIDIA driver library, for tests on machines without a GPU. It is built by the
// tests into a temporary folder as libcuda.so.1 and found first on the library path of a child process.
//
// "Device" memory is host memory. Every copy is bounds-checked against the live allocations. Work queued
// on a stream runs only when the stream, an event recorded on it, or the context is synchronized, so
// work that has not completed yet is observable. Behaviour is steered by environment variables:
//   FAKE_CUDA_STUB=1          cuInit answers like the toolkit's stub library (34)
//   FAKE_CUDA_DEVICES=N       number of devices (default 2)
//   FAKE_CUDA_VERSION=V       what cuDriverGetVersion reports (default 12040)
//   FAKE_CUDA_FAIL=name[:code] the named entry point fails with code (default 999, CUDA_ERROR_UNKNOWN)
//   FAKE_CUDA_WAIT_MS=N       every wait and synchronous copy takes at least N ms (to observe the caller)
// Test hooks (fake_cuda_*) report counters the tests assert on.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using CUresult = int;
using Ptr = std::uint64_t;

constexpr CUresult OK = 0;
constexpr CUresult INVALID_VALUE = 1;
constexpr CUresult OUT_OF_MEMORY = 2;
constexpr CUresult NOT_INITIALIZED = 3;
constexpr CUresult STUB_LIBRARY = 34;
constexpr CUresult NO_DEVICE = 100;
constexpr CUresult INVALID_DEVICE = 101;
constexpr CUresult INVALID_CONTEXT = 201;
constexpr CUresult INVALID_HANDLE = 400;
constexpr CUresult NOT_READY = 600;
constexpr CUresult UNKNOWN = 999;

struct Ctx {
    int device;
};

struct Stream {
    Ctx* ctx;
    std::deque<std::function<void()>> queue;
};

struct Event {
    Ctx* ctx;
    bool recorded = false;
    bool reached = false;
    double ms = 0.0;
};

std::recursive_mutex g_mutex;
bool g_initialised = false;
int g_init_calls = 0;
int g_contexts_created = 0;
std::set<Ctx*> g_contexts;
std::set<Stream*> g_streams;
std::set<Event*> g_events;
Stream g_null_stream{nullptr, {}};
std::map<Ptr, std::vector<unsigned char>*> g_allocations;
int g_violations = 0;
thread_local std::vector<Ctx*> t_stack;

const auto g_epoch = std::chrono::steady_clock::now();

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_epoch).count();
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Fault injection: FAKE_CUDA_FAIL=cuMemAlloc_v2 or cuMemAlloc_v2:2.
CUresult injected(const char* name) {
    const char* v = std::getenv("FAKE_CUDA_FAIL");
    if (!v) return OK;
    std::string setting(v);
    const auto colon = setting.find(':');
    const std::string target = setting.substr(0, colon);
    if (target != name) return OK;
    return colon == std::string::npos ? UNKNOWN : std::atoi(setting.c_str() + colon + 1);
}

bool valid_context(Ctx* c) { return c && g_contexts.count(c) != 0; }

Ctx* current() { return t_stack.empty() ? nullptr : t_stack.back(); }

// Whether [p, p + n) lies inside one live allocation.
bool inside(Ptr p, std::size_t n) {
    auto it = g_allocations.upper_bound(p);
    if (it == g_allocations.begin()) return false;
    --it;
    const Ptr base = it->first;
    const std::size_t size = it->second->size();
    return p >= base && p - base <= size && n <= size - (p - base);
}

// Waits and synchronous copies take a while on a real device; let tests make that visible.
void slow() {
    const int ms = env_int("FAKE_CUDA_WAIT_MS", 0);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

CUresult out_of_bounds() {
    ++g_violations;
    return INVALID_VALUE;
}

Stream* stream_of(void* s) { return s ? static_cast<Stream*>(s) : &g_null_stream; }

void flush(Stream* s) {
    while (!s->queue.empty()) {
        auto op = std::move(s->queue.front());
        s->queue.pop_front();
        op();
    }
}

void flush_all() {
    flush(&g_null_stream);
    for (Stream* s : g_streams) flush(s);
}

#define GUARD(name)                                            \
    std::lock_guard<std::recursive_mutex> lock(g_mutex);       \
    if (CUresult r = injected(name)) return r;                 \
    if (!g_initialised) return NOT_INITIALIZED

#define NEED_CONTEXT()                                         \
    if (!valid_context(current())) return INVALID_CONTEXT

}  // namespace

extern "C" {

CUresult cuInit(unsigned int) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    ++g_init_calls;
    if (std::getenv("FAKE_CUDA_STUB")) return STUB_LIBRARY;
    if (CUresult r = injected("cuInit")) return r;
    if (env_int("FAKE_CUDA_DEVICES", 2) <= 0) return NO_DEVICE;
    g_initialised = true;
    return OK;
}

CUresult cuDriverGetVersion(int* version) {
    if (!version) return INVALID_VALUE;
    *version = env_int("FAKE_CUDA_VERSION", 12040);
    return OK;
}

CUresult cuGetErrorName(CUresult error, const char** out) {
    static const std::map<CUresult, const char*> names = {
        {OK, "CUDA_SUCCESS"},
        {INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE"},
        {OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY"},
        {NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED"},
        {STUB_LIBRARY, "CUDA_ERROR_STUB_LIBRARY"},
        {NO_DEVICE, "CUDA_ERROR_NO_DEVICE"},
        {INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE"},
        {INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT"},
        {INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE"},
        {NOT_READY, "CUDA_ERROR_NOT_READY"},
        {UNKNOWN, "CUDA_ERROR_UNKNOWN"},
    };
    auto it = names.find(error);
    if (it == names.end()) return INVALID_VALUE;
    *out = it->second;
    return OK;
}

CUresult cuGetErrorString(CUresult error, const char** out) {
    const char* name = nullptr;
    if (cuGetErrorName(error, &name) != OK) return INVALID_VALUE;
    *out = "reported by the fake driver";
    return OK;
}

CUresult cuDeviceGetCount(int* count) {
    GUARD("cuDeviceGetCount");
    *count = env_int("FAKE_CUDA_DEVICES", 2);
    return OK;
}

CUresult cuDeviceGet(int* device, int ordinal) {
    GUARD("cuDeviceGet");
    if (ordinal < 0 || ordinal >= env_int("FAKE_CUDA_DEVICES", 2)) return INVALID_DEVICE;
    *device = ordinal;
    return OK;
}

CUresult cuDeviceGetName(char* name, int len, int device) {
    GUARD("cuDeviceGetName");
    std::snprintf(name, static_cast<std::size_t>(len), "Fake GPU %d", device);
    return OK;
}

CUresult cuDeviceTotalMem_v2(std::size_t* bytes, int) {
    GUARD("cuDeviceTotalMem_v2");
    *bytes = std::size_t(1) << 30;
    return OK;
}

CUresult cuCtxCreate_v2(void** ctx, unsigned int, int device) {
    GUARD("cuCtxCreate_v2");
    if (device < 0 || device >= env_int("FAKE_CUDA_DEVICES", 2)) return INVALID_DEVICE;
    Ctx* c = new Ctx{device};
    g_contexts.insert(c);
    ++g_contexts_created;
    t_stack.push_back(c);
    *ctx = c;
    return OK;
}

CUresult cuCtxDestroy_v2(void* ctx) {
    GUARD("cuCtxDestroy_v2");
    Ctx* c = static_cast<Ctx*>(ctx);
    if (!valid_context(c)) return INVALID_CONTEXT;
    if (current() == c) t_stack.pop_back();
    g_contexts.erase(c);
    delete c;
    return OK;
}

CUresult cuCtxPushCurrent_v2(void* ctx) {
    GUARD("cuCtxPushCurrent_v2");
    Ctx* c = static_cast<Ctx*>(ctx);
    if (!valid_context(c)) return INVALID_CONTEXT;
    t_stack.push_back(c);
    return OK;
}

CUresult cuCtxPopCurrent_v2(void** ctx) {
    GUARD("cuCtxPopCurrent_v2");
    if (t_stack.empty()) return INVALID_CONTEXT;
    if (ctx) *ctx = t_stack.back();
    t_stack.pop_back();
    return OK;
}

CUresult cuCtxGetCurrent(void** ctx) {
    GUARD("cuCtxGetCurrent");
    *ctx = current();
    return OK;
}

CUresult cuCtxSynchronize() {
    GUARD("cuCtxSynchronize");
    slow();
    NEED_CONTEXT();
    flush_all();
    return OK;
}

CUresult cuStreamCreate(void** stream, unsigned int) {
    GUARD("cuStreamCreate");
    NEED_CONTEXT();
    Stream* s = new Stream{current(), {}};
    g_streams.insert(s);
    *stream = s;
    return OK;
}

CUresult cuStreamDestroy_v2(void* stream) {
    GUARD("cuStreamDestroy_v2");
    Stream* s = static_cast<Stream*>(stream);
    if (!g_streams.count(s)) return INVALID_HANDLE;
    flush(s);  // the driver finishes queued work of a destroyed stream
    g_streams.erase(s);
    delete s;
    return OK;
}

CUresult cuStreamSynchronize(void* stream) {
    GUARD("cuStreamSynchronize");
    slow();
    Stream* s = stream_of(stream);
    if (s != &g_null_stream && !g_streams.count(s)) return INVALID_HANDLE;
    flush(s);
    return OK;
}

CUresult cuStreamQuery(void* stream) {
    GUARD("cuStreamQuery");
    Stream* s = stream_of(stream);
    if (s != &g_null_stream && !g_streams.count(s)) return INVALID_HANDLE;
    return s->queue.empty() ? OK : NOT_READY;
}

CUresult cuEventCreate(void** event, unsigned int) {
    GUARD("cuEventCreate");
    NEED_CONTEXT();
    Event* e = new Event{current()};
    g_events.insert(e);
    *event = e;
    return OK;
}

CUresult cuEventDestroy_v2(void* event) {
    GUARD("cuEventDestroy_v2");
    Event* e = static_cast<Event*>(event);
    if (!g_events.count(e)) return INVALID_HANDLE;
    // Queued records of this event become no-ops.
    g_events.erase(e);
    delete e;
    return OK;
}

CUresult cuEventRecord(void* event, void* stream) {
    GUARD("cuEventRecord");
    Event* e = static_cast<Event*>(event);
    if (!g_events.count(e)) return INVALID_HANDLE;
    Stream* s = stream_of(stream);
    if (s != &g_null_stream && !g_streams.count(s)) return INVALID_HANDLE;
    e->recorded = true;
    e->reached = false;
    s->queue.push_back([e] {
        if (!g_events.count(e)) return;
        e->reached = true;
        e->ms = now_ms();
    });
    return OK;
}

CUresult cuEventQuery(void* event) {
    GUARD("cuEventQuery");
    Event* e = static_cast<Event*>(event);
    if (!g_events.count(e)) return INVALID_HANDLE;
    return (!e->recorded || e->reached) ? OK : NOT_READY;
}

CUresult cuEventSynchronize(void* event) {
    GUARD("cuEventSynchronize");
    slow();
    Event* e = static_cast<Event*>(event);
    if (!g_events.count(e)) return INVALID_HANDLE;
    if (!e->recorded) return OK;
    // Run queued work, stream by stream, until the event is reached.
    for (Stream* s : g_streams) {
        while (!e->reached && !s->queue.empty()) {
            auto op = std::move(s->queue.front());
            s->queue.pop_front();
            op();
        }
    }
    while (!e->reached && !g_null_stream.queue.empty()) {
        auto op = std::move(g_null_stream.queue.front());
        g_null_stream.queue.pop_front();
        op();
    }
    return OK;
}

CUresult cuEventElapsedTime(float* ms, void* start, void* end) {
    GUARD("cuEventElapsedTime");
    Event* a = static_cast<Event*>(start);
    Event* b = static_cast<Event*>(end);
    if (!g_events.count(a) || !g_events.count(b)) return INVALID_HANDLE;
    if (!a->recorded || !b->recorded) return INVALID_HANDLE;
    if (!a->reached || !b->reached) return NOT_READY;
    *ms = static_cast<float>(b->ms - a->ms);
    return OK;
}

CUresult cuMemAlloc_v2(Ptr* ptr, std::size_t bytes) {
    GUARD("cuMemAlloc_v2");
    NEED_CONTEXT();
    if (bytes == 0) return INVALID_VALUE;
    auto* block = new std::vector<unsigned char>(bytes, 0xAB);
    const Ptr p = reinterpret_cast<Ptr>(block->data());
    g_allocations[p] = block;
    *ptr = p;
    return OK;
}

CUresult cuMemFree_v2(Ptr ptr) {
    GUARD("cuMemFree_v2");
    NEED_CONTEXT();
    auto it = g_allocations.find(ptr);
    if (it == g_allocations.end()) return INVALID_VALUE;
    delete it->second;
    g_allocations.erase(it);
    return OK;
}

CUresult cuMemcpyHtoD_v2(Ptr dst, const void* src, std::size_t n) {
    GUARD("cuMemcpyHtoD_v2");
    slow();
    NEED_CONTEXT();
    if (!inside(dst, n)) return out_of_bounds();
    flush(&g_null_stream);
    std::memcpy(reinterpret_cast<void*>(dst), src, n);
    return OK;
}

CUresult cuMemcpyDtoH_v2(void* dst, Ptr src, std::size_t n) {
    GUARD("cuMemcpyDtoH_v2");
    slow();
    NEED_CONTEXT();
    if (!inside(src, n)) return out_of_bounds();
    flush(&g_null_stream);
    std::memcpy(dst, reinterpret_cast<const void*>(src), n);
    return OK;
}

CUresult cuMemcpyDtoD_v2(Ptr dst, Ptr src, std::size_t n) {
    GUARD("cuMemcpyDtoD_v2");
    slow();
    NEED_CONTEXT();
    if (!inside(dst, n) || !inside(src, n)) return out_of_bounds();
    flush(&g_null_stream);
    std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n);
    return OK;
}

// Queued copies check their bounds again when they run: the memory may have been freed meanwhile.
CUresult cuMemcpyHtoDAsync_v2(Ptr dst, const void* src, std::size_t n, void* stream) {
    GUARD("cuMemcpyHtoDAsync_v2");
    NEED_CONTEXT();
    if (!inside(dst, n)) return out_of_bounds();
    stream_of(stream)->queue.push_back([=] {
        if (!inside(dst, n)) return void(++g_violations);
        std::memcpy(reinterpret_cast<void*>(dst), src, n);
    });
    return OK;
}

CUresult cuMemcpyDtoHAsync_v2(void* dst, Ptr src, std::size_t n, void* stream) {
    GUARD("cuMemcpyDtoHAsync_v2");
    NEED_CONTEXT();
    if (!inside(src, n)) return out_of_bounds();
    stream_of(stream)->queue.push_back([=] {
        if (!inside(src, n)) return void(++g_violations);
        std::memcpy(dst, reinterpret_cast<const void*>(src), n);
    });
    return OK;
}

CUresult cuMemcpyDtoDAsync_v2(Ptr dst, Ptr src, std::size_t n, void* stream) {
    GUARD("cuMemcpyDtoDAsync_v2");
    NEED_CONTEXT();
    if (!inside(dst, n) || !inside(src, n)) return out_of_bounds();
    stream_of(stream)->queue.push_back([=] {
        if (!inside(dst, n) || !inside(src, n)) return void(++g_violations);
        std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n);
    });
    return OK;
}

// ---- test hooks ----
int fake_cuda_init_calls() { std::lock_guard<std::recursive_mutex> l(g_mutex); return g_init_calls; }
int fake_cuda_contexts_created() { std::lock_guard<std::recursive_mutex> l(g_mutex); return g_contexts_created; }
int fake_cuda_live_contexts() { std::lock_guard<std::recursive_mutex> l(g_mutex); return int(g_contexts.size()); }
int fake_cuda_live_allocations() { std::lock_guard<std::recursive_mutex> l(g_mutex); return int(g_allocations.size()); }
int fake_cuda_live_streams() { std::lock_guard<std::recursive_mutex> l(g_mutex); return int(g_streams.size()); }
int fake_cuda_violations() { std::lock_guard<std::recursive_mutex> l(g_mutex); return g_violations; }
int fake_cuda_stack_depth() { return int(t_stack.size()); }

}  // extern "C"
