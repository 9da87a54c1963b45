import copy
import errno
import importlib
import logging
import logging.handlers
import os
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


class LoggerManager:
    """
    A static class that oversees all of the package's loggers and their configurations. It creates new
    loggers with default or given configurations, and updates existing loggers and their configuration,
    which is done while a new model is loaded.

    Only the package's own loggers are configured. The root logger and every handler that the host
    application installed belong to the application and are never touched: the package's loggers do not
    propagate, so their records are printed once, by their own handlers.
    """

    _config_dict: Dict[str, Any] = DEFAULT_LOGGING_CONFIGURATION
    DEFAULT_LOGGING_LEVEL = logging.INFO
    DEFAULT_MAX_BYTES = 10485760
    DEFAULT_BACKUP_LOG_COUNT = 20

    # Handlers made by the last application, by entry name; replaced as a whole by the next one.
    _installed_handlers: Dict[str, logging.Handler] = {}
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
            return logging.getLogger(logger_name)

    @classmethod
    def _update_logging_configs(cls, logger_name: str, log_level: int, max_bytes: int) -> None:
        with cls._lock:
            log_dir = cls._get_existing_log_dir_path()
            if log_dir is not None:
                handler_name = cls._handler_name_from_logger_name(logger_name)
                cls._config_dict["handlers"][handler_name] = {
                    "class": "logging.handlers.RotatingFileHandler",
                    "level": log_level,
                    "formatter": "fileFormatter",
                    "filename": os.path.join(log_dir, f"{logger_name}.log"),
                    "maxBytes": max_bytes,
                    "backupCount": cls.DEFAULT_BACKUP_LOG_COUNT,
                    "encoding": "utf8",
                }
                cls._config_dict["loggers"][logger_name] = {
                    "level": log_level,
                    "handlers": ["console", handler_name],
                    "propagate": False,
                }
                root_handlers = cls._config_dict["root"]["handlers"]
                if handler_name not in root_handlers:
                    root_handlers.append(handler_name)
                cls._apply(cls._config_dict)
            else:
                cls._config_dict["loggers"][logger_name] = {
                    "level": log_level,
                    "handlers": ["console"],
                    "propagate": False,
                }
                # File handlers written while the folder was usable stay in the live configuration; applying
                # them now would fail to reopen their files, so the console-only view is applied instead.
                cls._apply(cls._console_only_view(cls._config_dict))

    @classmethod
    def _apply(cls, config: Dict[str, Any]) -> None:
        """Make every handler of `config` anew and give each of the package's loggers its entry.

        When a handler cannot be made (a log file that cannot be opened) the error reaches the caller and
        the loggers keep the handlers of the previous application.
        """
        formatters = {name: logging.Formatter(entry.get("format"), entry.get("datefmt"))
                      for name, entry in config["formatters"].items()}
        made: Dict[str, logging.Handler] = {}
        try:
            for name, entry in config["handlers"].items():
                made[name] = _make_handler(entry, formatters)
        except BaseException:
            _close(made.values())
            raise
        previous = cls._installed_handlers
        for logger_name, entry in config["loggers"].items():
            logger = logging.getLogger(logger_name)
            for handler in list(logger.handlers):
                if handler in previous.values():
                    logger.removeHandler(handler)
            for handler_name in entry["handlers"]:
                logger.addHandler(made[handler_name])
            logger.setLevel(entry["level"])
            logger.propagate = entry["propagate"]
        cls._installed_handlers = made
        _close(previous.values())

    @staticmethod
    def _console_only_view(config: Dict[str, Any]) -> Dict[str, Any]:
        view = copy.deepcopy(config)
        file_handlers = {name for name in view["handlers"] if name != "console"}
        for name in file_handlers:
            del view["handlers"][name]
        for entry in [view["root"], *view["loggers"].values()]:
            entry["handlers"] = [name for name in entry["handlers"] if name not in file_handlers]
        return view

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


def _resolved(dotted_name: str) -> Any:
    module_name, _, attribute = dotted_name.rpartition(".")
    return getattr(importlib.import_module(module_name), attribute)


def _make_handler(entry: Dict[str, Any], formatters: Dict[str, logging.Formatter]) -> logging.Handler:
    """A handler from an entry of the dictionary-configuration schema ("class", "level", "formatter", and
    the class's own keywords; a value "ext://a.b" names an object to import)."""
    keywords = {key: value for key, value in entry.items() if key not in ("class", "level", "formatter")}
    for key, value in keywords.items():
        if isinstance(value, str) and value.startswith("ext://"):
            keywords[key] = _resolved(value[len("ext://"):])
    handler = _resolved(entry["class"])(**keywords)
    if "level" in entry:
        handler.setLevel(entry["level"])
    if "formatter" in entry:
        handler.setFormatter(formatters[entry["formatter"]])
    return handler


def _close(handlers) -> None:
    for handler in handlers:
        try:
            handler.flush()
        except (OSError, ValueError):
            pass  # a stream closed by someone else: nothing left to flush
        handler.close()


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
