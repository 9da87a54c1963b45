"""`LoggerManager`, which configures the package's named loggers (console and one rotating file each in the log
folder), and `ILogger`, the base that gives every backend a logger named after its module."""
import copy
import errno
import importlib
import logging
import logging.handlers
import os
import sys
import threading
from typing import Any, Dict, Optional

LOG_FOLDER_NAME = "orvel_logs"
_LOG_FOLDER_WARNING = (
    "[WARNING] - orvel_logs folder was not found and couldn't be created from the code - "
    "All of the Log output will be sent to console!"
)

DEFAULT_LOGGING_CONFIGURATION: Dict[str, Any] = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {
        "fileFormatter": {
            "format": "%(asctime)s - %(name)s - %(levelname)s - %(message)s",
            "datefmt": "[%Y-%m-%d %H:%M:%S]",
        },
        "consoleFormatter": {
            "format": "%(module)s -%(levelname)s- %(message)s",
            "datefmt": "[%Y-%m-%d %H:%M:%S]",
        },
    },
    "handlers": {
        "console": {
            "class": "logging.StreamHandler",
            "level": "INFO",
            "formatter": "consoleFormatter",
            "stream": "ext://sys.stdout",
        },
    },
    "loggers": {},
    "root": {"level": "WARNING", "handlers": ["console"]},
}

VALID_LOGGING_VERBOSITY_INPUTS = set(logging.getLevelNamesMapping())


class _ConsoleHandler(logging.StreamHandler):
    """The package's console handler: one for the whole process, following the standard output of the moment."""

    def follow(self, stream) -> None:
        # No flush of the stream it leaves: that stream belongs to whoever replaced it, and may be closed.
        if self.stream is not stream:
            with self.lock:
                self.stream = stream


class _LogFileHandler(logging.handlers.RotatingFileHandler):
    """A logger's file. Logging must never fail the caller's import, load or prediction: a record that cannot
    be written is dropped through the logging facility's own report (`handleError`, in `emit`), and closing
    never raises."""

    def close(self) -> None:
        try:
            super().close()
        except (OSError, ValueError):
            pass  # the last buffered lines could not be written: a full disk or a closed descriptor


class LoggerManager:
    """
    A static class that oversees all of the package's loggers and their configurations. It creates new
    loggers with default or given configurations, and updates existing loggers and their configuration,
    which is done while a new model is loaded.

    Only the package's own loggers are configured. The root logger and every handler that the host
    application installed belong to the application and are never touched: the package's loggers do not
    propagate, so their records are printed once, by their own handlers. Each logger's file is opened once,
    when it is first configured, and kept open; an update changes its level and size limit in place.
    """

    # A copy: the module's default stays the default, whatever the process configures.
    _config_dict: Dict[str, Any] = copy.deepcopy(DEFAULT_LOGGING_CONFIGURATION)
    DEFAULT_LOGGING_LEVEL = logging.INFO
    DEFAULT_MAX_BYTES = 10485760
    DEFAULT_BACKUP_LOG_COUNT = 20

    _console: Optional[_ConsoleHandler] = None
    # The open file handler of each logger, by handler name.
    _file_handlers: Dict[str, _LogFileHandler] = {}
    # The loggers configured so far, by name. The logging module's own calls that look a logger up or change
    # one (getLogger, setLevel, addHandler) take its module lock in a way a Ctrl-C can leave held; a load
    # makes them only when something changes.
    _loggers: Dict[str, logging.Logger] = {}
    # Loggers are configured while modules import and backends construct, on any thread.
    _lock = threading.RLock()

    @classmethod
    def get_and_update_logger(
        cls, logger_name: str, log_level: Optional[int] = None, max_bytes: Optional[int] = None
    ) -> logging.Logger:
        with cls._lock:
            # A level or size of 0 counts as not given, like None.
            if cls._logger_exists(logger_name):
                level = log_level or cls._config_dict["loggers"][logger_name]["level"]
                handler_entry = cls._config_dict["handlers"].get(cls._handler_name_from_logger_name(logger_name))
                stored_size = handler_entry["maxBytes"] if handler_entry else cls.DEFAULT_MAX_BYTES
                size = max_bytes or stored_size
            else:
                level = log_level or cls.DEFAULT_LOGGING_LEVEL
                size = max_bytes or cls.DEFAULT_MAX_BYTES
            cls._update_logging_configs(logger_name, level, size)
            return cls._logger(logger_name)

    @classmethod
    def _update_logging_configs(cls, logger_name: str, log_level: int, max_bytes: int) -> None:
        with cls._lock:
            handler_name = cls._handler_name_from_logger_name(logger_name)
            file_handler = None
            log_dir = cls._get_existing_log_dir_path()
            if log_dir is not None:
                handler_entry = {
                    "class": "logging.handlers.RotatingFileHandler",
                    "level": log_level,
                    "formatter": "fileFormatter",
                    "filename": os.path.join(log_dir, f"{logger_name}.log"),
                    "maxBytes": max_bytes,
                    "backupCount": cls.DEFAULT_BACKUP_LOG_COUNT,
                    "encoding": "utf8",
                }
                file_handler = cls._file_handler(handler_name, handler_entry)
            if file_handler is not None:
                cls._config_dict["handlers"][handler_name] = handler_entry
                cls._config_dict["loggers"][logger_name] = {
                    "level": log_level,
                    "handlers": ["console", handler_name],
                    "propagate": False,
                }
                root_handlers = cls._config_dict["root"]["handlers"]
                if handler_name not in root_handlers:
                    root_handlers.append(handler_name)
            else:
                cls._config_dict["loggers"][logger_name] = {
                    "level": log_level,
                    "handlers": ["console"],
                    "propagate": False,
                }
            cls._attach(logger_name, log_level, file_handler)

    @classmethod
    def _file_handler(cls, handler_name: str, entry: Dict[str, Any]) -> Optional[_LogFileHandler]:
        """The logger's open file handler set to `entry`'s level and size; opened when the logger has none yet,
        or when its file moved or was deleted. None, after the folder warning, when the file cannot be opened
        (a folder the user may not write to, a folder in the file's place): the logger then uses the console."""
        handler = cls._file_handlers.get(handler_name)
        path = os.path.abspath(entry["filename"])
        if handler is None or handler.baseFilename != path or not os.path.isfile(path):
            try:
                fresh = _make_handler(entry, cls._formatters(), _LogFileHandler)
            except OSError as error:
                print(f"{_LOG_FOLDER_WARNING}{error}")
                fresh = None
            if handler is not None:
                handler.close()
            if fresh is None:
                cls._file_handlers.pop(handler_name, None)
                return None
            cls._file_handlers[handler_name] = handler = fresh
        handler.setLevel(entry["level"])
        handler.maxBytes = entry["maxBytes"]
        return handler

    @classmethod
    def _attach(cls, logger_name: str, level: int, file_handler: Optional[logging.Handler]) -> None:
        if cls._console is None:
            cls._console = _make_handler(cls._config_dict["handlers"]["console"], cls._formatters(), _ConsoleHandler)
        # The console follows the standard output current at each configuration, as a reapplied one would.
        cls._console.follow(sys.stdout)
        wanted = [cls._console] + ([file_handler] if file_handler is not None else [])
        logger = cls._logger(logger_name)
        for handler in list(logger.handlers):
            if isinstance(handler, (_ConsoleHandler, _LogFileHandler)) and handler not in wanted:
                logger.removeHandler(handler)
        for handler in wanted:
            if handler not in logger.handlers:
                logger.addHandler(handler)
        if logger.level != _level_number(level):
            logger.setLevel(level)
        logger.propagate = False

    @classmethod
    def _logger(cls, logger_name: str) -> logging.Logger:
        logger = cls._loggers.get(logger_name)
        if logger is None:
            logger = cls._loggers[logger_name] = logging.getLogger(logger_name)
        return logger

    @classmethod
    def _formatters(cls) -> Dict[str, logging.Formatter]:
        return {name: logging.Formatter(entry.get("format"), entry.get("datefmt"))
                for name, entry in cls._config_dict["formatters"].items()}

    @classmethod
    def _logger_exists(cls, logger_name: str) -> bool:
        return logger_name in cls._config_dict["loggers"]

    @staticmethod
    def _get_existing_log_dir_path() -> Optional[str]:
        log_dir = os.path.join(os.path.expanduser("~"), LOG_FOLDER_NAME)
        try:
            try:
                os.mkdir(log_dir)
            except FileExistsError:
                pass  # already there, possibly made a moment ago by another process
            if not os.path.isdir(log_dir):
                # A plain file in the folder's place can hold no log files: same as a folder that
                # cannot be made.
                raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), log_dir)
        except Exception as error:  # any failure leaves logging on the console
            print(f"{_LOG_FOLDER_WARNING}{error}")
            return None
        return log_dir

    @staticmethod
    def _handler_name_from_logger_name(logger_name: str) -> str:
        return f"{logger_name}_file_handler"


def _level_number(level) -> Any:
    # A level given by name compares as its number; a name logging does not know is left for setLevel to refuse.
    return logging.getLevelNamesMapping().get(level, level) if isinstance(level, str) else level


def _resolved(dotted_name: str) -> Any:
    module_name, _, attribute = dotted_name.rpartition(".")
    return getattr(importlib.import_module(module_name), attribute)


def _make_handler(
    entry: Dict[str, Any], formatters: Dict[str, logging.Formatter], handler_class: type
) -> logging.Handler:
    """A handler of `handler_class` (the package's own kind of the entry's "class") from an entry of the
    dictionary-configuration schema ("level", "formatter", and the class's own keywords; a value "ext://a.b"
    names an object to import)."""
    keywords = {key: value for key, value in entry.items() if key not in ("class", "level", "formatter")}
    for key, value in keywords.items():
        if isinstance(value, str) and value.startswith("ext://"):
            keywords[key] = _resolved(value[len("ext://"):])
    handler = handler_class(**keywords)
    if "level" in entry:
        handler.setLevel(entry["level"])
    if "formatter" in entry:
        handler.setFormatter(formatters[entry["formatter"]])
    return handler


get_logger = LoggerManager.get_and_update_logger


class ILogger:
    """
    Gives a derived class automatic default logging through its `_logger` attribute
    (e.g. self._logger.info(...)).
    """

    def __init__(self, logger_name: Optional[str] = None, verbosity: int = LoggerManager.DEFAULT_LOGGING_LEVEL):
        # Without a name, objects log through the logger of the module that defines their class.
        name = logger_name or type(self).__module__
        self._logger = LoggerManager.get_and_update_logger(name, verbosity)
