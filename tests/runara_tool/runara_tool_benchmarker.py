"""The benchmark subcommand: a parent that runs one child process of the tool per model file and batch size,
and the measurement each child makes through runara (imported only there)."""
import datetime
import json
import os
import subprocess
import sys

from .runara_tool_errors import ToolError
from .runara_tool_json import read_json_file
from .runara_tool_logger import ToolLogger, check_appendable_table
from .runara_tool_parser import RUNARA_FRAMEWORKS, ToolParser

BENCHMARK_DATE_FORMAT = "%d/%m/%Y %H:%M:%S"
DEFAULT_REPETITIONS_TEXT = "RUNARA DEFAULT"
METADATA_KEYS = ("framework", "input_dims", "batch_size")
# Files the log or the table must never be written into: the suffixes of the suffix table, and OpenVINO weights.
OPENVINO_WEIGHTS_SUFFIX = ".bin"
# How a child tells the parent that its model takes one fixed batch, and which: its exit status, and a last line
# of its output naming the batch. The parent then measures no other batch size of that model.
FIXED_BATCH_EXIT_STATUS = 3
FIXED_BATCH_LINE_PREFIX = "fixed batch size: "
MODEL_FILE_SUFFIXES = tuple("." + suffix for suffix in ToolParser.SUFFIX_TO_FRAMEWORK_TRANS) + (
    OPENVINO_WEIGHTS_SUFFIX,
)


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
    unknown = [key for key in entry if key not in METADATA_KEYS]
    if unknown:
        return f'unknown key "{unknown[0]}"; an entry holds only "framework", "input_dims" and "batch_size"'
    framework = entry.get("framework")
    if framework is not None and not isinstance(framework, str):
        return f'"framework" must be a framework name such as "onnx"; got {framework!r}'
    if framework and framework not in RUNARA_FRAMEWORKS:
        return f'unknown framework "{framework}"; runara loads {", ".join(RUNARA_FRAMEWORKS)}'
    input_dims = entry.get("input_dims")
    if input_dims and not _is_shape_list(input_dims):
        return (
            '"input_dims" must be a list of input shapes, one list of whole numbers per input, such as '
            f"[[3, 224, 224]]; got {input_dims!r}"
        )
    if input_dims and any(not shape or min(shape) < 1 for shape in input_dims):
        return (
            '"input_dims" holds an impossible input shape: each needs at least one dimension, every dimension a '
            f"whole number of at least 1; got {input_dims!r}"
        )
    batch_size = entry.get("batch_size")
    if batch_size is not None and not (_is_whole_number(batch_size) and batch_size >= 1):
        return f'"batch_size" must be a whole number of at least 1; got {batch_size!r}'
    return None


def _same_file(path: str, other: str) -> bool:
    """Whether two paths name one file: the same path behind links, or another name (a hard link) of it."""
    if os.path.realpath(path) == os.path.realpath(other):
        return True
    try:
        return os.path.samefile(path, other)
    except OSError:
        return False


def _is_openvino_weights(path: str) -> bool:
    """An OpenVINO .bin beside the .xml of its name: the weights that description loads, no model of its own."""
    stem, suffix = os.path.splitext(path)
    return suffix == OPENVINO_WEIGHTS_SUFFIX and os.path.isfile(stem + ".xml")


def read_models_metadata(path: str) -> dict:
    """The metadata file's entries, checked whole before any model is measured."""
    if not os.path.exists(path):
        raise ToolError("Could not find provided model metadata file: " + path)
    try:
        models_metadata = read_json_file(path, "The metadata file", "no model entry needs more than a few levels")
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


def _fixed_batch_refusal(model_file: str, fixed_batch_size: int, batch_size) -> str:
    return f"Not benchmarked at batch size {batch_size}: {model_file} takes a fixed batch of {fixed_batch_size}"


def _reported_fixed_batch_size(child_output: str):
    """The fixed batch size a child's last output line names; None where it names none."""
    lines = child_output.strip().splitlines()
    if lines and lines[-1].startswith(FIXED_BATCH_LINE_PREFIX):
        text = lines[-1][len(FIXED_BATCH_LINE_PREFIX):]
        if text.isascii() and text.isdigit():
            return int(text)
    return None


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
        if self._framework is not None and self._framework not in RUNARA_FRAMEWORKS:
            raise ToolError(f'Unknown --framework "{self._framework}": runara loads {", ".join(RUNARA_FRAMEWORKS)}.')
        if not self._is_child_process:
            # Checked before the log file is opened: nothing is written until the run can go through.
            self.__refuse_outputs_over_inputs(parsed_args.log_path, parsed_args.csv_path)
            self.__check_table_folder(parsed_args.csv_path)
            if self._iterate_dir and self._models_metadata:
                self.__refuse_models_sharing_an_entry(self.__model_paths(parsed_args.log_path, parsed_args.csv_path))
        self.logger = ToolLogger(parsed_args.log_path, parsed_args.csv_path)

    def execute(self) -> None:
        with self.logger:
            if self._is_child_process:
                self.__benchmark_model_and_log_results()
            else:
                self.__run_children()

    def _initialize_model_metadata(self) -> None:
        self._models_metadata = read_models_metadata(self._metadata_file) if self._metadata_file else None

    def __refuse_outputs_over_inputs(self, log_path: str, csv_path: str) -> None:
        """Refuses a log or table path that names the model, a model of the folder, the metadata file or the other
        output: appending to it would destroy it."""
        inputs = []
        if self._iterate_dir:
            for path in self.__folder_entries():
                if path.endswith(MODEL_FILE_SUFFIXES) or _model_name(path) in (self._models_metadata or {}):
                    inputs.append((path, f"the model {path} of --model_dir"))
        else:
            inputs.append((self._benchmarking_path, f"the model file {self._benchmarking_path}"))
        if self._metadata_file:
            inputs.append((self._metadata_file, f"the metadata file {self._metadata_file}"))
        outputs = [("--log_path", log_path, "the log"), ("--csv_path", csv_path, "result rows")]
        for option, path, written in outputs:
            others = inputs + [(other, f"the {other_option} file {other}") for other_option, other, _ in outputs
                               if other_option != option]
            refusal = f"{written} would be written into it. Give another path."
            for other, what in others:
                if _same_file(path, other):
                    raise ToolError(f"{option} {path} is {what}: {refusal}")
            # Another model, not benchmarked in this run, is destroyed all the same.
            if os.path.isfile(path) and path.endswith(MODEL_FILE_SUFFIXES):
                raise ToolError(f"{option} {path} is a model file: {refusal}")

    def __folder_entries(self):
        try:
            entries = sorted(os.listdir(self._benchmarking_path))
        except OSError as error:
            raise ToolError(f"Could not list the model folder {self._benchmarking_path}: {error.strerror}") from error
        return [os.path.join(self._benchmarking_path, entry) for entry in entries if not entry.startswith(".")]

    def __refuse_models_sharing_an_entry(self, model_paths) -> None:
        """Refuses a folder where models of one name but another suffix (k3.keras, k3.tflite) would both be measured
        by the one metadata entry of that name: its framework fits one of them at most."""
        by_entry = {}
        for path in model_paths:
            if _model_name(path) in self._models_metadata:
                by_entry.setdefault(_model_name(path), []).append(path)
        for name, paths in by_entry.items():
            if len(paths) > 1:
                listed = ", ".join(paths[:-1]) + " and " + paths[-1]
                raise ToolError(
                    f'The models {listed} share the entry "{name}" of the metadata file {self._metadata_file}, '
                    "which describes one model: rename all but one of them, or move them to another folder."
                )

    def __model_paths(self, log_path: str, csv_path: str):
        if not self._iterate_dir:
            if self._metadata_file and os.path.basename(self._metadata_file) == os.path.basename(
                self._benchmarking_path
            ):
                raise ToolError("Metadata and model file must be different!")
            return [self._benchmarking_path]
        # The run's own outputs and metadata may sit in the folder; they are no models.
        own_files = [path for path in (log_path, csv_path, self._metadata_file) if path]
        return [
            path for path in self.__folder_entries()
            if not any(_same_file(path, own_file) for own_file in own_files) and not _is_openvino_weights(path)
        ]

    def __run_children(self) -> None:
        self.logger.remove_interrupted_rewrites()
        failed_runs, all_runs = 0, 0
        for model_file in self.__model_paths(self.logger.log_path, self.logger.csv_path):
            skip_reason = self.__skip_reason(model_file)
            if skip_reason is not None:
                # Reported without a child: a model that is not measured is neither a run nor a failure.
                self.logger.add_error_to_logging_buffer(skip_reason)
                continue
            fixed_batch_size = None
            for batch_size in self.__batch_sizes_of(model_file):
                all_runs += 1
                if fixed_batch_size is not None and int(batch_size) != fixed_batch_size:
                    # A child would only be refused as the last one was: the refusal is logged without one.
                    failed_runs += 1
                    self.logger.add_error_to_logging_buffer(
                        _fixed_batch_refusal(model_file, fixed_batch_size, batch_size)
                    )
                    continue
                command = self.__command_parameters(batch_size=batch_size, model_file=model_file)
                spawn_result = self.__spawn_synchronous_child_proc(command=command)
                reported = None
                if spawn_result.returncode == FIXED_BATCH_EXIT_STATUS:
                    reported = _reported_fixed_batch_size(spawn_result.stdout)
                if reported is not None:
                    # The child logged its refusal, one line.
                    failed_runs += 1
                    fixed_batch_size = reported
                elif spawn_result.returncode != 0:
                    failed_runs += 1
                    self.logger.log_benchmark_error(spawn_result)
        if not all_runs:
            what = (
                f"the folder {self._benchmarking_path} holds no model to benchmark" if self._iterate_dir
                else f"{self._benchmarking_path} was skipped"
            )
            raise ToolError(f"Nothing was benchmarked: {what}; see the log {self.logger.log_path}.")
        if failed_runs:
            sys.exit(f"{failed_runs} of {all_runs} benchmark runs failed; see the log {self.logger.log_path}")

    def __skip_reason(self, model_file: str):
        """Why a model is not measured (no metadata entry, a suffix the table lacks, OpenVINO weights), or None."""
        framework = self._framework
        if self._models_metadata:
            entry = self._models_metadata.get(_model_name(model_file))
            if entry is None:
                return "Could not get metadata or framework for:\t" + model_file
            framework = entry.get("framework") or framework
        elif self._infer_framework:
            try:
                ToolParser.infer_framework_from_model(model_file)
            except ValueError:
                return "Failed to infer framework type from path: " + model_file
        if framework == "openvino" and model_file.endswith(OPENVINO_WEIGHTS_SUFFIX):
            return "OpenVINO weights without the description (.xml) of their name, not benchmarked: " + model_file
        return None

    @staticmethod
    def __check_table_folder(csv_path: str) -> None:
        # Each child appends its row only after measuring: a table that cannot take it would fail every child,
        # each after its whole measurement.
        folder = os.path.dirname(os.path.realpath(csv_path))
        if not os.path.isdir(folder):
            raise ToolError(
                f"The folder of --csv_path {csv_path} does not exist: make {os.path.dirname(csv_path)} first."
            )
        check_appendable_table(csv_path)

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
        skip_reason = self.__skip_reason(self._benchmarking_path)
        if skip_reason is not None:
            self.logger.add_error_to_logging_buffer(skip_reason)
            return None
        if self._models_metadata:
            entry = self._models_metadata[_model_name(self._benchmarking_path)]
            framework = entry.get("framework") or self._framework
            input_dims = entry.get("input_dims")
            if input_dims:
                # runara takes one tuple per input; JSON gives lists.
                input_dims = [tuple(shape) for shape in input_dims]
            if entry.get("batch_size") is not None:
                batch_size = entry["batch_size"]
        elif self._infer_framework:
            framework = ToolParser.infer_framework_from_model(self._benchmarking_path)
        else:
            framework = self._framework
        return framework, batch_size, input_dims

    def __benchmark_model_and_log_results(self) -> None:
        resolved = self.__resolve_measurement()
        if resolved is None:
            return
        framework, batch_size, input_dims = resolved
        import runara
        from runara.frameworks.benchmark_run import FixedBatchSizeError

        models_dict = {}
        for load_index in range(self._models_per_process):
            load_arguments = {"model_path": self._benchmarking_path, "framework_type": framework}
            if input_dims:
                load_arguments["input_dims"] = input_dims
            loaded_model = runara.load(**load_arguments)
            try:
                if self._repetitions is None:
                    benchmark_results = loaded_model.benchmark(batch_size=batch_size)
                else:
                    benchmark_results = loaded_model.benchmark(batch_size, repetitions=int(self._repetitions))
            except FixedBatchSizeError as refusal:
                self.logger.add_error_to_logging_buffer(
                    _fixed_batch_refusal(self._benchmarking_path, refusal.fixed_batch_size, batch_size)
                )
                print(f"{FIXED_BATCH_LINE_PREFIX}{refusal.fixed_batch_size}")
                sys.exit(FIXED_BATCH_EXIT_STATUS)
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
