#include <pybind11/pybind11.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bindings.hpp"

namespace py = pybind11;

namespace runara {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Folders held open at once along the path being removed. Deeper ones are closed as the walk goes down and reached
// again through ".." on the way up, so a chain of any depth needs no more descriptors than this.
constexpr std::size_t kHeldFolders = 32;

// A folder on the path from the removed folder down to where the walk is: its entries are read once, as it is
// entered, so it can be closed and reopened without reading them again.
struct Level {
    std::string name;  // in its parent; empty for the removed folder itself
    int fd = -1;       // -1 while closed
    DIR* directory = nullptr;  // what read its entries and owns `fd`; null once reopened
    dev_t device = 0;          // its identity, taken as it is closed
    ino_t inode = 0;
    std::vector<std::string> entries;
    std::size_t next = 0;
};

class TreeRemoval {
public:
    explicit TreeRemoval(std::string folder) : folder_(std::move(folder)) {}

    TreeRemoval(const TreeRemoval&) = delete;
    TreeRemoval& operator=(const TreeRemoval&) = delete;

    ~TreeRemoval() {
        for (Level& level : path_) {
            close_level(level);
        }
    }

    // Removes the folder and everything in it, by names relative to folders held open, never following a link:
    // also not one swapped in for a folder while the removal runs. Returns whether it is gone; nothing there is
    // no removal, and its error is ENOENT.
    bool run() {
        const int fd = open(folder_.c_str(), kDirectoryFlags);
        if (fd < 0) {
            // No folder (a link, a file): nothing of ours to remove.
            if (errno == ENOTDIR || errno == ELOOP) {
                return true;
            }
            note(errno, 0, "");
            return false;
        }
        if (!enter(fd, std::string())) {
            return false;
        }
        while (!path_.empty()) {
            Level& level = path_.back();
            if (level.next < level.entries.size()) {
                // Taken out first: entering a folder below may move the levels.
                const std::string name = std::move(level.entries[level.next++]);
                remove_entry(name);
            } else if (!leave()) {
                return false;
            }
        }
        if (rmdir(folder_.c_str()) == 0 || errno == ENOENT) {
            return true;
        }
        note(errno, 0, "");
        return false;
    }

    // `run` for a section without the interpreter lock, which no exception may leave: running out of memory
    // (the entries' names) is a failure like another.
    bool run_without_throwing() noexcept {
        try {
            return run();
        } catch (...) {
            if (error_ == 0) {
                error_ = ENOMEM;
            }
            return false;
        }
    }

    // The first error that kept the folder from going, and the path it names.
    int error() const { return error_; }
    const std::string& error_path() const { return error_path_; }

private:
    // Opens the folder `name` of the innermost level; when the descriptors run out, the outermost held level is
    // closed to make room (it is reached again through ".." later).
    int open_below(const std::string& name) {
        for (;;) {
            const int fd = openat(path_.back().fd, name.c_str(), kDirectoryFlags);
            if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !release_outermost_held()) {
                return fd;
            }
        }
    }

    bool release_outermost_held() {
        if (first_held_ + 1 >= path_.size()) {
            return false;  // only the innermost level is held: it cannot go
        }
        close_held(path_[first_held_++]);
        return true;
    }

    // Takes the folder open at `fd` as the innermost level, reading its entries.
    bool enter(int fd, std::string name) {
        DIR* directory = fdopendir(fd);
        if (directory == nullptr) {
            note(errno, path_.size(), name);
            close(fd);
            return false;
        }
        Level level;
        level.name = std::move(name);
        level.fd = fd;
        level.directory = directory;
        errno = 0;
        while (const dirent* entry = readdir(directory)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                level.entries.emplace_back(entry->d_name);
            }
        }
        if (errno != 0) {
            note(errno, path_.size(), level.name);
        }
        path_.push_back(std::move(level));
        if (path_.size() - first_held_ > kHeldFolders) {
            close_held(path_[first_held_++]);
        }
        return true;
    }

    void remove_entry(const std::string& name) {
        const int at = path_.back().fd;
        if (unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) {
            return;
        }
        if (errno != EISDIR && errno != EPERM) {
            note(errno, path_.size(), name);
            return;
        }
        const int fd = open_below(name);
        if (fd >= 0) {
            enter(fd, name);
            return;
        }
        // Gone meanwhile, or swapped for a link or a file, which goes as it is.
        if (errno == ENOENT || ((errno == ENOTDIR || errno == ELOOP) &&
                                (unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT))) {
            return;
        }
        note(errno, path_.size(), name);
    }

    // The innermost level is empty as far as the walk goes: it is closed and removed from its parent, which is
    // reopened through ".." first if it was closed. A parent that is no longer the folder the walk came from
    // (the level was moved elsewhere meanwhile) is never touched: the removal stops there.
    bool leave() {
        if (path_.size() == 1) {
            close_level(path_.back());
            path_.pop_back();
            return true;
        }
        Level& parent = path_[path_.size() - 2];
        if (parent.fd < 0 && !reopen_parent()) {
            return false;
        }
        Level& level = path_.back();
        close_level(level);
        const std::string name = std::move(level.name);
        path_.pop_back();
        if (first_held_ > path_.size() - 1) {
            first_held_ = path_.size() - 1;
        }
        if (unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            note(errno, path_.size(), name);
        }
        return true;
    }

    bool reopen_parent() {
        const std::size_t parent_index = path_.size() - 2;
        Level& parent = path_[parent_index];
        int fd = -1;
        for (;;) {
            fd = openat(path_.back().fd, "..", kDirectoryFlags);
            if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !release_outermost_held()) {
                break;
            }
        }
        struct stat status {};
        if (fd < 0 || fstat(fd, &status) != 0) {
            note(errno, parent_index + 1, "");
        } else if (status.st_dev != parent.device || status.st_ino != parent.inode) {
            note(ESTALE, parent_index + 1, "");
        } else {
            parent.fd = fd;
            first_held_ = parent_index;
            return true;
        }
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }

    // Closes a level the walk comes back to later, through "..": what it finds there must be this folder.
    void close_held(Level& level) {
        struct stat status {};
        if (fstat(level.fd, &status) == 0) {
            level.device = status.st_dev;
            level.inode = status.st_ino;
        }
        close_level(level);
    }

    static void close_level(Level& level) {
        if (level.directory != nullptr) {
            closedir(level.directory);
        } else if (level.fd >= 0) {
            close(level.fd);
        }
        level.directory = nullptr;
        level.fd = -1;
    }

    // Keeps the first error: `code`, at the entry `name` of the level `levels - 1` (or at that level itself, for
    // no name; the folder itself is level 0).
    void note(int code, std::size_t levels, const std::string& name) {
        if (error_ != 0) {
            return;
        }
        error_ = code;
        error_path_ = folder_;
        for (std::size_t index = 1; index < levels && index < path_.size(); ++index) {
            error_path_ += '/' + path_[index].name;
        }
        if (!name.empty()) {
            error_path_ += '/' + name;
        }
    }

    const std::string folder_;
    std::vector<Level> path_;
    // Levels before this one are closed; it and those after it are held open.
    std::size_t first_held_ = 0;
    int error_ = 0;
    std::string error_path_;
};

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// What became of a removal, for callers that waited for it.
struct Outcome {
    bool done = false;
    bool removed = false;
};

// The removals running, as far as other callers and the exit must know of them. Never freed: a thread may still
// be in a removal when the process ends.
struct Removals {
    std::mutex mutex;
    std::condition_variable changed;
    // Calls between giving up the interpreter lock and taking it back.
    std::size_t unlocked = 0;
    // Set as the exit begins: removals keep the interpreter lock from then on.
    bool exit_begun = false;
    // The folder each running removal works on, by its bytes.
    std::map<std::string, std::shared_ptr<Outcome>> claimed;
};

Removals* running_removals = nullptr;

Removals& removals() {
    return *running_removals;
}

// A forked child has only the thread that forked, which held the interpreter lock: the other threads' removals,
// counted or claimed in the copy, never end there (the copy's mutex may even be held).
void forget_removals_in_child() {
    running_removals = new Removals;
}

// Takes the interpreter lock back after a section without it. Once the interpreter finalises, Python stops any
// other thread that takes it back, by unwinding its stack, which C++ frames (a destructor's `noexcept`) turn into
// std::terminate: such a thread stays here instead, holding nothing, until the process ends.
void take_lock_back(PyThreadState* state, bool finalizing_thread) {
    if (!finalizing_thread && finalizing()) {
        for (;;) {
            pause();
        }
    }
    PyEval_RestoreThread(state);
    Removals& running = removals();
    {
        const std::lock_guard<std::mutex> lock(running.mutex);
        --running.unlocked;
    }
    running.changed.notify_all();
}

// Gives the interpreter lock up for a section, counted until it is taken back (by `take_lock_back`). Once the exit
// has begun, only to wait for another caller's removal (`to_wait`); otherwise null: the section keeps the lock.
PyThreadState* give_lock_up(bool to_wait) {
    Removals& running = removals();
    {
        const std::lock_guard<std::mutex> lock(running.mutex);
        if (running.exit_begun && !to_wait) {
            return nullptr;
        }
        ++running.unlocked;
    }
    return PyEval_SaveThread();
}

bool awaits(const py::object& awaiting, const py::object& folder) {
    return awaiting.is_none() || awaiting.contains(folder);
}

void forget(const py::object& awaiting, const py::object& folder) {
    if (!awaiting.is_none()) {
        awaiting.attr("pop")(folder, py::none());
    }
}

// Removes `path` (the bytes of `folder`) once no other caller removes it, and leaves `awaiting` once it is gone.
// Returns whether it is gone; `removal` holds the error otherwise. A folder no longer in `awaiting` is done.
bool remove_claimed(const py::object& folder, const py::object& awaiting, const std::string& path,
                    TreeRemoval& removal) {
    Removals& running = removals();
    // Only the finalising thread runs Python now: it keeps the lock, or takes it back at will.
    const bool finalizing_thread = finalizing();
    std::shared_ptr<Outcome> mine;
    for (;;) {
        if (!awaits(awaiting, folder)) {
            return true;
        }
        std::shared_ptr<Outcome> other;
        {
            const std::lock_guard<std::mutex> lock(running.mutex);
            const auto found = running.claimed.find(path);
            if (found == running.claimed.end()) {
                mine = std::make_shared<Outcome>();
                running.claimed.emplace(path, mine);
                break;
            }
            other = found->second;
        }
        // Another caller removes it (a thread's release, and the exit's): its outcome is this one's, unless it
        // failed, when this caller tries again.
        PyThreadState* state = give_lock_up(true);
        {
            std::unique_lock<std::mutex> lock(running.mutex);
            running.changed.wait(lock, [&other] { return other->done; });
        }
        take_lock_back(state, finalizing_thread);
        if (other->removed) {
            forget(awaiting, folder);
            return true;
        }
    }
    // No Python runs until it is done, so a Ctrl-C cannot cut it half-way (an interrupted `shutil.rmtree` may close
    // its directory twice: the second close fails, or closes what another thread just opened). Once the exit has
    // begun it keeps the lock, so the interpreter cannot finalise under it.
    PyThreadState* state = finalizing_thread ? nullptr : give_lock_up(false);
    const bool removed = removal.run_without_throwing();
    {
        const std::lock_guard<std::mutex> lock(running.mutex);
        mine->done = true;
        mine->removed = removed;
        running.claimed.erase(path);
    }
    running.changed.notify_all();
    if (state != nullptr) {
        take_lock_back(state, finalizing_thread);
    }
    if (removed) {
        forget(awaiting, folder);
    }
    return removed;
}

}  // namespace

void bind_tree_removal(py::module_& m) {
    running_removals = new Removals;
    if (const int error = pthread_atfork(nullptr, nullptr, forget_removals_in_child); error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_atfork");
    }
    m.def(
        "remove_tree",
        [](const py::object& folder, const py::object& awaiting) -> py::object {
            // Any path Python can name, as the file system's bytes: a str with surrogate escapes, bytes, a PathLike.
            const auto path = py::reinterpret_steal<py::object>(PyOS_FSPath(folder.ptr()));
            PyObject* encoded = nullptr;
            if (!path || PyUnicode_FSConverter(path.ptr(), &encoded) == 0) {
                throw py::error_already_set();
            }
            const std::string bytes = py::reinterpret_steal<py::bytes>(encoded);
            TreeRemoval removal{bytes};
            if (remove_claimed(folder, awaiting, bytes, removal)) {
                return py::none();
            }
            // Named as the folder was given: bytes for bytes, else text as `os.fsdecode` gives it.
            const std::string& where = removal.error_path();
            const auto name = py::reinterpret_steal<py::object>(
                PyBytes_Check(path.ptr())
                    ? PyBytes_FromStringAndSize(where.data(), static_cast<Py_ssize_t>(where.size()))
                    : PyUnicode_DecodeFSDefaultAndSize(where.data(), static_cast<Py_ssize_t>(where.size())));
            const auto error = name ? py::reinterpret_steal<py::object>(PyObject_CallFunction(
                                          PyExc_OSError, "isO", removal.error(), std::strerror(removal.error()),
                                          name.ptr()))
                                    : py::object();
            if (!error) {
                throw py::error_already_set();
            }
            return error;
        },
        py::arg("folder"), py::arg("awaiting") = py::none(),
        "Removes the folder `folder` (str, bytes or path-like) and everything in it. Returns None once it is gone, "
        "or the OSError of the first failure that kept it from going whole (what could go is gone), a "
        "FileNotFoundError when nothing is there; it never raises for the file system. Symbolic links are never "
        "followed, nothing outside the folder is touched, and a path that is not a folder is left alone. Its depth "
        "is bounded by no limit on open files. A Ctrl-C is taken once it is done.\n\n"
        "`awaiting`, a dict of the folders that await their removal: a folder not in it is done already, and one "
        "removed leaves it in the same call. One folder is removed by one caller at a time: another caller waits "
        "and takes its outcome if it removed the folder. A removal still running as the interpreter finalises "
        "ends without taking the interpreter lock back, its thread stopped.");

    m.def(
        "keep_the_lock_in_removals",
        [] {
            Removals& running = removals();
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> lock(running.mutex);
            running.exit_begun = true;
            running.changed.wait(lock, [&running] { return running.unlocked == 0; });
        },
        "For the exit: from now on removals keep the interpreter lock, so none runs without it as the interpreter "
        "finalises; returns once every removal running without it has taken it back.");
}

}  // namespace runara
