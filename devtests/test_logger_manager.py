import os
import re
from pathlib import Path

import pytest

from devtests.fixtures.child_process import last_json_line, run_python
from runara.inference.config import usable_physical_cores

WARNING_TEXT = (
    "[WARNING] - orvel_logs folder was not found and couldn't be created from the code - "
    "All of the Log output will be sent to console!"
)
FILE_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] - (?P<name>\S+) - (?P<level>[A-Z]+) - (?P<message>.*)$")

# A module of our own, so console lines show a known module name.
EMITTER = {
    "emitter": """
    import logging

    def emit(logger_name, level, message):
        logging.getLogger(logger_name).log(level, message)
    """
}

STATE = """
import json, logging, logging.handlers
from runara.common.logger_factory import LoggerManager

def state(name):
    config = LoggerManager._config_dict
    handler = config["handlers"].get(name + "_file_handler")
    logger = logging.getLogger(name)
    files = [h for h in logger.handlers if isinstance(h, logging.handlers.RotatingFileHandler)]
    return {
        "logger_entry": config["loggers"].get(name),
        "handler_entry": handler,
        "handler_keys": list(handler) if handler else None,
        "root": config["root"]["handlers"],
        "level": logger.level,
        "propagate": logger.propagate,
        "file_handlers": [[h.baseFilename, h.maxBytes, h.backupCount, h.level] for h in files],
    }
"""


def read_log(home, name):
    return (Path(home) / "orvel_logs" / f"{name}.log").read_text(encoding="utf8").splitlines()


def parsed(lines):
    matches = [FILE_LINE.match(line) for line in lines]
    assert all(matches), lines
    return [(m["name"], m["level"], m["message"]) for m in matches]


def test_new_logger_gets_default_entries_and_file(tmp_path):
    result = run_python(
        [STATE, """
        from runara.common.logger_factory import get_logger, DEFAULT_LOGGING_CONFIGURATION
        first = LoggerManager.get_and_update_logger("A")
        again = get_logger("A")
        print(json.dumps([state("A"), first is again is logging.getLogger("A"),
                          get_logger == LoggerManager.get_and_update_logger,
                          [DEFAULT_LOGGING_CONFIGURATION["loggers"], DEFAULT_LOGGING_CONFIGURATION["root"]]]))
        """],
        home=tmp_path,
    )
    observed, same_logger, alias, default_after = last_json_line(result)
    log_file = str(tmp_path / "orvel_logs" / "A.log")
    assert observed["handler_entry"] == {
        "class": "logging.handlers.RotatingFileHandler", "level": 20, "formatter": "fileFormatter",
        "filename": log_file, "maxBytes": 10485760, "backupCount": 20, "encoding": "utf8",
    }
    assert observed["handler_keys"] == ["class", "level", "formatter", "filename", "maxBytes", "backupCount",
                                        "encoding"]
    assert observed["logger_entry"] == {"level": 20, "handlers": ["console", "A_file_handler"], "propagate": False}
    assert observed["root"][0] == "console" and observed["root"][-1] == "A_file_handler"
    assert observed["root"].count("A_file_handler") == 1
    assert (observed["level"], observed["propagate"]) == (20, False)
    assert observed["file_handlers"] == [[log_file, 10485760, 20, 20]]
    assert same_logger and alias
    # The module's default stays the default: the live configuration is a copy.
    assert default_after == [{}, {"level": "WARNING", "handlers": ["console"]}]
    assert os.path.isfile(log_file)


def test_default_configuration_and_level_names():
    result = run_python(
        """
        import json
        from runara.common.logger_factory import (DEFAULT_LOGGING_CONFIGURATION, VALID_LOGGING_VERBOSITY_INPUTS,
                                                  LoggerManager)
        c = DEFAULT_LOGGING_CONFIGURATION
        print(json.dumps([list(c), c["version"], c["disable_existing_loggers"], c["formatters"],
                          c["handlers"]["console"], c["root"]["level"], sorted(VALID_LOGGING_VERBOSITY_INPUTS),
                          [LoggerManager.DEFAULT_LOGGING_LEVEL, LoggerManager.DEFAULT_MAX_BYTES,
                           LoggerManager.DEFAULT_BACKUP_LOG_COUNT]]))
        """
    )
    keys, version, disable, formatters, console, root_level, names, defaults = last_json_line(result)
    assert keys == ["version", "disable_existing_loggers", "formatters", "handlers", "loggers", "root"]
    assert (version, disable, root_level) == (1, False, "WARNING")
    assert formatters == {
        "fileFormatter": {"format": "%(asctime)s - %(name)s - %(levelname)s - %(message)s",
                          "datefmt": "[%Y-%m-%d %H:%M:%S]"},
        "consoleFormatter": {"format": "%(module)s -%(levelname)s- %(message)s", "datefmt": "[%Y-%m-%d %H:%M:%S]"},
    }
    assert console == {"class": "logging.StreamHandler", "level": "INFO", "formatter": "consoleFormatter",
                       "stream": "ext://sys.stdout"}
    assert names == ["CRITICAL", "DEBUG", "ERROR", "FATAL", "INFO", "NOTSET", "WARN", "WARNING"]
    assert defaults == [20, 10485760, 20]


# Successive calls for one name: (level given, size given) -> (level, size) afterwards.
CALL_SEQUENCES = {
    "defaults, then level, then size": ([(None, None), (10, None), (None, 1000)], [(20, 10485760), (10, 10485760),
                                                                                 (10, 1000)]),
    "zero counts as not given": ([(0, 0), (30, 2048), (0, 0)], [(20, 10485760), (30, 2048), (30, 2048)]),
    "level and size at once": ([(40, 4096), (None, None)], [(40, 4096), (40, 4096)]),
}


@pytest.mark.parametrize("calls, expected", CALL_SEQUENCES.values(), ids=CALL_SEQUENCES.keys())
def test_level_and_size_are_kept_unless_given(calls, expected):
    result = run_python(
        [STATE, f"""
        seen = []
        for level, size in {calls!r}:
            LoggerManager.get_and_update_logger("A", level, size)
            s = state("A")
            seen.append([s["logger_entry"]["level"], s["handler_entry"]["level"], s["level"],
                         s["handler_entry"]["maxBytes"], s["file_handlers"][0][1], s["root"].count("A_file_handler")])
        print(json.dumps(seen))
        """]
    )
    seen = last_json_line(result)
    assert [[entry_level, size] for entry_level, _, _, size, _, _ in seen] == [list(pair) for pair in expected]
    for entry_level, handler_level, live_level, size, live_size, root_count in seen:
        assert entry_level == handler_level == live_level and size == live_size and root_count == 1


def test_records_reach_console_and_files_by_level(tmp_path):
    result = run_python(
        [STATE, """
        from emitter import emit
        a = LoggerManager.get_and_update_logger("A", logging.DEBUG)
        LoggerManager.get_and_update_logger("B")
        emit("A", logging.INFO, "info of A")
        emit("A", logging.DEBUG, "debug of A")
        emit("B", logging.DEBUG, "debug of B")
        emit("some.library", logging.WARNING, "library warning")
        emit("some.library", logging.INFO, "library info")
        print(json.dumps(state("B")["root"]))
        """],
        home=tmp_path,
        fake_modules=EMITTER,
    )
    root = last_json_line(result)
    assert root[0] == "console" and root[-2:] == ["A_file_handler", "B_file_handler"]

    console = result.stdout.splitlines()
    assert console.count("emitter -INFO- info of A") == 1
    assert not any("debug of" in line or "library" in line for line in console)

    # Records of other loggers go where the host application sends them (here: Python's last resort,
    # standard error), never into the package's files.
    assert parsed(read_log(tmp_path, "A")) == [("A", "INFO", "info of A"), ("A", "DEBUG", "debug of A")]
    assert read_log(tmp_path, "B") == []
    assert "library warning" in result.stderr


def test_a_level_given_again_reaches_the_file_and_the_console_follows_each_configurations_output(tmp_path):
    result = run_python(
        [STATE, """
        import contextlib, io
        from emitter import emit
        LoggerManager.get_and_update_logger("C", logging.WARNING)
        emit("C", logging.INFO, "info below the first level")
        LoggerManager.get_and_update_logger("C", logging.DEBUG)
        emit("C", logging.DEBUG, "debug at the second level")
        replaced = io.StringIO()
        with contextlib.redirect_stdout(replaced):
            LoggerManager.get_and_update_logger("C", logging.INFO)
            emit("C", logging.INFO, "info to the replaced output")
        LoggerManager.get_and_update_logger("C", logging.INFO)
        emit("C", logging.INFO, "info back on the output")
        print(json.dumps(replaced.getvalue().splitlines()))
        """],
        home=tmp_path,
        fake_modules=EMITTER,
    )
    assert last_json_line(result) == ["emitter -INFO- info to the replaced output"]
    console = result.stdout.splitlines()
    assert "emitter -INFO- info back on the output" in console
    assert "emitter -INFO- info to the replaced output" not in console
    assert parsed(read_log(tmp_path, "C")) == [
        ("C", "DEBUG", "debug at the second level"),
        ("C", "INFO", "info to the replaced output"),
        ("C", "INFO", "info back on the output"),
    ]


def test_files_rotate_keeping_twenty_backups(tmp_path):
    run_python(
        """
        from runara.common.logger_factory import LoggerManager
        logger = LoggerManager.get_and_update_logger("R", None, 300)
        for number in range(200):
            logger.warning("line %03d padded to a fixed length ..........", number)
        """,
        home=tmp_path,
    )
    folder = tmp_path / "orvel_logs"
    rotated = sorted(p.name for p in folder.iterdir() if p.name.startswith("R.log"))
    assert rotated == sorted(["R.log"] + [f"R.log.{n}" for n in range(1, 21)])
    assert all(p.stat().st_size <= 300 for p in folder.iterdir() if p.name.startswith("R.log"))
    newest = parsed(read_log(tmp_path, "R"))[-1]
    assert newest[2].startswith("line 199")
    oldest_kept = parsed((folder / "R.log.20").read_text().splitlines())[0]
    assert int(oldest_kept[2].split()[1]) > 0  # the earliest lines were dropped


def test_ilogger_names_loggers_after_the_class_module():
    result = run_python(
        """
        import json, logging
        from backends import First, Second, Named
        objects = [First(), Second(logger_name=""), Named(logger_name="custom", verbosity=logging.ERROR)]
        print(json.dumps([[o._logger.name, o._logger.level] for o in objects] + [objects[0]._logger is objects[1]._logger]))
        """,
        fake_modules={
            "backends": """
            from runara.common.logger_factory import ILogger

            class First(ILogger):
                def __init__(self, **kwargs):
                    super().__init__(**kwargs)

            class Second(First):
                pass

            class Named(ILogger):
                pass
            """
        },
    )
    first, second, named, shared = last_json_line(result)
    assert first == ["backends", 20] and second == ["backends", 20] and shared is True
    assert named == ["custom", 40]


def _home_missing(root):
    return root / "no-such-home"


def _home_is_a_file(root):
    (root / "home-file").write_text("not a folder")
    return root / "home-file"


def _plain_file_at_folder(root):
    home = root / "home"
    home.mkdir()
    (home / "orvel_logs").write_text("keep me")
    return home


UNUSABLE_FOLDERS = {
    "home missing": (_home_missing, "[Errno 2] No such file or directory"),
    "home is a plain file": (_home_is_a_file, "[Errno 20] Not a directory"),
    "plain file where the folder belongs": (_plain_file_at_folder, "[Errno 20] Not a directory"),
}


@pytest.mark.parametrize("make_home, error_text", UNUSABLE_FOLDERS.values(), ids=UNUSABLE_FOLDERS.keys())
def test_unusable_log_folder_sends_everything_to_the_console(tmp_path, make_home, error_text):
    home = make_home(tmp_path)
    result = run_python(
        [STATE, """
        from emitter import emit
        LoggerManager.get_and_update_logger("A")
        LoggerManager.get_and_update_logger("A", logging.DEBUG)
        emit("A", logging.INFO, "info of A")
        print(json.dumps([state("A"), LoggerManager._get_existing_log_dir_path() is None]))
        """],
        home=home,
        fake_modules=EMITTER,
    )
    observed, no_folder = last_json_line(result)
    folder = os.path.join(str(home), "orvel_logs")
    warnings = [line for line in result.stdout.splitlines() if line.startswith(WARNING_TEXT)]
    # One per configuration call: the package's own logger, the two calls above and the direct query.
    assert len(warnings) == 4
    assert all(line == f"{WARNING_TEXT}{error_text}: {folder!r}" for line in warnings)
    assert observed["logger_entry"] == {"level": 10, "handlers": ["console"], "propagate": False}
    assert observed["handler_entry"] is None and observed["file_handlers"] == []
    assert observed["root"] == ["console"]
    assert no_folder
    assert "emitter -INFO- info of A" in result.stdout.splitlines()
    if (tmp_path / "home" / "orvel_logs").exists():
        assert (tmp_path / "home" / "orvel_logs").read_text() == "keep me"


def test_a_folder_where_a_loggers_file_belongs_sends_that_logger_to_the_console(tmp_path):
    (tmp_path / "orvel_logs" / "A.log").mkdir(parents=True)
    result = run_python(
        [STATE, """
        from emitter import emit
        LoggerManager.get_and_update_logger("A", logging.DEBUG)
        emit("A", logging.INFO, "info of A")
        print(json.dumps(state("A")))
        """],
        home=tmp_path,
        fake_modules=EMITTER,
    )
    observed = last_json_line(result)
    path = os.path.join(str(tmp_path), "orvel_logs", "A.log")
    assert f"{WARNING_TEXT}[Errno 21] Is a directory: {path!r}" in result.stdout.splitlines()
    assert observed["logger_entry"] == {"level": 10, "handlers": ["console"], "propagate": False}
    assert observed["file_handlers"] == []
    assert "emitter -INFO- info of A" in result.stdout.splitlines()


def test_folder_that_comes_and_goes(tmp_path):
    home = tmp_path / "home"
    result = run_python(
        [STATE, f"""
        import os, shutil
        from emitter import emit
        home = {str(home)!r}
        LoggerManager.get_and_update_logger("A", logging.DEBUG)   # home missing: console only
        os.mkdir(home)
        LoggerManager.get_and_update_logger("A")                  # now the file handler comes
        made = state("A")
        shutil.rmtree(os.path.join(home, "orvel_logs"))
        LoggerManager.get_and_update_logger("B")                  # a deleted folder is made again
        remade = os.path.isdir(os.path.join(home, "orvel_logs"))
        shutil.rmtree(os.path.join(home, "orvel_logs"))
        open(os.path.join(home, "orvel_logs"), "w").close()
        LoggerManager.get_and_update_logger("C")                  # earlier files cannot be reopened now
        emit("A", logging.INFO, "still logging")
        print(json.dumps([made, remade, state("C")]))
        """],
        home=home,
        fake_modules=EMITTER,
    )
    made, remade, later = last_json_line(result)
    assert made["handler_entry"]["maxBytes"] == 10485760 and made["level"] == 10
    assert made["file_handlers"] == [[str(home / "orvel_logs" / "A.log"), 10485760, 20, 10]]
    assert remade
    assert later["logger_entry"]["handlers"] == ["console"]
    # The live configuration keeps the earlier file handlers for when the folder is usable again.
    assert later["root"][-2:] == ["A_file_handler", "B_file_handler"]
    assert "emitter -INFO- still logging" in result.stdout.splitlines()
    assert result.stdout.count(WARNING_TEXT) == 3  # package import, first A call, C call


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="open descriptors are listed by /proc")
def test_a_deleted_log_file_is_opened_again_and_the_old_one_closed_by_runara(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    result = run_python(
        [STATE, f"""
        import os
        from emitter import emit
        path = os.path.join({str(home)!r}, "orvel_logs", "A.log")

        def open_to(target):
            found = []
            for fd in os.listdir("/proc/self/fd"):
                try:
                    found.append(os.readlink(f"/proc/self/fd/{{fd}}"))
                except OSError:
                    pass  # the descriptor of the listing itself, closed by now
            return sorted(name for name in found if name.startswith(target))

        LoggerManager.get_and_update_logger("A")
        before = open_to(path)
        os.remove(path)
        LoggerManager.get_and_update_logger("A")                  # a new file, the old one's descriptor closed
        emit("A", logging.INFO, "after the deletion")
        print(json.dumps([before, open_to(path)]))
        """],
        home=home,
        fake_modules=EMITTER,
        # A file left open to its collection says so.
        env={"PYTHONWARNINGS": "default::ResourceWarning"},
    )
    before, after = last_json_line(result)
    path = str(home / "orvel_logs" / "A.log")
    assert before == after == [path]
    assert "ResourceWarning" not in result.stderr, result.stderr
    assert parsed(read_log(home, "A"))[-1] == ("A", "INFO", "after the deletion")


def test_folder_made_by_another_process_meanwhile_is_used(tmp_path):
    # Two processes starting together: the other one makes the folder between our look and our mkdir.
    result = run_python(
        """
        import os
        real_mkdir = os.mkdir

        def mkdir_losing_the_race(path, *args, **kwargs):
            real_mkdir(path, *args, **kwargs)
            raise FileExistsError(17, "File exists", path)

        os.mkdir = mkdir_losing_the_race
        import runara
        """,
        home=tmp_path,
    )
    assert WARNING_TEXT not in result.stdout
    cores = usable_physical_cores()
    assert parsed(read_log(tmp_path, "Runara")) == [
        ("Runara", "INFO", f"Runara was successfully imported with {cores} CPUS and 0 GPUS.")]


HOST_CONFIGURES_LOGGING = "logging.basicConfig(filename={app_log!r}, level=logging.INFO, format='app: %(message)s')"


@pytest.mark.parametrize("host_first", [True, False], ids=["host configures before import", "host configures after"])
def test_host_root_logging_is_left_alone(tmp_path, host_first):
    app_log = tmp_path / "app.log"
    configure = HOST_CONFIGURES_LOGGING.format(app_log=str(app_log))
    result = run_python(
        [STATE, f"""
        import sys
        from emitter import emit
        root = logging.getLogger()
        if {host_first!r}:
            {configure}
            root.addHandler(logging.StreamHandler(sys.stdout))
        before = (list(root.handlers), root.level)
        import runara
        LoggerManager.get_and_update_logger("A")
        LoggerManager.get_and_update_logger("A", logging.DEBUG)
        if not {host_first!r}:
            {configure}
            root.addHandler(logging.StreamHandler(sys.stdout))
            before = (list(root.handlers), root.level)
        emit("app", logging.INFO, "record of the application")
        emit("A", logging.INFO, "record of the package")
        print(json.dumps([(list(root.handlers), root.level) == before, len(root.handlers)]))
        """],
        home=tmp_path / "home",
        fake_modules=EMITTER,
    )
    untouched, handler_count = last_json_line(result)
    assert untouched and handler_count == 2
    assert app_log.read_text().splitlines() == ["app: record of the application"]
    console = result.stdout.splitlines()
    assert console.count("record of the application") == 1  # the host's own stdout handler
    # The package's logger prints through its own handler only, not a second time through the root's.
    assert console.count("emitter -INFO- record of the package") == 1
    assert not any("package" in line for line in console if not line.startswith("emitter -INFO-"))


def test_concurrent_first_calls_all_succeed():
    result = run_python(
        [STATE, """
        import threading
        THREADS, CALLS = 8, 60
        start = threading.Barrier(THREADS)
        failures = []

        def configure(worker):
            start.wait()
            for call in range(CALLS):
                try:
                    # New names and names other threads are configuring at the same moment.
                    LoggerManager.get_and_update_logger(f"w{worker}-{call}" if call % 2 else f"shared-{call % 3}")
                except Exception as error:
                    failures.append(repr(error))

        threads = [threading.Thread(target=configure, args=(n,)) for n in range(THREADS)]
        for t in threads: t.start()
        for t in threads: t.join()
        names = list(LoggerManager._config_dict["loggers"])
        wired = all(len(logging.getLogger(n).handlers) == 2 for n in names)
        print(json.dumps([failures, len(names), wired]))
        """],
        timeout=300,
    )
    failures, configured, wired = last_json_line(result)
    assert failures == []
    assert configured == 1 + 8 * 30 + 3  # the package's own logger, the per-thread names, the shared ones
    assert wired


def test_a_configuration_that_changes_nothing_takes_no_lock_of_the_logging_module():
    # The logging module takes its module lock in ways a Ctrl-C can leave held (Logger.setLevel clears its caches
    # under it with no try/finally): a load that changes nothing must not take it. One that does change the level
    # still applies it.
    result = run_python(
        [STATE, """
        import threading
        LoggerManager.get_and_update_logger("steady", logging.WARNING)
        taken = []
        real_acquire = logging._acquireLock
        logging._acquireLock = lambda: (taken.append(threading.get_ident()), real_acquire())
        for _ in range(3):
            LoggerManager.get_and_update_logger("steady", logging.WARNING)
            LoggerManager.get_and_update_logger("steady")
            LoggerManager.get_and_update_logger("steady", "WARNING")
        unchanged = len(taken)
        LoggerManager.get_and_update_logger("steady", logging.DEBUG)
        logging._acquireLock = real_acquire
        print(json.dumps([unchanged, len(taken) > unchanged, state("steady")["level"]]))
        """],
        timeout=300,
    )
    assert last_json_line(result) == [0, True, 10]
