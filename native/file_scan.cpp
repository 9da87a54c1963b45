#include "file_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define RUNARA_SCAN_HAS_VECTOR_KERNELS 1
#endif

namespace runara::scan {

bool is_string_byte(unsigned char byte) { return byte == '\t' || (byte >= 0x20 && byte <= 0x7e); }

namespace {

// The filter compares this many consecutive bytes of each marker (fewer for shorter markers).
constexpr std::size_t kFingerprintBytes = 3;
// Markers are spread over this many buckets, one bit each in the filter's tables.
constexpr std::size_t kBuckets = 8;

// How often a byte shows up in checkpoints, roughly: lower case and blanks fill names and code, and
// '<'..'@' are the top bytes of most float32 weights. A marker is looked for by its rarest bytes.
int commonness(unsigned char byte) {
    if ((byte >= 'a' && byte <= 'z') || byte == ' ' || (byte >= '<' && byte <= '@')) return 4;
    if (byte >= '0' && byte <= '9') return 2;
    return 1;
}

struct Marker {
    std::string text;
    std::size_t id;          // position in the caller's list
    std::size_t fingerprint; // offset of the bytes the filter compares
    bool shorter_than_run;   // must be checked against the run around it
};

// A byte position where some marker's fingerprint may start, with the buckets that may match there.
struct Candidate {
    std::size_t position;
    std::uint8_t buckets;
};

// Teddy-style filter. A position is a candidate when, for every fingerprint byte j, the byte there belongs
// to a bucket holding a marker whose fingerprint byte j it is; the AND over the bytes leaves the buckets
// worth comparing in full. Its cost does not grow with the number of markers. The tables come in two
// shapes: one entry per byte value, and (for 16-entry shuffles) one per low and one per high nibble.
struct FilterTables {
    alignas(64) std::uint8_t byte[kFingerprintBytes][256] = {};
    alignas(16) std::uint8_t low[kFingerprintBytes][16] = {};
    alignas(16) std::uint8_t high[kFingerprintBytes][16] = {};
    // Buckets holding a marker whose fingerprint is shorter than j + 1 bytes: byte j does not matter to them.
    std::uint8_t wildcard[kFingerprintBytes] = {};

    void add(const unsigned char* fingerprint, std::size_t width, std::size_t bucket) {
        const auto bit = static_cast<std::uint8_t>(1u << bucket);
        for (std::size_t j = 0; j < kFingerprintBytes; ++j) {
            if (j < width) {
                byte[j][fingerprint[j]] |= bit;
                low[j][fingerprint[j] & 0x0f] |= bit;
                high[j][fingerprint[j] >> 4] |= bit;
                continue;
            }
            wildcard[j] |= bit;
            for (auto& entry : byte[j]) entry |= bit;
            for (std::size_t nibble = 0; nibble < 16; ++nibble) {
                low[j][nibble] |= bit;
                high[j][nibble] |= bit;
            }
        }
    }

    std::uint8_t buckets_at(const unsigned char* data, std::size_t size, std::size_t position) const {
        std::uint8_t buckets = 0xff;
        for (std::size_t j = 0; j < kFingerprintBytes && buckets != 0; ++j) {
            buckets &= position + j < size ? byte[j][data[position + j]] : wildcard[j];
        }
        return buckets;
    }
};

// A kernel collects the candidates among positions [from, ...), a vector (or one position) at a time, as
// long as the fingerprint bytes of every position lie inside `size` and `out` has room for a whole step.
// It returns the position where it stopped; the last positions are left to `FilterTables::buckets_at`.
using CandidateKernel = std::size_t (*)(const FilterTables& tables, const unsigned char* data, std::size_t size,
                                        std::size_t from, Candidate* out, std::size_t capacity, std::size_t& count);

#ifdef RUNARA_SCAN_HAS_VECTOR_KERNELS
#define RUNARA_AVX2 __attribute__((target("avx2")))
#define RUNARA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

static_assert(kFingerprintBytes == 3, "the kernels load three shifted vectors");

struct NibbleVectors {
    __m256i low[kFingerprintBytes];
    __m256i high[kFingerprintBytes];
    __m256i wildcard[kFingerprintBytes];
};

// Bucket bits that fingerprint byte j leaves at each of the 32 positions starting at `at`, by the byte's low and by
// its high nibble: a position is a candidate for the buckets all six lookups (two per byte) leave. vpshufb reads
// the low four bits of an index and yields 0 when its top bit is set, so the raw byte indexes the low-nibble table
// without a mask: a byte from 0x80 up is never text and belongs to no marker, only to the wildcard buckets, which
// kWildcards adds back (the high-nibble tables hold them in every entry).
template <bool kWildcards>
RUNARA_AVX2 inline __m256i low_nibble_lookup(const unsigned char* at, const NibbleVectors& filter, std::size_t j) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i buckets = _mm256_shuffle_epi8(filter.low[j], bytes);
    if constexpr (kWildcards) return _mm256_or_si256(buckets, filter.wildcard[j]);
    return buckets;
}

RUNARA_AVX2 inline __m256i high_nibble_lookup(const unsigned char* at, const NibbleVectors& filter, std::size_t j) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0f));
    return _mm256_shuffle_epi8(filter.high[j], high_nibbles);
}

// The buckets the low nibbles of the three fingerprint bytes leave: three of the six lookups, and the ones that
// tell most, as a text byte's high nibble is one of six values.
template <bool kWildcards>
RUNARA_AVX2 inline __m256i low_nibble_buckets(const unsigned char* at, const NibbleVectors& filter) {
    return _mm256_and_si256(_mm256_and_si256(low_nibble_lookup<kWildcards>(at, filter, 0),
                                             low_nibble_lookup<kWildcards>(at + 1, filter, 1)),
                            low_nibble_lookup<kWildcards>(at + 2, filter, 2));
}

RUNARA_AVX2 inline __m256i candidate_buckets(const unsigned char* at, __m256i low_nibbles,
                                             const NibbleVectors& filter) {
    const __m256i first = _mm256_and_si256(low_nibbles, high_nibble_lookup(at, filter, 0));
    return _mm256_and_si256(first, _mm256_and_si256(high_nibble_lookup(at + 1, filter, 1),
                                                    high_nibble_lookup(at + 2, filter, 2)));
}

RUNARA_AVX2 inline void collect_avx2(std::size_t position, __m256i buckets, Candidate* out, std::size_t& count) {
    alignas(32) std::uint8_t lanes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), buckets);
    auto hits = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(buckets, _mm256_setzero_si256())));
    while (hits != 0) {
        const int lane = __builtin_ctz(hits);
        out[count++] = Candidate{position + static_cast<std::size_t>(lane), lanes[lane]};
        hits &= hits - 1;
    }
}

// Vector arithmetic is what bounds this loop, so it spends as few operations per byte as it can: the low nibbles
// rule out almost every 64-byte step, of weights or of text (2 to 7 in 100 in checkpoints and source code), and the
// high nibbles are looked up only in a step where buckets are left. The candidates are those of all six lookups.
template <bool kWildcards>
RUNARA_AVX2 std::size_t find_candidates_avx2_with(const FilterTables& tables, const unsigned char* data,
                                                  std::size_t size, std::size_t from, Candidate* out,
                                                  std::size_t capacity, std::size_t& count) {
    NibbleVectors filter;
    for (std::size_t j = 0; j < kFingerprintBytes; ++j) {
        filter.low[j] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tables.low[j])));
        filter.high[j] =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tables.high[j])));
        filter.wildcard[j] = _mm256_set1_epi8(static_cast<char>(tables.wildcard[j]));
    }
    std::size_t position = from;
    // Counted in a local: through the reference, the compiler reloads the count after every step.
    std::size_t found = count;
    while (position + 64 + kFingerprintBytes - 1 <= size && found + 64 <= capacity) {
        const unsigned char* const at = data + position;
        const __m256i first = low_nibble_buckets<kWildcards>(at, filter);
        const __m256i second = low_nibble_buckets<kWildcards>(at + 32, filter);
        const __m256i either = _mm256_or_si256(first, second);
        if (!_mm256_testz_si256(either, either)) {
            collect_avx2(position, candidate_buckets(at, first, filter), out, found);
            collect_avx2(position + 32, candidate_buckets(at + 32, second, filter), out, found);
        }
        position += 64;
    }
    count = found;
    return position;
}

RUNARA_AVX2 std::size_t find_candidates_avx2(const FilterTables& tables, const unsigned char* data, std::size_t size,
                                             std::size_t from, Candidate* out, std::size_t capacity,
                                             std::size_t& count) {
    const bool wildcards = (tables.wildcard[0] | tables.wildcard[1] | tables.wildcard[2]) != 0;
    return (wildcards ? &find_candidates_avx2_with<true> : &find_candidates_avx2_with<false>)(
        tables, data, size, from, out, capacity, count);
}

struct ByteVectors {
    // Entries 0..63 and 64..127 of each byte table. A byte from 0x80 up is looked up by its low seven bits:
    // it is never text, so the buckets it picks up are only compared in vain, and a wildcard bucket,
    // set in every entry, still matches it.
    __m512i lower[kFingerprintBytes];
    __m512i upper[kFingerprintBytes];
};

RUNARA_AVX512 inline __m512i byte_lookup(const unsigned char* at, const ByteVectors& filter, std::size_t j) {
    return _mm512_permutex2var_epi8(filter.lower[j], _mm512_loadu_si512(at), filter.upper[j]);
}

RUNARA_AVX512 inline __m512i candidate_buckets_avx512(const unsigned char* at, const ByteVectors& filter) {
    return _mm512_and_si512(_mm512_and_si512(byte_lookup(at, filter, 0), byte_lookup(at + 1, filter, 1)),
                            byte_lookup(at + 2, filter, 2));
}

RUNARA_AVX512 inline void collect_avx512(std::size_t position, __m512i buckets, Candidate* out, std::size_t& count) {
    alignas(64) std::uint8_t lanes[64];
    _mm512_store_si512(lanes, buckets);
    auto hits = static_cast<std::uint64_t>(_mm512_test_epi8_mask(buckets, buckets));
    while (hits != 0) {
        const int lane = __builtin_ctzll(hits);
        out[count++] = Candidate{position + static_cast<std::size_t>(lane), lanes[lane]};
        hits &= hits - 1;
    }
}

RUNARA_AVX512 std::size_t find_candidates_avx512(const FilterTables& tables, const unsigned char* data,
                                                 std::size_t size, std::size_t from, Candidate* out,
                                                 std::size_t capacity, std::size_t& count) {
    ByteVectors filter;
    for (std::size_t j = 0; j < kFingerprintBytes; ++j) {
        filter.lower[j] = _mm512_load_si512(tables.byte[j]);
        filter.upper[j] = _mm512_load_si512(tables.byte[j] + 64);
    }
    std::size_t position = from;
    while (position + 128 + kFingerprintBytes - 1 <= size && count + 128 <= capacity) {
        const __m512i first = candidate_buckets_avx512(data + position, filter);
        const __m512i second = candidate_buckets_avx512(data + position + 64, filter);
        if (_mm512_test_epi8_mask(_mm512_or_si512(first, second), _mm512_or_si512(first, second)) != 0) {
            collect_avx512(position, first, out, count);
            collect_avx512(position + 64, second, out, count);
        }
        position += 128;
    }
    return position;
}
#endif

// Without vector instructions: the same filter, one position at a time, without a branch per table.
std::size_t find_candidates_portable(const FilterTables& tables, const unsigned char* data, std::size_t size,
                                     std::size_t from, Candidate* out, std::size_t capacity, std::size_t& count) {
    std::size_t position = from;
    for (; position + kFingerprintBytes <= size && count < capacity; ++position) {
        std::uint8_t buckets = tables.byte[0][data[position]];
        for (std::size_t j = 1; j < kFingerprintBytes; ++j) buckets &= tables.byte[j][data[position + j]];
        if (buckets != 0) out[count++] = Candidate{position, buckets};
    }
    return position;
}

struct KernelChoice {
    const char* name;
    CandidateKernel kernel;
};

// The widest kernel this CPU runs. RUNARA_SCAN_KERNEL may ask for a narrower one by name (tests compare
// them); a name the CPU cannot run, or an unknown one, leaves the widest.
KernelChoice choose_kernel() {
    std::vector<KernelChoice> usable{{"portable", &find_candidates_portable}};
#ifdef RUNARA_SCAN_HAS_VECTOR_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) usable.push_back({"avx2", &find_candidates_avx2});
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
        usable.push_back({"avx512", &find_candidates_avx512});
#endif
    if (const char* wanted = std::getenv("RUNARA_SCAN_KERNEL")) {
        for (const KernelChoice& choice : usable) {
            if (std::strcmp(choice.name, wanted) == 0) return choice;
        }
    }
    return usable.back();
}

const KernelChoice& chosen_kernel() {
    static const KernelChoice choice = choose_kernel();
    return choice;
}

// Finds the markers in a stream of buffers. Each buffer starts with the last `carry_length()` bytes of
// the previous one, so a marker straddling two reads is whole in the later buffer.
class MarkerScanner {
public:
    MarkerScanner(const std::vector<std::string>& markers, std::size_t min_run)
        : min_run_(min_run), found_(markers.size(), false), pending_need_(markers.size(), 0) {
        for (std::size_t id = 0; id < markers.size(); ++id) {
            const std::string& text = markers[id];
            // A non-text byte always ends a run, so such a marker can never lie inside one.
            const auto is_text = [](char c) { return is_string_byte(static_cast<unsigned char>(c)); };
            if (!std::all_of(text.begin(), text.end(), is_text)) continue;
            const std::size_t bucket = markers_.size() % kBuckets;
            Marker marker{text, id, rarest_window(text), text.size() < min_run};
            tables_.add(reinterpret_cast<const unsigned char*>(text.data()) + marker.fingerprint,
                        std::min(text.size(), kFingerprintBytes), bucket);
            buckets_[bucket].push_back(markers_.size());
            markers_.push_back(marker);
            carry_ = std::max(carry_, text.size() - 1);
            track_runs_ = track_runs_ || marker.shorter_than_run;
        }
    }

    bool done() const { return found_count_ == markers_.size(); }
    const std::vector<bool>& found() const { return found_; }
    std::size_t carry_length() const { return carry_; }

    // Scans `size` bytes of which those from `fresh` on are new (the ones before were carried over).
    void scan(const unsigned char* data, std::size_t size, std::size_t fresh) {
        if (track_runs_) settle_pending(data, size, fresh);
        std::size_t position = 0;
        const CandidateKernel kernel = chosen_kernel().kernel;
        std::array<Candidate, 256> candidates;
        while (!done()) {
            std::size_t count = 0;
            const std::size_t stopped =
                kernel(tables_, data, size, position, candidates.data(), candidates.size(), count);
            for (std::size_t i = 0; i < count && !done(); ++i) {
                verify(data, size, candidates[i].position, candidates[i].buckets);
            }
            if (stopped == position) break;  // too close to the end for another step
            position = stopped;
        }
        // The last positions, whose fingerprint would run past the end.
        for (; position < size && !done(); ++position) {
            const std::uint8_t buckets = tables_.buckets_at(data, size, position);
            if (buckets != 0) verify(data, size, position, buckets);
        }
    }

    // Called before the last `kept` bytes of a buffer of `size` bytes become the start of the next one.
    void carry_over(const unsigned char* data, std::size_t size, std::size_t kept) {
        if (track_runs_) run_before_buffer_ = text_run_ending_at(data, size - kept);
    }

private:
    static std::size_t rarest_window(const std::string& text) {
        const std::size_t width = std::min(text.size(), kFingerprintBytes);
        std::size_t best = 0;
        int best_score = std::numeric_limits<int>::max();
        for (std::size_t offset = 0; offset + width <= text.size(); ++offset) {
            int score = 0;
            for (std::size_t j = 0; j < width; ++j) score += commonness(static_cast<unsigned char>(text[offset + j]));
            if (score < best_score) {
                best_score = score;
                best = offset;
            }
        }
        return best;
    }

    // Compares the markers of the candidate's buckets whose fingerprint would start at `position`.
    void verify(const unsigned char* data, std::size_t size, std::size_t position, std::uint8_t buckets) {
        while (buckets != 0) {
            const auto bucket = static_cast<std::size_t>(__builtin_ctz(buckets));
            buckets &= static_cast<std::uint8_t>(buckets - 1);
            for (std::size_t index : buckets_[bucket]) {
                const Marker& marker = markers_[index];
                if (found_[marker.id] || position < marker.fingerprint) continue;
                const std::size_t start = position - marker.fingerprint;
                const std::size_t length = marker.text.size();
                if (start + length > size || std::memcmp(data + start, marker.text.data(), length) != 0) continue;
                if (marker.shorter_than_run) {
                    check_run(data, size, start, marker);
                } else {
                    // The marker is itself a run of text bytes long enough to count.
                    mark(marker.id);
                }
            }
        }
    }

    // A marker shorter than a run counts once the text bytes around it make up `min_run_`. When the run
    // reaches the end of the buffer, what it still needs is settled by the next buffer's first bytes.
    void check_run(const unsigned char* data, std::size_t size, std::size_t start, const Marker& marker) {
        const std::size_t need = min_run_ - marker.text.size();
        std::size_t before = 0;
        while (before < need && before < start && is_string_byte(data[start - 1 - before])) ++before;
        if (before == start) before += run_before_buffer_;
        std::size_t after = 0;
        const std::size_t end = start + marker.text.size();
        while (before + after < need && end + after < size && is_string_byte(data[end + after])) ++after;
        if (before + after >= need) {
            mark(marker.id);
        } else if (end + after == size) {
            const std::size_t still = need - before - after;
            std::size_t& pending = pending_need_[marker.id];
            pending = pending == 0 ? still : std::min(pending, still);
        }
    }

    void settle_pending(const unsigned char* data, std::size_t size, std::size_t fresh) {
        const std::size_t most = *std::max_element(pending_need_.begin(), pending_need_.end());
        if (most == 0) return;
        std::size_t leading_text = 0;
        while (leading_text < most && fresh + leading_text < size && is_string_byte(data[fresh + leading_text]))
            ++leading_text;
        const bool all_text = fresh + leading_text == size;
        for (std::size_t id = 0; id < pending_need_.size(); ++id) {
            std::size_t& need = pending_need_[id];
            if (need == 0) continue;
            if (leading_text >= need) {
                mark(id);
                need = 0;
            } else {
                need = all_text ? need - leading_text : 0;
            }
        }
    }

    // Length of the text run ending just before `end`, capped at the run length that matters.
    std::size_t text_run_ending_at(const unsigned char* data, std::size_t end) const {
        std::size_t length = 0;
        while (length < min_run_ && length < end && is_string_byte(data[end - 1 - length])) ++length;
        if (length == end) length += run_before_buffer_;
        return std::min(length, min_run_);
    }

    void mark(std::size_t id) {
        if (!found_[id]) {
            found_[id] = true;
            ++found_count_;
        }
    }

    std::size_t min_run_;
    std::vector<Marker> markers_;
    std::array<std::vector<std::size_t>, kBuckets> buckets_;
    FilterTables tables_;
    std::vector<bool> found_;
    // Per marker: text bytes its latest occurrence still needs from the next buffer, 0 for none.
    std::vector<std::size_t> pending_need_;
    std::size_t found_count_ = 0;
    std::size_t carry_ = 0;
    std::size_t run_before_buffer_ = 0;
    bool track_runs_ = false;
};

constexpr std::size_t kPageBytes = 4096;

class AlignedBuffer {
public:
    explicit AlignedBuffer(std::size_t size) {
        void* memory = nullptr;
        if (::posix_memalign(&memory, kPageBytes, size) != 0) throw std::bad_alloc();
        data_ = static_cast<unsigned char*>(memory);
    }
    ~AlignedBuffer() { std::free(data_); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    unsigned char* get() const { return data_; }

private:
    unsigned char* data_ = nullptr;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

const char* scan_kernel_name() { return chosen_kernel().name; }

MarkerScanResult find_markers_in_text_runs(const std::string& path, const std::vector<std::string>& markers,
                                           std::size_t min_run, std::size_t chunk_size) {
    if (min_run == 0) throw std::invalid_argument("min_run must be at least 1");
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be at least 1");
    for (const std::string& marker : markers) {
        if (marker.empty()) throw std::invalid_argument("markers must not be empty");
    }
    // open() would read the path only up to the null byte: another file.
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("the path holds a null byte");

    MarkerScanResult result;
    if (markers.empty()) {  // nothing to look for: nothing to read
        return result;
    }

    MarkerScanner scanner(markers, min_run);
    // Reads land on a page boundary: the kernel's copy into a misaligned buffer is up to three times slower.
    // The bytes carried over from the previous read sit just before it.
    const std::size_t carry = scanner.carry_length();
    const std::size_t read_offset = (carry + kPageBytes - 1) / kPageBytes * kPageBytes;
    // One read() returns at most SSIZE_MAX bytes, and the buffer size must not wrap around.
    const std::size_t largest_chunk = static_cast<std::size_t>(std::numeric_limits<ssize_t>::max()) - read_offset;
    if (chunk_size > largest_chunk) {
        throw std::invalid_argument("chunk_size must be at most " + std::to_string(largest_chunk) + " bytes");
    }

    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        result.error_code = errno;
        result.found = scanner.found();
        return result;
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

    const AlignedBuffer buffer(read_offset + chunk_size);
    unsigned char* const fresh = buffer.get() + read_offset;
    std::size_t carried = 0;
    // At least one read even when no marker can be found, so an unreadable file is still reported.
    while (true) {
        const ssize_t count = ::read(file.get(), fresh, chunk_size);
        if (count < 0) {
            if (errno == EINTR) continue;
            result.error_code = errno;
            break;
        }
        if (count == 0) break;
        unsigned char* const data = fresh - carried;
        const std::size_t size = carried + static_cast<std::size_t>(count);
        scanner.scan(data, size, carried);
        if (scanner.done()) break;
        const std::size_t kept = std::min(carry, size);
        scanner.carry_over(data, size, kept);
        std::memmove(fresh - kept, data + size - kept, kept);
        carried = kept;
    }
    result.found = scanner.found();
    return result;
}

}  // namespace runara::scan
