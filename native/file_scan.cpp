#include "file_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <stdexcept>

namespace runara::scan {

bool is_string_byte(unsigned char byte) { return byte == '\t' || (byte >= 0x20 && byte <= 0x7e); }

namespace {

// Aho-Corasick automaton over the markers, flattened into a full transition table so that the
// scan costs one table load per byte. The top bit of an entry says "the target state ends a marker".
class MarkerAutomaton {
public:
    static constexpr std::uint32_t kEndsMarker = 0x80000000u;
    static constexpr std::uint32_t kStateMask = 0x7fffffffu;

    explicit MarkerAutomaton(const std::vector<std::string>& markers) {
        std::vector<std::array<std::int32_t, 256>> go(1);
        go[0].fill(-1);
        outputs_.emplace_back();
        for (std::size_t id = 0; id < markers.size(); ++id) {
            const std::string& marker = markers[id];
            bool all_text = true;
            for (unsigned char c : marker) all_text = all_text && is_string_byte(c);
            // A non-text byte always ends a run, so such a marker can never lie inside one.
            if (!all_text) continue;
            std::int32_t state = 0;
            for (unsigned char c : marker) {
                if (go[state][c] < 0) {
                    go[state][c] = static_cast<std::int32_t>(go.size());
                    go.emplace_back();
                    go.back().fill(-1);
                    outputs_.emplace_back();
                }
                state = go[state][c];
            }
            outputs_[state].push_back(id);
        }

        std::vector<std::int32_t> fail(go.size(), 0);
        std::deque<std::int32_t> queue;
        for (int c = 0; c < 256; ++c) {
            if (go[0][c] < 0) {
                go[0][c] = 0;
            } else {
                queue.push_back(go[0][c]);
            }
        }
        while (!queue.empty()) {
            const std::int32_t state = queue.front();
            queue.pop_front();
            for (int c = 0; c < 256; ++c) {
                const std::int32_t next = go[state][c];
                if (next < 0) {
                    go[state][c] = go[fail[state]][c];
                    continue;
                }
                fail[next] = go[fail[state]][c];
                const auto& inherited = outputs_[fail[next]];
                outputs_[next].insert(outputs_[next].end(), inherited.begin(), inherited.end());
                queue.push_back(next);
            }
        }

        for (int c = 0; c < 256; ++c) starts_[c] = go[0][c] != 0;
        table_.resize(go.size() * 256);
        for (std::size_t state = 0; state < go.size(); ++state) {
            for (int c = 0; c < 256; ++c) {
                const auto next = static_cast<std::uint32_t>(go[state][c]);
                table_[(state << 8) | static_cast<std::size_t>(c)] = next | (outputs_[next].empty() ? 0u : kEndsMarker);
            }
        }
    }

    // True for the bytes that leave the start state, i.e. that can begin a marker.
    bool starts_marker(unsigned char byte) const { return starts_[byte]; }

    std::uint32_t step(std::uint32_t state, unsigned char byte) const {
        return table_[(static_cast<std::size_t>(state) << 8) | byte];
    }
    const std::vector<std::size_t>& ended_markers(std::uint32_t state) const { return outputs_[state]; }

private:
    std::vector<std::uint32_t> table_;
    std::vector<std::vector<std::size_t>> outputs_;
    std::array<bool, 256> starts_{};
};

// Feeds the file's bytes chunk by chunk; the automaton state and the current run carry over
// chunk boundaries, so a marker straddling two reads is found like any other.
class MarkerScanner {
public:
    MarkerScanner(const std::vector<std::string>& markers, std::size_t min_run)
        : automaton_(markers), min_run_(min_run), found_(markers.size(), false), is_short_(markers.size(), false) {
        for (std::size_t id = 0; id < markers.size(); ++id) {
            is_short_[id] = markers[id].size() < min_run;
            track_runs_ = track_runs_ || is_short_[id];
        }
    }

    bool all_found() const { return found_count_ == found_.size(); }
    const std::vector<bool>& found() const { return found_; }

    void feed(const unsigned char* data, std::size_t size) {
        if (track_runs_) {
            feed_tracking_runs(data, size);
        } else {
            feed_fast(data, size);
        }
    }

private:
    // Every marker is at least `min_run` text bytes long, so any occurrence already proves a
    // long enough run: no run bookkeeping needed.
    void feed_fast(const unsigned char* data, std::size_t size) {
        std::uint32_t state = state_;
        for (std::size_t i = 0; i < size; ++i) {
            if (state == 0) {
                // Most checkpoint bytes cannot begin a marker: skip them without walking the automaton,
                // which breaks the load-to-load dependency of the state chain.
                while (i < size && !automaton_.starts_marker(data[i])) ++i;
                if (i == size) break;
            }
            const std::uint32_t entry = automaton_.step(state, data[i]);
            state = entry & MarkerAutomaton::kStateMask;
            if (entry & MarkerAutomaton::kEndsMarker) {
                for (std::size_t id : automaton_.ended_markers(state)) mark(id);
                if (all_found()) break;
            }
        }
        state_ = state;
    }

    // A marker shorter than `min_run` counts only once its run has grown to `min_run` bytes;
    // until then it is pending, and a non-text byte drops it.
    void feed_tracking_runs(const unsigned char* data, std::size_t size) {
        std::uint32_t state = state_;
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned char byte = data[i];
            if (is_string_byte(byte)) {
                if (run_length_ < min_run_ && ++run_length_ == min_run_) {
                    for (std::size_t id : pending_) mark(id);
                    pending_.clear();
                }
            } else {
                run_length_ = 0;
                pending_.clear();
            }
            const std::uint32_t entry = automaton_.step(state, byte);
            state = entry & MarkerAutomaton::kStateMask;
            if (entry & MarkerAutomaton::kEndsMarker) {
                for (std::size_t id : automaton_.ended_markers(state)) {
                    if (found_[id]) continue;
                    if (is_short_[id] && run_length_ < min_run_) {
                        pending_.push_back(id);
                    } else {
                        mark(id);
                    }
                }
                if (all_found()) break;
            }
        }
        state_ = state;
    }

    void mark(std::size_t id) {
        if (!found_[id]) {
            found_[id] = true;
            ++found_count_;
        }
    }

    MarkerAutomaton automaton_;
    std::size_t min_run_;
    std::vector<bool> found_;
    std::vector<bool> is_short_;
    std::vector<std::size_t> pending_;
    std::size_t found_count_ = 0;
    std::size_t run_length_ = 0;
    std::uint32_t state_ = 0;
    bool track_runs_ = false;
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

MarkerScanResult find_markers_in_text_runs(const std::string& path, const std::vector<std::string>& markers,
                                           std::size_t min_run, std::size_t chunk_size) {
    if (min_run == 0) throw std::invalid_argument("min_run must be at least 1");
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be at least 1");
    for (const std::string& marker : markers) {
        if (marker.empty()) throw std::invalid_argument("markers must not be empty");
    }

    MarkerScanner scanner(markers, min_run);
    MarkerScanResult result;
    if (scanner.all_found()) {  // no markers asked for: nothing to read
        result.found = scanner.found();
        return result;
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

    std::vector<unsigned char> buffer(chunk_size);
    while (!scanner.all_found()) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            result.error_code = errno;
            break;
        }
        if (count == 0) break;
        scanner.feed(buffer.data(), static_cast<std::size_t>(count));
    }
    result.found = scanner.found();
    return result;
}

}  // namespace runara::scan
