// A stand-in for the NVIDIA driver library, for tests on machines without a GPU. It is built by the
// tests into a temporary folder as libcuda.so.1 and found first on the library path of a child process.
//
// "Device" memory is host memory. Every copy is bounds-checked against the live allocations; freed device
// memory keeps its addresses (never reused) so that late access by queued work is counted, not a crash, but
// gives its pages back, so a process that loads and drops many models does not grow. Queued work that
// touches memory that is not live device memory (a copy, or a kernel through fake_cuda_check_range) leaves, as on
// a GPU, a sticky CUDA_ERROR_ILLEGAL_ADDRESS that every later synchronise and query returns. Work queued on
// a stream runs, in order, only when the stream, an event recorded on it, or the context is synchronized,
// so work that has not completed yet is observable; an event recorded behind no queued work other than event
// records still gets the time of its record, as a device that is idle reaches it at once. Host functions
// (cuLaunchHostFunc) run with the driver's lock released, as they may take locks of their own (the Python
// interpreter's, for one).
// Behaviour is steered by environment variables:
//   FAKE_CUDA_STUB=1          every call answers like the toolkit's stub library (34)
//   FAKE_CUDA_DEVICES=N       number of devices (default 2)
//   FAKE_CUDA_VERSION=V       what cuDriverGetVersion reports (default 12040)
//   FAKE_CUDA_FAIL=name[:code] the named entry point fails with code (default 999, CUDA_ERROR_UNKNOWN)
//   FAKE_CUDA_WAIT_MS=N       every wait and synchronous copy takes N ms, unless a test hook ends it sooner
//   FAKE_CUDA_ASYNC=1         queued work runs at once on one background thread per stream, as on a GPU
//   FAKE_CUDA_KERNEL_US=N     in that mode, each host function also takes N microseconds (a kernel)
//   FAKE_CUDA_COPY_US=N       in that mode, each queued copy takes N microseconds
// Test hooks (fake_cuda_*) report counters the tests assert on; fake_cuda_slow_allocations steers the fake.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using CUresult = int;
using Ptr = std::uint64_t;
using Lock = std::unique_lock<std::mutex>;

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
constexpr CUresult ILLEGAL_ADDRESS = 700;
constexpr CUresult UNKNOWN = 999;

struct Ctx {
    int device;
    bool primary = false;
};

struct Event;

// One unit of queued work. Its simulated device time passes without the lock; the work itself runs under the
// lock, so that a copy's bounds check and the copy are one step no release can split, except host functions
// (`unlocked`), which may take locks of their own.
struct Op {
    std::function<void()> run;
    bool unlocked = false;
    int delay_us = 0;
    Event* wait_for = nullptr;
    unsigned long wait_generation = 0;
    bool event_record = false;
};

struct Stream {
    Ctx* ctx;
    std::deque<Op> queue;
    bool running = false;  // an op of this stream is being executed right now
    bool has_worker = false;
    bool stop = false;
};

struct Event {
    Ctx* ctx;
    bool recorded = false;
    bool reached = false;
    // The serial number of the event's latest record, unique in the process: an event released and another
    // made at the same address are never taken for each other.
    unsigned long generation = 0;
    Stream* stream = nullptr;
    double ms = 0.0;
};

// Never destroyed: background workers may still wait on them while the process exits.
std::mutex& g_mutex = *new std::mutex;
std::condition_variable& g_changed = *new std::condition_variable;
bool g_initialised = false;
int g_init_calls = 0;
int g_contexts_created = 0;
int g_host_functions = 0;
std::set<Ctx*> g_contexts;
std::map<int, std::pair<Ctx*, int>> g_primary;  // device -> (context, retain count)
std::set<Stream*> g_streams;
// Destroyed streams whose worker is still finishing their queued work. Never freed: a waiter may still look at one.
std::set<Stream*> g_draining;
std::set<Event*> g_events;
unsigned long g_records = 0;  // event records so far, numbering each
Stream* g_null_stream = new Stream{nullptr};  // never destroyed: its worker may outlive static teardown
// Device memory is 256-byte aligned, as cuMemAlloc's always is (TensorRT relies on it).
template <class T>
struct DeviceAligned {
    using value_type = T;
    DeviceAligned() = default;
    template <class U>
    DeviceAligned(const DeviceAligned<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(256))); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(256)); }
    bool operator==(const DeviceAligned&) const { return true; }
    bool operator!=(const DeviceAligned&) const { return false; }
};
using Block = std::vector<unsigned char, DeviceAligned<unsigned char>>;

std::map<Ptr, Block*> g_allocations;
std::vector<Block*> g_freed;  // kept, so late access finds no live memory there, not another allocation

// Gives a freed block's whole pages back to the system, the block still mapped: what reads it finds zeros.
void release_pages(Block& block) {
    const Ptr page = static_cast<Ptr>(sysconf(_SC_PAGESIZE));
    const Ptr begin = reinterpret_cast<Ptr>(block.data());
    const Ptr first = (begin + page - 1) / page * page;
    const Ptr last = (begin + block.size()) / page * page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}
std::set<void*> g_host_allocations;
int g_violations = 0;
// The sticky error of the device's queued work: once set, every later synchronise and query returns it.
CUresult g_sticky = OK;
thread_local std::vector<Ctx*> t_stack;
// A signal the running host function asks to have raised once it has returned (fake_cuda_raise_after_host_function).
thread_local int t_raise_after_host_function = 0;

const auto g_epoch = std::chrono::steady_clock::now();

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_epoch).count();
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

bool background() { return env_int("FAKE_CUDA_ASYNC", 0) != 0; }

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

// Pauses begun so far; a test's other thread ends one early by its number (fake_cuda_end_pause), which it can
// learn and pass on only by running Python while the pause lasts.
int g_pauses_begun = 0;
int g_pause_to_end = 0;
int g_pauses_ended_early = 0;
std::condition_variable g_pause_end_asked;

// Takes `ms` milliseconds with the driver's lock released, or until a test hook ends it.
void pause(Lock& lock, int ms) {
    if (ms <= 0) return;
    const int pause_number = ++g_pauses_begun;
    if (g_pause_end_asked.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g_pause_to_end == pause_number; }))
        ++g_pauses_ended_early;
}

// Milliseconds every allocation and release of device or page-locked memory takes, set by a test hook.
int g_allocation_ms = 0;

// Waits and synchronous copies take a while on a real device; let tests make that visible.
void slow(Lock& lock) { pause(lock, env_int("FAKE_CUDA_WAIT_MS", 0)); }

CUresult out_of_bounds() {
    ++g_violations;
    return INVALID_VALUE;
}

// Queued work touched memory that is not live device memory: counted, and sticky, as a GPU's illegal access is.
void illegal_access() {
    ++g_violations;
    g_sticky = ILLEGAL_ADDRESS;
}

Stream* stream_of(void* s) { return s ? static_cast<Stream*>(s) : g_null_stream; }
bool valid_stream(Stream* s) { return s == g_null_stream || g_streams.count(s) != 0; }

void drive_until_reached(Event* e, Lock& lock);

// Runs the op at the head of `s` (which must not be running). Called with the lock held.
void run_next(Stream* s, Lock& lock) {
    Op op = std::move(s->queue.front());
    s->queue.pop_front();
    s->running = true;
    if (op.wait_for) {
        // cuStreamWaitEvent: the stream goes on only once the event's record has been reached.
        Event* e = op.wait_for;
        auto pending = [&] {
            return g_events.count(e) && e->generation == op.wait_generation && !e->reached;
        };
        if (background())
            g_changed.wait(lock, [&] { return !pending(); });
        else if (pending())
            drive_until_reached(e, lock);
    }
    if (op.delay_us > 0) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(op.delay_us));
        lock.lock();
    }
    if (op.unlocked) {
        lock.unlock();
        if (op.run) op.run();
        if (int signal_number = t_raise_after_host_function) {
            // A signal that arrived while the host function ran reaches the process now that it has returned.
            t_raise_after_host_function = 0;
            std::raise(signal_number);
        }
        lock.lock();
    } else if (op.run) {
        op.run();
    }
    s->running = false;
    g_changed.notify_all();
}

void wait_idle(Stream* s, Lock& lock) {
    if (background()) {
        g_changed.wait(lock, [&] { return s->queue.empty() && !s->running; });
        return;
    }
    while (true) {
        if (s->running) {
            g_changed.wait(lock);
        } else if (!s->queue.empty()) {
            run_next(s, lock);
        } else {
            return;
        }
    }
}

void drive_until_reached(Event* e, Lock& lock) {
    const unsigned long generation = e->generation;
    auto reached = [&] { return !g_events.count(e) || e->generation != generation || e->reached; };
    if (background()) {
        g_changed.wait(lock, reached);
        return;
    }
    Stream* s = e->stream;
    while (!reached()) {
        if (!valid_stream(s)) return;
        if (s->running)
            g_changed.wait(lock);
        else if (!s->queue.empty())
            run_next(s, lock);
        else
            return;
    }
}

void worker(Stream* s) {
    Lock lock(g_mutex);
    while (true) {
        g_changed.wait(lock, [&] { return s->stop || (!s->queue.empty() && !s->running); });
        if (s->queue.empty() && s->stop) break;
        if (!s->queue.empty() && !s->running) run_next(s, lock);
    }
    g_draining.erase(s);
    g_changed.notify_all();
}

void enqueue(Stream* s, Op op) {
    s->queue.push_back(std::move(op));
    if (background() && !s->has_worker) {
        s->has_worker = true;
        std::thread(worker, s).detach();
    }
    g_changed.notify_all();
}

Op copy_op(std::function<void()> run) {
    Op op;
    op.run = std::move(run);
    if (background()) op.delay_us = env_int("FAKE_CUDA_COPY_US", 0);
    return op;
}

// A synchronous copy waits for the default stream's work first, and the lock is released during that wait:
// memory another thread frees meanwhile is found by checking again, in one step with the copy.
template <class InBounds, class Copy>
CUresult copy_after_default_stream(Lock& lock, InBounds in_bounds, Copy copy) {
    if (!in_bounds()) return out_of_bounds();
    wait_idle(g_null_stream, lock);
    if (!in_bounds()) return out_of_bounds();
    copy();
    return OK;
}

void wait_all(Lock& lock) {
    wait_idle(g_null_stream, lock);
    // Streams may be created or destroyed while the lock is released inside a wait: take a snapshot.
    std::vector<Stream*> streams(g_streams.begin(), g_streams.end());
    for (Stream* s : streams)
        if (g_streams.count(s)) wait_idle(s, lock);
    g_changed.wait(lock, [] { return g_draining.empty(); });
}

#define GUARD(name)                                            \
    Lock lock(g_mutex);                                        \
    if (std::getenv("FAKE_CUDA_STUB")) return STUB_LIBRARY;    \
    if (CUresult r = injected(name)) return r;                 \
    if (!g_initialised) return NOT_INITIALIZED

#define NEED_CONTEXT()                                         \
    if (!valid_context(current())) return INVALID_CONTEXT

}  // namespace

extern "C" {

CUresult cuInit(unsigned int) {
    Lock lock(g_mutex);
    ++g_init_calls;
    if (std::getenv("FAKE_CUDA_STUB")) return STUB_LIBRARY;
    if (CUresult r = injected("cuInit")) return r;
    if (env_int("FAKE_CUDA_DEVICES", 2) <= 0) return NO_DEVICE;
    g_initialised = true;
    return OK;
}

// Answers without cuInit, as the real driver does.
CUresult cuDriverGetVersion(int* version) {
    if (std::getenv("FAKE_CUDA_STUB")) return STUB_LIBRARY;
    if (CUresult r = injected("cuDriverGetVersion")) return r;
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
        {ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS"},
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
    if (!valid_context(c) || c->primary) return INVALID_CONTEXT;
    if (current() == c) t_stack.pop_back();
    g_contexts.erase(c);
    delete c;
    return OK;
}

// The primary context: one per device, shared by every retainer, not made current by retaining it.
CUresult cuDevicePrimaryCtxRetain(void** ctx, int device) {
    GUARD("cuDevicePrimaryCtxRetain");
    if (device < 0 || device >= env_int("FAKE_CUDA_DEVICES", 2)) return INVALID_DEVICE;
    auto& entry = g_primary[device];
    if (entry.first == nullptr) {
        entry.first = new Ctx{device, true};
        g_contexts.insert(entry.first);
        ++g_contexts_created;
    }
    ++entry.second;
    *ctx = entry.first;
    return OK;
}

CUresult cuDevicePrimaryCtxRelease_v2(int device) {
    GUARD("cuDevicePrimaryCtxRelease_v2");
    auto it = g_primary.find(device);
    if (it == g_primary.end() || it->second.first == nullptr) return INVALID_CONTEXT;
    if (--it->second.second == 0) {
        g_contexts.erase(it->second.first);
        delete it->second.first;
        it->second.first = nullptr;
    }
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
    slow(lock);
    NEED_CONTEXT();
    wait_all(lock);
    return g_sticky;
}

CUresult cuStreamCreate(void** stream, unsigned int) {
    GUARD("cuStreamCreate");
    NEED_CONTEXT();
    Stream* s = new Stream{current()};
    g_streams.insert(s);
    *stream = s;
    return OK;
}

CUresult cuStreamDestroy_v2(void* stream) {
    GUARD("cuStreamDestroy_v2");
    Stream* s = static_cast<Stream*>(stream);
    if (!g_streams.count(s)) return INVALID_HANDLE;
    g_streams.erase(s);
    if (s->has_worker) {
        // As a driver's, the call returns at once and the device finishes the stream's queued work after it:
        // a host function that never returns (Python ends the thread of one that calls it at exit) holds up
        // no one but a synchronisation of the whole context.
        s->stop = true;
        g_draining.insert(s);
        g_changed.notify_all();
        return OK;
    }
    wait_idle(s, lock);  // nothing else would run the queued work
    delete s;
    return OK;
}

CUresult cuStreamSynchronize(void* stream) {
    GUARD("cuStreamSynchronize");
    slow(lock);
    Stream* s = stream_of(stream);
    if (!valid_stream(s)) return INVALID_HANDLE;
    wait_idle(s, lock);
    return g_sticky;
}

CUresult cuStreamQuery(void* stream) {
    GUARD("cuStreamQuery");
    Stream* s = stream_of(stream);
    if (!valid_stream(s)) return INVALID_HANDLE;
    if (g_sticky) return g_sticky;
    return (s->queue.empty() && !s->running) ? OK : NOT_READY;
}

CUresult cuStreamWaitEvent(void* stream, void* event, unsigned int) {
    GUARD("cuStreamWaitEvent");
    Stream* s = stream_of(stream);
    Event* e = static_cast<Event*>(event);
    if (!valid_stream(s) || !g_events.count(e)) return INVALID_HANDLE;
    if (!e->recorded) return OK;  // an event never recorded is complete
    Op op;
    op.wait_for = e;
    op.wait_generation = e->generation;
    enqueue(s, std::move(op));
    return OK;
}

CUresult cuLaunchHostFunc(void* stream, void (*fn)(void*), void* user_data) {
    GUARD("cuLaunchHostFunc");
    Stream* s = stream_of(stream);
    if (!valid_stream(s) || fn == nullptr) return INVALID_VALUE;
    Op op;
    op.run = [fn, user_data] { fn(user_data); };
    op.unlocked = true;
    if (background()) op.delay_us = env_int("FAKE_CUDA_KERNEL_US", 0);
    ++g_host_functions;
    enqueue(s, std::move(op));
    return OK;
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
    // As on a GPU, a record still pending is completed, for the streams told to wait for it, after the
    // event is destroyed: such an event is kept (never released; a test process is short).
    if (e->recorded && !e->reached) return OK;
    // Queued records of this event become no-ops.
    g_events.erase(e);
    delete e;
    g_changed.notify_all();
    return OK;
}

CUresult cuEventRecord(void* event, void* stream) {
    GUARD("cuEventRecord");
    Event* e = static_cast<Event*>(event);
    if (!g_events.count(e)) return INVALID_HANDLE;
    Stream* s = stream_of(stream);
    if (!valid_stream(s)) return INVALID_HANDLE;
    e->recorded = true;
    e->reached = false;
    e->stream = s;
    const unsigned long generation = e->generation = ++g_records;
    // Behind no work on an idle stream the record is reached now, though it runs lazily: it keeps this time.
    bool idle = !background() && !s->running;
    for (const Op& queued : s->queue) idle = idle && queued.event_record;
    const double recorded_ms = idle ? now_ms() : -1.0;
    Op op;
    op.event_record = true;
    op.run = [e, generation, recorded_ms] {
        if (!g_events.count(e) || e->generation != generation) return;
        e->reached = true;
        e->ms = recorded_ms >= 0.0 ? recorded_ms : now_ms();
    };
    enqueue(s, std::move(op));
    return OK;
}

CUresult cuEventQuery(void* event) {
    GUARD("cuEventQuery");
    Event* e = static_cast<Event*>(event);
    if (!g_events.count(e)) return INVALID_HANDLE;
    if (g_sticky) return g_sticky;
    return (!e->recorded || e->reached) ? OK : NOT_READY;
}

CUresult cuEventSynchronize(void* event) {
    GUARD("cuEventSynchronize");
    slow(lock);
    Event* e = static_cast<Event*>(event);
    if (!g_events.count(e)) return INVALID_HANDLE;
    if (!e->recorded) return g_sticky;
    drive_until_reached(e, lock);
    return g_sticky;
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
    pause(lock, g_allocation_ms);
    NEED_CONTEXT();
    if (bytes == 0) return INVALID_VALUE;
    auto* block = new Block(bytes, 0xAB);
    const Ptr p = reinterpret_cast<Ptr>(block->data());
    g_allocations[p] = block;
    *ptr = p;
    return OK;
}

CUresult cuMemFree_v2(Ptr ptr) {
    GUARD("cuMemFree_v2");
    pause(lock, g_allocation_ms);
    NEED_CONTEXT();
    auto it = g_allocations.find(ptr);
    if (it == g_allocations.end()) return INVALID_VALUE;
    g_freed.push_back(it->second);
    release_pages(*it->second);
    g_allocations.erase(it);
    return OK;
}

CUresult cuMemHostAlloc(void** ptr, std::size_t bytes, unsigned int) {
    GUARD("cuMemHostAlloc");
    pause(lock, g_allocation_ms);
    NEED_CONTEXT();
    if (bytes == 0 || ptr == nullptr) return INVALID_VALUE;
    void* p = std::calloc(bytes, 1);
    if (p == nullptr) return OUT_OF_MEMORY;
    g_host_allocations.insert(p);
    *ptr = p;
    return OK;
}

CUresult cuMemFreeHost(void* ptr) {
    GUARD("cuMemFreeHost");
    pause(lock, g_allocation_ms);
    if (!g_host_allocations.erase(ptr)) return INVALID_VALUE;
    std::free(ptr);
    return OK;
}

CUresult cuMemcpyHtoD_v2(Ptr dst, const void* src, std::size_t n) {
    GUARD("cuMemcpyHtoD_v2");
    slow(lock);
    NEED_CONTEXT();
    return copy_after_default_stream(
        lock, [=] { return inside(dst, n); }, [=] { std::memcpy(reinterpret_cast<void*>(dst), src, n); });
}

CUresult cuMemcpyDtoH_v2(void* dst, Ptr src, std::size_t n) {
    GUARD("cuMemcpyDtoH_v2");
    slow(lock);
    NEED_CONTEXT();
    return copy_after_default_stream(
        lock, [=] { return inside(src, n); }, [=] { std::memcpy(dst, reinterpret_cast<const void*>(src), n); });
}

CUresult cuMemcpyDtoD_v2(Ptr dst, Ptr src, std::size_t n) {
    GUARD("cuMemcpyDtoD_v2");
    slow(lock);
    NEED_CONTEXT();
    return copy_after_default_stream(
        lock, [=] { return inside(dst, n) && inside(src, n); },
        [=] { std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n); });
}

// Queued copies check their bounds again when they run, under the lock and in one step with the copy: the
// memory may have been freed meanwhile.
CUresult cuMemcpyHtoDAsync_v2(Ptr dst, const void* src, std::size_t n, void* stream) {
    GUARD("cuMemcpyHtoDAsync_v2");
    NEED_CONTEXT();
    if (!inside(dst, n)) return out_of_bounds();
    Stream* s = stream_of(stream);
    if (!valid_stream(s)) return INVALID_HANDLE;
    enqueue(s, copy_op([=] {
        if (!inside(dst, n)) return illegal_access();
        std::memcpy(reinterpret_cast<void*>(dst), src, n);
    }));
    return OK;
}

CUresult cuMemcpyDtoHAsync_v2(void* dst, Ptr src, std::size_t n, void* stream) {
    GUARD("cuMemcpyDtoHAsync_v2");
    NEED_CONTEXT();
    if (!inside(src, n)) return out_of_bounds();
    Stream* s = stream_of(stream);
    if (!valid_stream(s)) return INVALID_HANDLE;
    enqueue(s, copy_op([=] {
        if (!inside(src, n)) return illegal_access();
        std::memcpy(dst, reinterpret_cast<const void*>(src), n);
    }));
    return OK;
}

CUresult cuMemcpyDtoDAsync_v2(Ptr dst, Ptr src, std::size_t n, void* stream) {
    GUARD("cuMemcpyDtoDAsync_v2");
    NEED_CONTEXT();
    if (!inside(dst, n) || !inside(src, n)) return out_of_bounds();
    Stream* s = stream_of(stream);
    if (!valid_stream(s)) return INVALID_HANDLE;
    enqueue(s, copy_op([=] {
        if (!inside(dst, n) || !inside(src, n)) return illegal_access();
        std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n);
    }));
    return OK;
}

// ---- test hooks ----
int fake_cuda_init_calls() { Lock l(g_mutex); return g_init_calls; }
int fake_cuda_contexts_created() { Lock l(g_mutex); return g_contexts_created; }
int fake_cuda_live_contexts() { Lock l(g_mutex); return int(g_contexts.size()); }
int fake_cuda_live_allocations() { Lock l(g_mutex); return int(g_allocations.size()); }
int fake_cuda_live_host_allocations() { Lock l(g_mutex); return int(g_host_allocations.size()); }
int fake_cuda_live_streams() { Lock l(g_mutex); return int(g_streams.size()); }
int fake_cuda_host_functions() { Lock l(g_mutex); return g_host_functions; }
int fake_cuda_violations() { Lock l(g_mutex); return g_violations; }
int fake_cuda_stack_depth() { return int(t_stack.size()); }
// From now on every allocation and release of memory takes `ms` milliseconds (0: none).
void fake_cuda_slow_allocations(int ms) { Lock l(g_mutex); g_allocation_ms = ms; }
// The number of the latest pause begun, and the request to end that pause if it still lasts: a thread that calls
// both with Python in between shows it ran Python while the pause lasted.
int fake_cuda_latest_pause() { Lock l(g_mutex); return g_pauses_begun; }
void fake_cuda_end_pause(int pause_number) {
    Lock l(g_mutex);
    g_pause_to_end = pause_number;
    g_pause_end_asked.notify_all();
}
int fake_cuda_pauses_ended_early() { Lock l(g_mutex); return g_pauses_ended_early; }
// Retain count of the device's primary context (0 once released by every retainer).
int fake_cuda_primary_retains(int device) {
    Lock l(g_mutex);
    auto it = g_primary.find(device);
    return it == g_primary.end() || it->second.first == nullptr ? 0 : it->second.second;
}
// Whether the calling thread has a context current (what a kernel launch needs).
int fake_cuda_context_current() { Lock l(g_mutex); return valid_context(current()) ? 1 : 0; }
// For work that touches device memory itself (a host function standing in for a kernel): whether
// [ptr, ptr + n) lies in live device memory; when it does not, counts a violation and leaves the sticky error.
int fake_cuda_check_range(Ptr ptr, std::size_t n) {
    Lock l(g_mutex);
    if (inside(ptr, n)) return 1;
    illegal_access();
    return 0;
}
// The sticky error left by queued work (0: none).
int fake_cuda_sticky_error() { Lock l(g_mutex); return g_sticky; }
// Called by a host function: `signal_number` is raised in the calling thread once the host function has returned
// to the driver, as a signal that arrived during a real driver's wait is handled when the wait returns.
void fake_cuda_raise_after_host_function(int signal_number) { t_raise_after_host_function = signal_number; }

}  // extern "C"
