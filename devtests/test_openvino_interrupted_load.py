"""A load of an encrypted OpenVINO checkpoint stopped by a signal leaves no network in the temporary folder."""
import os
import signal
import subprocess
import sys
import time

import pytest

from tests.test_utils.reference_models import onnx_models
from tests.test_utils.reference_models import openvino_models as ovm

SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORK_SUFFIXES = (".xml", ".bin", ".mapping")
# Moments into a run of back-to-back loads: each trial stops a different part of some load.
DELAYS_SEC = (0.2, 0.45, 0.7)

# Python ignores an exception raised inside a finalizer, an interrupt included: the flag ends the loop after
# the load during which such an interrupt landed.
LOAD_FOREVER = """
import signal
import sys
from runara.frameworks.openvino_inferencer import OpenVinoInferencer

interrupted = []


def interrupt(signal_number, frame):
    interrupted.append(signal_number)
    raise KeyboardInterrupt


signal.signal(signal.SIGINT, interrupt)
OpenVinoInferencer(sys.argv[1])
print("loading", flush=True)
try:
    while not interrupted:
        OpenVinoInferencer(sys.argv[1])
except KeyboardInterrupt:
    pass
"""


@pytest.fixture(scope="module")
def encrypted_checkpoint(tmp_path_factory):
    # Tens of megabytes of weights, so that a load spends its time on them.
    folder = tmp_path_factory.mktemp("large_network")
    onnx_path = onnx_models.mlp_model(folder, hidden=2048)
    return ovm.pickle_checkpoint(ovm.ir_model(folder, onnx_path), folder / "net.pkl", encrypt=True,
                                 mapping_text="<mapping/>")


def _network_files(folder):
    return [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
            if name.endswith(NETWORK_SUFFIXES)]


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stopped_encrypted_load_leaves_no_network_file(tmp_path, encrypted_checkpoint, signal_number):
    children = []
    for delay in DELAYS_SEC:
        private_tmp = tmp_path / f"tmp-{delay}"
        private_tmp.mkdir()
        child = subprocess.Popen(
            [sys.executable, "-c", LOAD_FOREVER, str(encrypted_checkpoint)],
            env={**os.environ, "TMPDIR": str(private_tmp), "HOME": str(tmp_path), "PYTHONPATH": SOURCE_TREE},
            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        children.append((child, delay, private_tmp))
    try:
        for child, _, _ in children:
            # The package's import line comes first.
            while child.stdout.readline() not in ("loading\n", ""):
                pass
        started = time.monotonic()
        for child, delay, _ in children:
            time.sleep(max(0.0, started + delay - time.monotonic()))
            child.send_signal(signal_number)
        for child, _, _ in children:
            child.communicate(timeout=60)
    finally:
        for child, _, _ in children:
            child.kill()
            child.wait()
    for child, delay, private_tmp in children:
        assert _network_files(private_tmp) == [], f"stopped {delay} s into its loads"
