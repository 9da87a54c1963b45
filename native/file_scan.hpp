#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace runara::scan {

// Bytes the `strings` tool treats as text in its default (7-bit) encoding: tab and 0x20..0x7e.
bool is_string_byte(unsigned char byte);

struct MarkerScanResult {
    // One flag per requested marker, in request order.
    std::vector<bool> found;
    // errno of a failed open or read; 0 when the whole file (or enough of it) was read.
    int error_code = 0;
};

// Name of the candidate search the scan uses on this CPU: "avx512", "avx2" or "portable". The environment
// variable RUNARA_SCAN_KERNEL, read once, may pick a narrower one this CPU also runs.
const char* scan_kernel_name();

// Reports which markers occur inside a run of at least `min_run` consecutive text bytes
// (is_string_byte), read in one sequential pass of `chunk_size`-byte reads. That is exactly
// "the marker is a substring of a line that `strings -n min_run` prints": such a line is one
// maximal run of text bytes. A marker holding a non-text byte can therefore never be found.
// Reading stops early once every marker that can be found has been found. Throws
// std::invalid_argument for an empty marker, a zero `min_run`, a `chunk_size` of zero or too large for
// one read, or a path holding a null byte.
MarkerScanResult find_markers_in_text_runs(const std::string& path, const std::vector<std::string>& markers,
                                           std::size_t min_run, std::size_t chunk_size);

}  // namespace runara::scan
