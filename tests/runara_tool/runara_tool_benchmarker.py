"""The benchmark subcommand: a parent that runs one child process of the tool per model file and batch size,
and the measurement each child makes through runara (imported only there)."""
import datetime
import json
import os
import subprocess
import sys

from .runara_tool_errors import ToolError
from .runara_tool_logger import ToolLogger
from .runara_tool_parser import ToolParser

BENCHMARK_DATE_FORMAT = "%d/%m/%Y %H:%M:%S"
DEFAULT_REPETITIONS_TEXT = "RUNARA DEFAULT"


def _model_name(path: str) -> str:
    """File name without its last extension; a name with only leading dots before its last dot keeps it."""
    base_name = os.path.basename(path)
    stem, extension = os.path.splitext(base_name)
    return stem if extension else base_name


def _child_path_argument(path: str) -> str:
    """`path` as the value of a child's option: a value that begins with "-" would be read as an option."""
    return os.path.join(os.curdir, path) if path.startswith("-") else path


def _is_shape_list(value) -> bool:
    def is_shape(shape) -> bool:
        return isinstance(shape, list) and all(_is_whole_number(d) for d in shape)

    return isinstance(value, list) and all(is_shape(shape) for shape in value)


def _is_whole_number(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _entry_problem(entry):
    """What is wrong with one model's metadata entry, or None."""
    if not isinstance(entry, dict):
        return f'the entry must be an object such as {{"framework": "onnx"}}; got {entry!r}'
    framework = entry.get("framework")
    if framework is not None and not isinstance(framework, str):
        return f'"framework" must be a framework name such as "onnx"; got {framework!r}'
    input_dims = entry.get("input_dims")
    if input_dims and not _is_shape_list(input_dims):
        return (
            '"input_dims" must be a list of input shapes, one list of whole numbers per input, such as '
            f"[[3, 224, 224]]; got {input_dims!r}"
        )
    batch_size = entry.get("batch_size")
    if batch_size is not None and not (_is_whole_number(batch_size) and batch_size >= 1):
        return f'"batch_size" must be a whole number of at least 1; got {batch_size!r}'
    return None


def read_models_metadata(path: str) -> dict:
    """The metadata file's entries, checked whole before any model is measured; UTF-8, with or without the
    byte-order mark that editors on some systems write."""
    if not os.path.exists(path):
        raise ToolError("Could not find provided model metadata file: " + path)
    try:
        with open(path, encoding="utf-8-sig") as metadata:
            models_metadata = json.load(metadata)
    except OSError as error:
        raise ToolError(f"Could not read the metadata file {path}: {error.strerror}") from error
    except UnicodeDecodeError as error:
        raise ToolError(f"The metadata file {path} is not UTF-8 text: {error}") from error
    except json.JSONDecodeError as error:
        raise ToolError(f"The metadata file {path} is not valid JSON: {error}") from error
    if not isinstance(models_metadata, dict):
        raise ToolError(
            f"The metadata file {path} must hold a JSON object with one entry per model; got {models_metadata!r:.80}"
        )
    for model_name, entry in models_metadata.items():
        problem = _entry_problem(entry)
        if problem:
            raise ToolError(f'Metadata file {path}, model "{model_name}": {problem}')
    return models_metadata


class ToolBenchmarker:
    def __init__(self, parsed_args, main_path: str):
        self._passed_args = parsed_args
        self._script_path = os.path.abspath(main_path)
        self._is_child_process = parsed_args.is_child_process
        self._infer_framework = parsed_args.infer_framework
        self._batch_sizes = parsed_args.batch_sizes
        self._repetitions = parsed_args.repetitions
        self._iterate_dir = parsed_args.model_dir is not None
        self._framework = parsed_args.framework
        self._benchmarking_path = parsed_args.model_dir if self._iterate_dir else parsed_args.model_file
        self._models_per_process = parsed_args.models_per_process
        self._metadata_file = parsed_args.metadata_file
        self._models_metadata = None
        self._initialize_model_metadata()
        self.logger = ToolLogger(parsed_args.log_path, parsed_args.csv_path)

    def execute(self) -> None:
        with self.logger:
            if self._is_child_process:
                self.__benchmark_model_and_log_results()
            else:
                self.__run_children()

    def _initialize_model_metadata(self) -> None:
        self._models_metadata = read_models_metadata(self._metadata_file) if self._metadata_file else None

    def __model_paths(self):
        if not self._iterate_dir:
            if self._metadata_file and os.path.basename(self._metadata_file) == os.path.basename(
                self._benchmarking_path
            ):
                raise ToolError("Metadata and model file must be different!")
            return [self._benchmarking_path]
        # The run's own outputs and metadata may sit in the folder; they are no models.
        own_files = {
            os.path.realpath(path)
            for path in (self.logger.log_path, self.logger.csv_path, self._metadata_file)
            if path
        }
        try:
            entries = sorted(os.listdir(self._benchmarking_path))
        except OSError as error:
            raise ToolError(f"Could not list the model folder {self._benchmarking_path}: {error.strerror}") from error
        paths = []
        for entry in entries:
            path = os.path.join(self._benchmarking_path, entry)
            if entry.startswith(".") or os.path.realpath(path) in own_files:
                continue
            paths.append(path)
        return paths

    def __run_children(self) -> None:
        self.__check_table_folder()
        failed_runs, all_runs = 0, 0
        for model_file in self.__model_paths():
            for batch_size in self.__batch_sizes_of(model_file):
                command = self.__command_parameters(batch_size=batch_size, model_file=model_file)
                spawn_result = self.__spawn_synchronous_child_proc(command=command)
                all_runs += 1
                if spawn_result.returncode != 0:
                    failed_runs += 1
                    self.logger.log_benchmark_error(spawn_result)
        if failed_runs:
            sys.exit(f"{failed_runs} of {all_runs} benchmark runs failed; see the log {self.logger.log_path}")

    def __check_table_folder(self) -> None:
        # Each child appends its row only after measuring: a missing folder would fail every child, each after
        # its whole measurement.
        folder = os.path.dirname(os.path.realpath(self.logger.csv_path))
        if not os.path.isdir(folder):
            raise ToolError(
                f"The folder of --csv_path {self.logger.csv_path} does not exist: make "
                f"{os.path.dirname(self.logger.csv_path)} first."
            )

    def __batch_sizes_of(self, model_file: str):
        """The batch sizes measured for one model: its metadata entry's, once, or those of --batch_sizes."""
        entry = (self._models_metadata or {}).get(_model_name(model_file))
        if entry is not None and entry.get("batch_size") is not None:
            return [str(entry["batch_size"])]
        return self._batch_sizes

    def __command_parameters(self, batch_size: str, model_file: str):
        command = [sys.executable, self._script_path, ToolParser.BENCHMARK_SUBCOMMAND, ToolParser.CHILD_PROCESS_FLAG]
        if self._infer_framework:
            command.append("--infer_framework")
        elif self._framework:
            command += ["--framework", self._framework]
        if self._metadata_file:
            command += ["--metadata_file", _child_path_argument(self._metadata_file)]
        if self._repetitions:
            command += ["--repetitions", self._repetitions]
        command += [
            "--model_file", _child_path_argument(model_file),
            "--batch_sizes", batch_size,
            "--log_path", _child_path_argument(self.logger.log_path),
            "--csv_path", _child_path_argument(self.logger.csv_path),
            "--models_per_process", str(self._models_per_process),
        ]
        return command

    @classmethod
    def __spawn_synchronous_child_proc(cls, command):
        return subprocess.run(command, capture_output=True, text=True)

    def __resolve_measurement(self):
        """Framework, batch size and input dimensions of the child's model, or None after logging an expected skip."""
        batch_size = int(self._batch_sizes[0])
        input_dims = None
        if self._models_metadata:
            entry = self._models_metadata.get(_model_name(self._benchmarking_path))
            if entry is None:
                self.logger.add_error_to_logging_buffer(
                    "Could not get metadata or framework for:\t" + self._benchmarking_path
                )
                return None
            framework = entry.get("framework") or self._framework
            input_dims = entry.get("input_dims")
            if input_dims:
                # runara takes one tuple per input; JSON gives lists.
                input_dims = [tuple(shape) for shape in input_dims]
            if entry.get("batch_size") is not None:
                batch_size = entry["batch_size"]
        elif self._infer_framework:
            try:
                framework = ToolParser.infer_framework_from_model(self._benchmarking_path)
            except ValueError:
                self.logger.add_error_to_logging_buffer(
                    "Failed to infer framework type from path: " + self._benchmarking_path
                )
                return None
        else:
            framework = self._framework
        return framework, batch_size, input_dims

    def __benchmark_model_and_log_results(self) -> None:
        resolved = self.__resolve_measurement()
        if resolved is None:
            return
        framework, batch_size, input_dims = resolved
        import runara

        models_dict = {}
        for load_index in range(self._models_per_process):
            load_arguments = {"model_path": self._benchmarking_path, "framework_type": framework}
            if input_dims:
                load_arguments["input_dims"] = input_dims
            loaded_model = runara.load(**load_arguments)
            if self._repetitions is None:
                benchmark_results = loaded_model.benchmark(batch_size=batch_size)
            else:
                benchmark_results = loaded_model.benchmark(batch_size, repetitions=int(self._repetitions))
            models_dict[load_index] = loaded_model
            # LoadedModel has no public accessor for its backend.
            inference_hardware = loaded_model._LoadedModel__inferencer._inference_hardware.value.upper()
            row = self.__prep_results_for_logging(
                benchmark_results, framework, runara.__version__, inference_hardware
            )
            self.logger.log_benchmark_success(row)

    def __prep_results_for_logging(self, benchmark_results, framework, runara_version, inference_hardware):
        result_dict = {}
        for name, value in benchmark_results.dict().items():
            result_dict[name.replace("_", " ").title()] = value
        result_dict["Model"] = os.path.basename(self._benchmarking_path)
        result_dict["Framework"] = framework
        result_dict["Repetitions"] = self._repetitions if self._repetitions is not None else DEFAULT_REPETITIONS_TEXT
        result_dict["Runara Version"] = runara_version
        result_dict["Benchmark Date"] = datetime.datetime.now().strftime(BENCHMARK_DATE_FORMAT)
        result_dict["Inference Hardware"] = inference_hardware
        return result_dict
