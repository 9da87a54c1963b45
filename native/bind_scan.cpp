#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "file_scan.hpp"

namespace py = pybind11;

namespace runara {

namespace {

py::list find_markers_in_text_runs(const py::object& path, const std::vector<std::string>& markers,
                                   std::size_t min_run, std::size_t chunk_size) {
    // os.fsencode accepts text, bytes and path objects and keeps undecodable file names intact.
    const py::bytes encoded_path = py::module_::import("os").attr("fsencode")(path);
    const std::string native_path = encoded_path;

    scan::MarkerScanResult result;
    {
        py::gil_scoped_release release;
        result = scan::find_markers_in_text_runs(native_path, markers, min_run, chunk_size);
    }
    if (result.error_code != 0) {
        errno = result.error_code;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    py::list found;
    for (bool flag : result.found) found.append(py::bool_(flag));
    return found;
}

}  // namespace

// Reads of this size stay in a core's L2 cache (512 KiB on the smallest current x86 server cores) between the
// system's copy and the scan: reads of twice the L2's size made the scan of a cached file a tenth slower.
constexpr std::size_t kDefaultChunkBytes = std::size_t{256} << 10;

void bind_scan(py::module_& m) {
    m.def("find_markers_in_text_runs", &find_markers_in_text_runs, py::arg("path"), py::arg("markers"),
          py::arg("min_run") = 4, py::arg("chunk_size") = kDefaultChunkBytes,
          "Read the file at `path` once and return, per marker (text or bytes), whether it occurs inside a "
          "run of at least `min_run` consecutive printable bytes (tab or 0x20..0x7e), i.e. inside a line "
          "that `strings -n min_run` would print. Stops reading once every marker that can occur is found. "
          "Raises OSError when the file cannot be opened or read, ValueError for an empty marker, a zero "
          "size, a chunk_size larger than one read can return, or a path holding a null byte.");
    m.def("scan_kernel", &scan::scan_kernel_name,
          "Name of the vector search find_markers_in_text_runs uses on this CPU: 'avx512', 'avx2' or 'portable'.");
}

}  // namespace runara
