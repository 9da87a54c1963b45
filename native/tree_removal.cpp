#include <pybind11/pybind11.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bindings.hpp"

namespace py = pybind11;

namespace runara {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes every entry of the directory open at `fd`, depth first, by names relative to it, and closes it. A
// symbolic link is removed, never followed, also one swapped in for a folder while the removal runs.
void empty_directory(int fd) {
    DIR* directory = fdopendir(fd);
    if (directory == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    const int at = dirfd(directory);
    for (const std::string& name : names) {
        if (unlinkat(at, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) {
            continue;
        }
        const int inner = openat(at, name.c_str(), kDirectoryFlags);
        if (inner >= 0) {
            empty_directory(inner);
        }
        unlinkat(at, name.c_str(), AT_REMOVEDIR);
    }
    closedir(directory);
}

}  // namespace

void bind_tree_removal(py::module_& m) {
    m.def(
        "remove_tree",
        [](const std::string& folder) {
            // No Python runs until it is done, so a Ctrl-C cannot cut it half-way (an interrupted `shutil.rmtree`
            // may close its directory twice: the second close fails, or closes what another thread just opened).
            py::gil_scoped_release unlocked;
            const int fd = open(folder.c_str(), kDirectoryFlags);
            if (fd >= 0) {
                empty_directory(fd);
                rmdir(folder.c_str());
            }
        },
        py::arg("folder"),
        "Removes the folder `folder` and everything in it as far as it can, ignoring errors, as "
        "`shutil.rmtree(folder, ignore_errors=True)` does; symbolic links are never followed, and a path that is "
        "not a folder is left alone. A Ctrl-C is taken once it is done.");
}

}  // namespace runara
