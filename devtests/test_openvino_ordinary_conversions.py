"""Networks as users convert them (torchvision models from torch and through ONNX, a Keras SavedModel, 4-bit weights,
shape arithmetic) load through the front door with no refusal or warning from any load check, and predict exactly
what OpenVINO's own compile of the same file predicts."""
import openvino
import pytest
from openvino.properties.hint import inference_precision

import runara
from devtests.fixtures.openvino_conversions import ORDINARY_CONVERSIONS
from runara.frameworks.openvino_safety.described_network import refuse_layers_crashing_openvinos_reader


@pytest.mark.parametrize("name", ORDINARY_CONVERSIONS)
def test_ordinary_conversions_load_quietly_and_predict_as_openvino_does(tmp_path, caplog, name):
    xml, inputs = ORDINARY_CONVERSIONS[name](tmp_path)
    refuse_layers_crashing_openvinos_reader(xml, xml)
    with caplog.at_level("WARNING"):
        model = runara.load(str(xml), framework_type="openvino")
        predicted = model.predict(inputs)
    assert not [record for record in caplog.records if record.levelno >= 30], caplog.text
    # The backend compiles a float32 network at float32 (OpenVINO's CPU default may compute it in bfloat16).
    expected = openvino.Core().compile_model(str(xml), "CPU", {inference_precision: openvino.Type.f32})(inputs)
    predicted = predicted if isinstance(predicted, list) else [predicted]
    assert len(predicted) == len(expected)
    for index, array in enumerate(predicted):
        # Bitwise: the same network on the same inputs.
        assert array.dtype == expected[index].dtype and array.shape == expected[index].shape, name
        assert array.tobytes() == expected[index].tobytes(), name
