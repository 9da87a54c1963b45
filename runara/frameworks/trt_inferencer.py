"""`TRTInferencer`, the backend that runs TensorRT engines through `OrvelTRTEngineRunner`; the class exists only
where TensorRT and a GPU are usable, so importing it elsewhere fails with an ImportError."""
from logging import DEBUG
from os import linesep
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

import numpy as np

from runara.common.byte_order import in_native_byte_order
from runara.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from runara.common.data_classes.tensor_metadata import TensorMetadata
from runara.common.enums.benchmark_mode import TRTBenchmarkMode
from runara.common.enums.framework_type import FrameworkType
from runara.common.enums.inference_hardware import InferenceHardware
from runara.common.exceptions import (
    DTypeError,
    FailedToLoadCheckpointError,
    InputTypeError,
    InvalidInputDimensions,
    InvalidStaticBatchSize,
    MappingKeyError,
    MaxBatchSizeExceededError,
)
from runara.common.kept_interrupts import raise_interrupt_behind
from runara.common.mapping_lookup import safe_lookup
from runara.common.timers import get_timer
from runara.frameworks.base_inferencer import BENCHMARK_WARMUP_CALLS, BaseInferencer
from runara.frameworks.benchmark_run import RunningMoments
from runara.inference.config import TRT_VERSION

try:
    from runara.frameworks.engines.trt_engine import OrvelTRTEngineRunner

    _RUNNER_IMPORTED = True
except (AssertionError, ImportError) as import_error:
    raise_interrupt_behind(import_error)
    # Without TensorRT or a visible GPU the module stays importable but offers no inferencer, so an
    # importer of TRTInferencer gets an ImportError it can report.
    _RUNNER_IMPORTED = False


if _RUNNER_IMPORTED:

    class TRTInferencer(BaseInferencer):
        # The engine runner appends its copy times to the benchmark's telemetry mapping.
        _timed_passes_take_telemetry = True

        def __init__(
            self,
            checkpoint_file: str,
            static_batch_size: int = None,
            device: int = 0,
            inference_dtype: np.dtype = None,
            logging_verbosity=DEBUG,
            profiling: bool = False,
            concurrency=1,
            output_device=InferenceHardware.CPU,
            **kwargs,
        ):
            # Every field the loader reads is set before the base constructor loads the engine. Extra
            # keywords (the factory's inference_hardware and input_dims, a stray num_bindings) are dropped:
            # the model always runs on the GPU with the engine's own input shapes.
            self.model = None
            self._passed_logging_verbosity = logging_verbosity
            self.max_batch_size = None
            self.input_sizes_from_graph = None
            self.input_sizes_from_graph_without_bs = None
            if not isinstance(device, int):
                raise AssertionError("The device argument must be an integer.")
            self._device = device
            self._profiling = profiling
            self.num_bindings = concurrency
            self._output_device = output_device
            super().__init__(
                checkpoint_file=checkpoint_file,
                inference_hardware=InferenceHardware.GPU,
                input_dims=self.input_sizes_from_graph,
                static_batch_size=static_batch_size,
                inference_dtype=inference_dtype,
                logging_verbosity=logging_verbosity,
            )

        def _get_timer(self):
            return get_timer(self._inference_hardware, stream=self.model.default_stream)

        def _get_binding_metadata(self, idx: int) -> TensorMetadata:
            engine = self.model.engine
            name = engine.get_tensor_name(idx)
            return TensorMetadata(
                name=name,
                shape=tuple(engine.get_tensor_shape(name)),
                datatype=self.model.trt_dtype_to_np_type(engine.get_tensor_dtype(name)),
            )

        def _get_inputs_metadata(self) -> List[TensorMetadata]:
            return [self._get_binding_metadata(idx) for idx in self.model.input_binding_idxs]

        def _get_outputs_metadata(self) -> List[TensorMetadata]:
            return [self._get_binding_metadata(idx) for idx in self.model.output_binding_idxs]

        def _engine_max_batch_size(self) -> Optional[int]:
            # Engines no longer carry an implicit maximum batch: it is the batch input's largest admitted
            # batch, from the runner's optimization profile when that axis is dynamic; none without a batch axis.
            input_idxs = self.model.input_binding_idxs
            if not input_idxs or not self._batch_axes[self._batch_input]:
                return None
            engine = self.model.engine
            name = engine.get_tensor_name(input_idxs[self._batch_input])
            shape = tuple(engine.get_tensor_shape(name))
            if self.model.is_dynamic(shape):
                profile = self.model.optimization_profile_number
                return int(tuple(engine.get_tensor_profile_shape(name, profile)[2])[0])
            return int(shape[0])

        def get_framework_specific_metadata(self) -> Dict:
            engine = self.model.engine
            metadata = {
                "predict_example": "model.predict(model.example_inputs)",
                "name": engine.name,
                "device_memory_size": self._context_device_memory_size(),
                "max_batch_size": self._engine_max_batch_size(),
                "num_bindings": engine.num_io_tensors,
                "num_layers": engine.num_layers,
                "num_optimization_profiles": engine.num_optimization_profiles,
            }
            if self._profiling:
                metadata["layers_dataframe"] = self.get_layers_profile_dataframe()
            return metadata

        def _load_model(self):
            try:
                self.model = OrvelTRTEngineRunner(
                    trt_ckpt_path=self._checkpoint_source,
                    device=self._device,
                    inference_dtype=self._inference_dtype,
                    verbosity=self._passed_logging_verbosity,
                    profiling=self._profiling,
                    num_bindings=self.num_bindings,
                    output_device=self._output_device,
                )
                initial_inputs = self.model.initial_host_inputs[0]
                if not initial_inputs:
                    raise FailedToLoadCheckpointError("The TensorRT input sizes could not be inferred from the graph.")
                self._batch_input, self._batch_axes = self._inputs_with_a_batch_axis()
                batch_shape = initial_inputs[self._batch_input].shape
                self.max_batch_size = batch_shape[0] if self._batch_axes[self._batch_input] else None
                self.input_sizes_from_graph = [tuple(array.shape) for array in initial_inputs]
                self.input_sizes_from_graph_without_bs = [
                    shape[1:] if batched else shape
                    for shape, batched in zip(self.input_sizes_from_graph, self._batch_axes)
                ]
                # The engine's own dimensions, set past the check of caller-given ones: a scalar input, first or
                # not, has the empty shape.
                self._input_dims = self.input_sizes_from_graph_without_bs
            except (RuntimeError, ValueError) as error:
                raise self._translated_load_error(
                    error,
                    runtime_text=f"TensorRT ran into an error while loading the model.{linesep}Error: ",
                    value_text="TensorRT received an invalid value/arguement an error while loading the model: ",
                ) from error

        def _inputs_with_a_batch_axis(self) -> Tuple[int, List[bool]]:
            """The batch input, and for every input whether it leads with the batch axis. The batch input is the
            first that is not a scalar, and it leads with the batch when it has more than one axis; another input
            does when its leading axis is dynamic (it ranges over the profile) or shares the batch input's fixed
            leading size. Any other input (a scalar, a table of another size) is taken whole by every pass."""
            engine = self.model.engine
            shapes = [tuple(engine.get_tensor_shape(engine.get_tensor_name(index)))
                      for index in self.model.input_binding_idxs]
            lead = next((index for index, shape in enumerate(shapes) if shape), 0)
            reference = shapes[lead]
            return lead, [
                len(shape) > 1 if index == lead else
                bool(shape) and (shape[0] < 0 or (bool(reference) and reference[0] >= 0 and shape[0] == reference[0]))
                for index, shape in enumerate(shapes)
            ]

        def _has_batch_axis(self, index: int) -> bool:
            return self._batch_axes[index]

        def _assert_loaded_successfully(self):
            self._assert_checkpoint_component(self.model, "The TensorRT Engine did not load successfully.")
            self._assert_checkpoint_component(self.input_sizes_from_graph_without_bs, "The TensorRT input sizes.")
            self._assert_checkpoint_component(
                self.input_sizes_from_graph, "The TensorRT input sizes could not be inferred from the graph."
            )

        def fetch_model_input_dimensions(self) -> List[Tuple[int, ...]]:
            return self.input_sizes_from_graph_without_bs

        def get_layers_profile_dataframe(self):
            if not self._profiling:
                raise self._profiling_required_error("TRTInferencer")
            return self.model.layers_dataframe

        def fetch_model_batch_size(self) -> Optional[int]:
            # The shapes the runner prepared hold the profile's optimum for a dynamic batch, so this is the
            # batch the engine was tuned for, and the largest one predict admits.
            return self.max_batch_size

        def fetch_model_input_dtype(self) -> List[type]:
            return [array.dtype.type for array in self.model.initial_host_inputs[0]]

        def _input_handler(self, x: Union[np.ndarray, List, Dict]) -> List:
            # The engine copies an input's bytes as they lie: arrays in the other byte order are converted first.
            if isinstance(x, list):
                converted = [in_native_byte_order(value) for value in x]
                # The caller's list itself where nothing needed converting: no copy on the common path.
                return x if all(new is old for new, old in zip(converted, x)) else converted
            if isinstance(x, np.ndarray):
                return [in_native_byte_order(x)]
            if isinstance(x, dict):
                names = [meta.name for meta in self.inputs_metadata]
                inputs = [in_native_byte_order(safe_lookup(x, name)) for name in names]
                # A misspelt name beside the inputs would otherwise be dropped without a word.
                unknown = [name for name in x if name not in names]
                if unknown:
                    raise MappingKeyError(self._unknown_input_message(unknown, names))
                return inputs
            # Recognised by name, so a PyTorch tensor is accepted without importing PyTorch.
            if type(x).__name__ == "Tensor":
                return [x]
            annotation = self._input_handler.__annotations__["x"]
            raise InputTypeError(f"Supported input types: {annotation}, got {type(x).__name__}")

        def _is_backend_option(self, keyword: str, input_names) -> bool:
            # Keywords naming none of the model's inputs are the runner's (binding_index, telemetry_dict...).
            return keyword not in input_names

        def _inputs_by_keyword(self, x, kwargs: Dict) -> Tuple[Any, Dict]:
            """(the inputs, the runner's options): keywords naming the model's inputs make one mapping, `x=`
            among them on a model with an input named "x"; the other keywords are the runner's."""
            x, named, options = self._inputs_and_options(x, kwargs)
            if not named:
                if x is None:
                    raise TypeError("predict takes the model's inputs: an array, a list, a mapping or keywords")
                return x, options
            if x is not None:
                raise self._input_conflict_error()
            return named, options

        def predict(self, x=None, **kwargs):
            x, kwargs = self._inputs_by_keyword(x, kwargs)
            x = self._input_handler(x)
            self.verify_inputs(x)
            return self.model.run(x=x, **kwargs)

        def predict_async(self, x=None, **kwargs):
            x, kwargs = self._inputs_by_keyword(x, kwargs)
            x = self._input_handler(x)
            self.verify_inputs(x)
            return self.model._async_forward_pass(x=x, **kwargs)

        def verify_inputs(self, x):
            metadata = self.inputs_metadata
            if len(x) != len(metadata):
                names = [meta.name for meta in metadata]
                raise InvalidInputDimensions(f"The model has {len(metadata)} inputs {names}, but {len(x)} were given")
            indicators = self._dynamic_batch_size_indicators
            max_batch_size = self.max_batch_size
            for index, (inp, meta) in enumerate(zip(x, metadata)):
                if not (isinstance(inp, np.ndarray) or type(inp).__name__ == "Tensor"):
                    self._refuse_complex_for_real_input(meta.name, inp, meta.datatype)
                    raise InputTypeError(
                        f"Input '{meta.name}' must be a NumPy array or a torch tensor, not {type(inp).__name__}"
                    )
                expected_dtype = meta.datatype
                if type(inp).__name__ == "Tensor":
                    # The element type's own name must match: "torch.uint8" is not an int8 input.
                    dtype_matches = str(inp.dtype).rpartition(".")[2] == str(expected_dtype)
                else:
                    dtype_matches = inp.dtype == expected_dtype
                if not dtype_matches:
                    # A complex value for an input of real numbers is refused as every backend refuses it. Checked
                    # only here: the engine takes no element type but its input's own.
                    self._refuse_complex_for_real_input(meta.name, inp, meta.datatype)
                    raise DTypeError(f"Expected input dtype [{expected_dtype}], got [{inp.dtype}]")

                if not self._batch_axes[index]:
                    # Taken whole: every axis is checked, and no batch limit applies.
                    expected_shape, given_shape = list(meta.shape), list(inp.shape)
                    if len(given_shape) != len(expected_shape) or any(
                            expected != received and expected not in indicators
                            for expected, received in zip(expected_shape, given_shape)):
                        raise InvalidInputDimensions(f"Expected input shape {expected_shape}, got {given_shape}")
                    continue
                if not inp.shape:
                    raise InvalidInputDimensions(
                        f"Expected input shape {list(meta.shape)} (batch first), got a scalar for input '{meta.name}'"
                    )
                # The axes are counted before any is read as the batch: an array of another rank has no batch
                # to compare.
                if len(inp.shape) != len(meta.shape):
                    raise InvalidInputDimensions(
                        f"Expected input shape {list(meta.shape)} (batch first), got {list(inp.shape)} for input "
                        f"'{meta.name}': the number of axes differs ({len(inp.shape)} instead of {len(meta.shape)})"
                    )
                input_batch_size, *input_shape = inp.shape
                meta_batch_size, *meta_shape = meta.shape
                if input_batch_size != meta_batch_size and meta_batch_size not in indicators:
                    raise InvalidStaticBatchSize(f"Expected batch size [{meta_batch_size}], got [{input_batch_size}]")
                # A first input without a batch axis has no maximum batch to exceed.
                if max_batch_size is not None and input_batch_size > max_batch_size:
                    raise MaxBatchSizeExceededError(
                        f"Batch size [{input_batch_size}] exceeds maximum allowed by model [{max_batch_size}]"
                    )
                if meta_shape != input_shape:
                    for expected, received in zip(meta_shape, input_shape):
                        if expected != received and expected not in indicators:
                            raise InvalidInputDimensions(f"Expected input shape {meta_shape}, got {input_shape}")
            return x

        def _forward_pass(self, x, *, synchronize: bool = True, **kwargs):
            # Runs on what earlier passes left in binding set 0's device buffers: no copy either way.
            return self.model._forward_pass(synchronize=synchronize)

        def _dispose_all_resources(self):
            self._drop_resources("model")

        def _benchmark_loop(
            self,
            *,
            benchmark_iter: Iterable[int],
            include_io: bool = True,
            benchmark_mode: TRTBenchmarkMode = TRTBenchmarkMode.DEFAULT,
            **predict_args,
        ) -> Tuple[float, float]:
            if not include_io:
                self._place_on_binding_set_zero(predict_args["x"])
            if benchmark_mode == TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED:
                return super()._benchmark_loop(benchmark_iter=benchmark_iter, include_io=include_io, **predict_args)
            if benchmark_mode == TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC:
                return self._benchmark_loop_single_context_async(
                    benchmark_iter=benchmark_iter, include_io=include_io, **predict_args
                )
            raise NotImplementedError(f"Benchmark logic not implemented for this mode: {benchmark_mode}")

        def _place_on_binding_set_zero(self, x) -> None:
            # Copy-free passes run at binding set 0's shapes and on what its buffers hold: those must be the
            # benchmark's inputs, whose batch the record reports, however many warm-up passes put them there.
            x = self._input_handler(x)
            if self.model.x_does_not_match_current_engine_binding_shapes(x, 0):
                self.predict(x)

        def _benchmark_loop_single_context_async(
            self, *, benchmark_iter: Iterable[int], include_io: bool = True, **predict_args
        ) -> Tuple[float, float]:
            # Four passes stay queued on binding set 0's stream, so the device never waits for the host;
            # each time is the device interval of one pass.
            backlog_size = 4
            execution_backlog = []
            forward_pass_times = RunningMoments()
            try:
                for _ in range(backlog_size):
                    execution_backlog.append(self._forward_pass(synchronize=False, **predict_args))
                for _ in benchmark_iter:
                    forward_pass_times.append(execution_backlog.pop(0).wait())
                    execution_backlog.append(self._forward_pass(synchronize=False, **predict_args))
                while execution_backlog:
                    forward_pass_times.append(execution_backlog.pop(0).wait())
            except BaseException:
                # No pass of this benchmark may still run on the device once the error reaches the caller.
                for handle in execution_backlog:
                    try:
                        handle.wait()
                    except Exception:
                        pass
                raise
            return forward_pass_times.mean_and_variance()

        def benchmark(
            self,
            batch_size: int = None,
            input_dimensions: Tuple = None,
            duration_sec: Optional[float] = None,
            repetitions: Optional[int] = None,
            warmup_calls: int = BENCHMARK_WARMUP_CALLS,
            include_io=True,
            dtype: np.dtype = None,
            telemetry_dict: Optional[Dict] = None,
            benchmark_mode: TRTBenchmarkMode = TRTBenchmarkMode.DEFAULT,
            **predict_args,
        ) -> ModelBenchmarks:
            # The caller's telemetry_dict is never filled: each measured run keeps running figures of its own.
            if benchmark_mode == TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC:
                include_io = False
            common = dict(
                batch_size=batch_size,
                input_dimensions=input_dimensions,
                duration_sec=duration_sec,
                repetitions=repetitions,
                warmup_calls=warmup_calls,
                dtype=dtype,
                include_io=include_io,
                benchmark_mode=benchmark_mode,
            )
            if not include_io:
                return super().benchmark(**common, **predict_args)

            telemetry = {"h_to_d": RunningMoments(), "d_to_h": RunningMoments()}
            record = super().benchmark(**common, telemetry_dict=telemetry, **predict_args)
            benchmark_results_dict = record.dict()
            for copy in ("h_to_d", "d_to_h"):
                mean, variance = telemetry[copy].mean_and_variance()
                benchmark_results_dict[f"{copy}_mean"] = mean
                benchmark_results_dict[f"{copy}_variance"] = variance
            return ModelBenchmarks(**benchmark_results_dict)

        @property
        def framework_type(self) -> FrameworkType:
            return FrameworkType.TENSORRT

        @property
        def framework_version(self) -> str:
            return TRT_VERSION

        def _context_device_memory_size(self) -> int:
            # The activation memory of one execution context; `device_memory_size_v2` first came with
            # TensorRT 10.1, and `device_memory_size` is gone from 11.
            engine = self.model.engine
            size = getattr(engine, "device_memory_size_v2", None)
            return engine.device_memory_size if size is None else size

        def _get_model_size(self) -> float:
            # Every binding set runs on an execution context of its own, each holding its own activation memory.
            return self._context_device_memory_size() * self.model.num_binding_sets / 1048576
