"""A log file or folder that cannot be written never stops an import, a load or a prediction."""
import os
import stat

import numpy as np
import pytest

from devtests.fixtures.child_process import last_json_line, run_python
from tests.test_utils.reference_models import onnx_models
from tests.test_utils.reference_models.onnx_models import Tensor

WARNING_TEXT = (
    "[WARNING] - orvel_logs folder was not found and couldn't be created from the code - "
    "All of the Log output will be sent to console!"
)
FILE_LIMIT = 64 * 1024


def _log_file_at_the_size_limit(folder):
    with open(os.path.join(folder, "Runara.log"), "wb") as log:
        log.truncate(FILE_LIMIT)


def _read_only_folder(folder):
    os.chmod(folder, stat.S_IRUSR | stat.S_IXUSR | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)


def _log_path_is_a_folder(folder):
    os.mkdir(os.path.join(folder, "Runara.log"))


# The child's first lines, before the package is imported.
FILE_SIZE_LIMIT = f"import resource; resource.setrlimit(resource.RLIMIT_FSIZE, ({FILE_LIMIT}, resource.RLIM_INFINITY))"
# Root passes over permissions by its capability to override them: the child gives it up, so a read-only
# folder binds it as it binds any user.
WITHOUT_PERMISSION_OVERRIDE = """
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
header = (ctypes.c_uint32 * 2)(0x20080522, 0)  # capability interface version 3, this process
data = (ctypes.c_uint32 * 6)()  # effective, permitted, inheritable; twice
assert libc.capget(header, data) == 0, ctypes.get_errno()
data[0] &= ~((1 << 1) | (1 << 2))  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
assert libc.capset(header, data) == 0, ctypes.get_errno()
"""
FLUSH_RAISES = """
import errno, logging
def failing(self):
    raise OSError(errno.EIO, "flush failed")
logging.FileHandler.flush = failing
"""
CLOSE_RAISES = FLUSH_RAISES.replace("flush", "close")

LOG_FAULTS = {
    "file at the size limit": (_log_file_at_the_size_limit, FILE_SIZE_LIMIT, False),
    "folder read-only": (_read_only_folder, WITHOUT_PERMISSION_OVERRIDE, True),
    "log path a folder": (_log_path_is_a_folder, "", True),
    "flush raises": (None, FLUSH_RAISES, False),
    "close raises": (None, CLOSE_RAISES, False),
}


@pytest.mark.parametrize("fault, child_set_up, warns", LOG_FAULTS.values(), ids=LOG_FAULTS.keys())
def test_log_faults_never_stop_import_load_or_predict(tmp_path, fault, child_set_up, warns):
    model = onnx_models.tensor_model(tmp_path, [Tensor("input", np.float32, (1, 4))])
    folder = tmp_path / "orvel_logs"
    folder.mkdir()
    if fault is not None:
        fault(folder)
    result = run_python(
        [child_set_up, f"""
        import json
        import numpy as np
        import runara
        outputs = []
        for _ in range(5):
            model = runara.load({str(model)!r}, framework_type="onnx")
            outputs.append(model.predict(np.full((1, 4), 2.0, np.float32))[0].tolist())
        print(json.dumps(outputs))
        """],
        home=tmp_path,
        timeout=120,
    )
    os.chmod(folder, stat.S_IRWXU)
    assert last_json_line(result) == [[[2.0] * 4]] * 5
    console = result.stdout.splitlines()
    assert any("Runara was successfully imported with" in line for line in console)
    # A file that cannot be opened sends that logger to the console, saying why, once per configuration.
    assert any(line.startswith(WARNING_TEXT) and "Runara.log" in line for line in console) == warns
