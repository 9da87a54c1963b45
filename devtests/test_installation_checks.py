"""Installation checks: their argument lists and verdicts per exit status, the opt-in, the script's exit statuses,
the in-environment run and the installation runner."""
import json
import os
import stat
import subprocess
import sys
import unittest
import venv
from pathlib import Path
from types import SimpleNamespace

import pytest

import tests.installation_tests.test_runara_installation as installation
from devtests.fixtures.child_process import run_python

SCRIPT = Path(installation.__file__).parent / "venv_test_runner.sh"
EMPTY = "requirements/empty.requirements.core.txt"
CONFLICT = "requirements/torch_numpy_1_20.with_runara.requirements.txt"
CONFLICT_GPU = "requirements/torch_numpy_1_20.with_runara_gpu.requirements.txt"
CPU_TORCH = "requirements/torch_numpy_1_20.requirements.txt"

# check -> (requirements and flags without a GPU, with a GPU; the status each must see to pass: no GPU, GPU)
CHECKS = {
    "test_install_on_empty_env": ([EMPTY], [EMPTY, "--gpu-present"], 0, 0),
    "test_install_conflicting_requirements": (
        [CONFLICT, "--dont-install-runara"], [CONFLICT_GPU, "--gpu-present", "--dont-install-runara"], 3, 3),
    "test_install_conflicting_requirements_after_runara_is_installed": (
        [CPU_TORCH, "--reinstall-requirements"], [CPU_TORCH, "--gpu-present", "--reinstall-requirements"], 0, 100),
}
STATUSES = [0, 1, 2, 3, 4, 5, 6, 100]


def _run_check(monkeypatch, name, gpu, status):
    """Run one installation check with environment creation and the script replaced; returns the result, the
    argument lists the script got and the environment folders made."""
    calls, made = [], []

    def create(path, with_pip):
        assert with_pip is True
        os.makedirs(path)
        made.append(path)

    def run(args, check, shell):
        assert check is True and shell is False
        assert os.path.isdir(args[2]), "the environment exists when the script starts"
        calls.append([str(arg) for arg in args])
        if status:
            raise subprocess.CalledProcessError(status, args)
        return subprocess.CompletedProcess(args, 0)

    monkeypatch.setenv(installation.INSTALLATION_CHECKS_SETTING, "1")
    monkeypatch.setattr(installation, "venv", SimpleNamespace(create=create))
    monkeypatch.setattr(installation, "subprocess", SimpleNamespace(run=run, CalledProcessError=subprocess.CalledProcessError))
    monkeypatch.setattr(installation, "GPU_PRESENT", gpu)
    result = unittest.TestResult()
    unittest.TestSuite([installation.TestRunaraInstallation(name)]).run(result)
    return result, calls, made


@pytest.mark.parametrize("status", STATUSES)
@pytest.mark.parametrize("gpu", [False, True], ids=["cpu-machine", "gpu-machine"])
@pytest.mark.parametrize("name", CHECKS)
def test_each_check_passes_on_its_status_only(monkeypatch, name, gpu, status):
    cpu_args, gpu_args, cpu_status, gpu_status = CHECKS[name]
    result, calls, made = _run_check(monkeypatch, name, gpu, status)
    passed = result.wasSuccessful() and result.testsRun == 1 and not result.skipped
    assert passed == (status == (gpu_status if gpu else cpu_status)), result.failures + result.errors
    (venv_dir,) = made
    assert Path(venv_dir).name == f"{name}_runara_venv"
    assert Path(venv_dir).parent.name.startswith("tmp_runara_install_venvs_")
    assert calls == [[str(SCRIPT), "--venv-dir", venv_dir, "--requirements-path"] + (gpu_args if gpu else cpu_args)]
    assert not os.path.exists(venv_dir), "the environment goes with the check"
    assert not os.path.exists(Path(venv_dir).parent), "the class folder goes with the class"


def test_without_the_setting_the_checks_are_reported_skipped(monkeypatch):
    monkeypatch.delenv(installation.INSTALLATION_CHECKS_SETTING, raising=False)
    monkeypatch.setattr(installation, "venv", SimpleNamespace(create=lambda *a, **k: pytest.fail("made a venv")))
    result = unittest.TestResult()
    unittest.TestLoader().loadTestsFromTestCase(installation.TestRunaraInstallation).run(result)
    assert result.wasSuccessful() and result.testsRun == 0
    (reason,) = [why for _, why in result.skipped]
    assert "set RUNARA_INSTALLATION_CHECKS=1 to run them" in reason


# ---------------------------------------------------------------- the script, with a stand-in interpreter

# Records each call and answers with the status the test chose for that step.
# A requirements step that fails prints PIP_ERROR_<n> (pip's error text) to its standard error.
STAND_IN_PYTHON = """#!/usr/bin/env bash
echo "$* | PYTHONPATH=${PYTHONPATH:-}" >> "$CALL_LOG"
case "$*" in
    "-m pip install -r "*) count_file="$CALL_LOG.requirements"; echo x >> "$count_file"
        n=$(wc -l < "$count_file"); var="STATUS_REQUIREMENTS_$n"; error="PIP_ERROR_$n"
        [ -n "${!error:-}" ] && echo "${!error}" >&2
        exit "${!var:-0}" ;;
    "-m pip install "*) exit "${STATUS_RUNARA:-0}" ;;
    "-c import runara") exit "${STATUS_IMPORT:-0}" ;;
    "-c "*) exit "${STATUS_TORCH_GPU:-0}" ;;
    *run_tests_in_venv.py) exit "${STATUS_RUN:-0}" ;;
esac
exit 99
"""


@pytest.fixture
def stand_in_venv(tmp_path):
    folder = tmp_path / "venv"
    (folder / "bin").mkdir(parents=True)
    python = folder / "bin" / "python"
    python.write_text(STAND_IN_PYTHON)
    python.chmod(python.stat().st_mode | stat.S_IXUSR)
    return folder


def _script(args, tmp_path, **statuses):
    log = tmp_path / "calls.log"
    env = dict(os.environ, CALL_LOG=str(log), PYTHONPATH="/somewhere/else")
    env.update({name: str(value) for name, value in statuses.items()})
    result = subprocess.run([str(SCRIPT), *args], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    calls = log.read_text().splitlines() if log.exists() else []
    return result.returncode, [call.split(" | ")[0] for call in calls], calls


def _req(name):
    return str(SCRIPT.parent / name)


RUNARA = f"-m pip install {SCRIPT.parent.parent.parent}[all]"
RUN = f"{SCRIPT.parent}/run_tests_in_venv.py"
TORCH_GPU = "-c import sys, torch; sys.exit(0 if torch.cuda.is_available() else 'torch in the environment sees no GPU')"

IMPORT = "-c import runara"
CONFLICT_ERROR = "ERROR: ResolutionImpossible: for help visit https://pip.pypa.io/en/latest/topics/dependency-resolution/"
NO_INDEX_ERROR = "ERROR: Could not find a version that satisfies the requirement numpy==1.26.4 (from versions: none)"

SCRIPT_CASES = {
    "all-steps-succeed": ([], {}, 0, ["-r", RUNARA, IMPORT, RUN]),
    "requirements-conflict": ([], {"STATUS_REQUIREMENTS_1": 1, "PIP_ERROR_1": CONFLICT_ERROR}, 3, ["-r"]),
    "requirements-not-found": ([], {"STATUS_REQUIREMENTS_1": 1, "PIP_ERROR_1": NO_INDEX_ERROR}, 5, ["-r"]),
    "requirements-fail-silently": ([], {"STATUS_REQUIREMENTS_1": 1}, 5, ["-r"]),
    "runara-cannot-install": ([], {"STATUS_RUNARA": 1}, 4, ["-r", RUNARA]),
    "runara-does-not-import": ([], {"STATUS_IMPORT": 1}, 6, ["-r", RUNARA, IMPORT]),
    "run-in-environment-fails": ([], {"STATUS_RUN": 1}, 100, ["-r", RUNARA, IMPORT, RUN]),
    "requirements-bring-runara": (["--dont-install-runara"], {}, 0, ["-r", IMPORT, RUN]),
    "requirements-do-not-bring-runara": (["--dont-install-runara"], {"STATUS_IMPORT": 1}, 6, ["-r", IMPORT]),
    "reinstall-after-runara": (["--reinstall-requirements"], {}, 0, ["-r", RUNARA, "-r", IMPORT, RUN]),
    "reinstall-conflicts": (["--reinstall-requirements"], {"STATUS_REQUIREMENTS_2": 1, "PIP_ERROR_2": CONFLICT_ERROR},
                            3, ["-r", RUNARA, "-r"]),
    "gpu-seen": (["--gpu-present"], {}, 0, ["-r", RUNARA, IMPORT, TORCH_GPU, RUN]),
    "gpu-not-seen-by-torch": (["--gpu-present"], {"STATUS_TORCH_GPU": 1}, 100, ["-r", RUNARA, IMPORT, TORCH_GPU]),
    "gpu-machine-runara-does-not-import": (["--gpu-present", "--dont-install-runara"], {"STATUS_IMPORT": 1}, 6,
                                           ["-r", IMPORT]),
}


@pytest.mark.parametrize("case", SCRIPT_CASES)
def test_script_steps_and_exit_status(tmp_path, stand_in_venv, case):
    flags, statuses, expected_status, expected_steps = SCRIPT_CASES[case]
    status, steps, raw = _script(["--venv-dir", str(stand_in_venv), "--requirements-path", EMPTY, *flags],
                                 tmp_path, **statuses)
    assert status == expected_status, raw
    requirements = f"-m pip install -r {_req(EMPTY)}"
    assert steps == [requirements if step == "-r" else step for step in expected_steps]
    # The environment sees what is installed into it, not the caller's module path.
    assert all(call.endswith("| PYTHONPATH=") for call in raw)


def test_requirements_under_the_working_directory_come_first(tmp_path, stand_in_venv):
    (tmp_path / "requirements").mkdir()
    (tmp_path / EMPTY).write_text("# local\n")
    status, steps, _ = _script(["--venv-dir", str(stand_in_venv), "--requirements-path", EMPTY], tmp_path)
    assert status == 0 and steps[0] == f"-m pip install -r {EMPTY}"


MISUSE = {
    "no-arguments": [],
    "unknown-flag": ["--venv-dir", "{venv}", "--requirements-path", EMPTY, "--fast"],
    "missing-value": ["--venv-dir", "{venv}", "--requirements-path"],
    "no-venv-dir": ["--requirements-path", EMPTY],
    "no-requirements": ["--venv-dir", "{venv}"],
    "no-interpreter-in-venv": ["--venv-dir", "{empty}", "--requirements-path", EMPTY],
    "requirements-missing": ["--venv-dir", "{venv}", "--requirements-path", "requirements/none.txt"],
}


@pytest.mark.parametrize("case", MISUSE)
def test_misuse_exits_2_before_any_step(tmp_path, stand_in_venv, case):
    (tmp_path / "empty").mkdir()
    args = [arg.format(venv=stand_in_venv, empty=tmp_path / "empty") for arg in MISUSE[case]]
    status, steps, _ = _script(args, tmp_path)
    assert status == 2
    assert steps == []


def test_script_is_executable():
    assert os.access(SCRIPT, os.X_OK)


# ---------------------------------------------------------------- two real runs on a fresh environment


@pytest.fixture(scope="module")
def fresh_venv(tmp_path_factory):
    # Shared: none of the runs below installs anything into it.
    folder = tmp_path_factory.mktemp("installation") / "fresh_venv"
    venv.create(str(folder), with_pip=True)
    return folder


@pytest.mark.parametrize(
    "requirements, flags, pip_settings, status, message",
    [
        (CONFLICT, ["--dont-install-runara"], {}, 3, "conflict: pip finds no versions that satisfy them all"),
        (CONFLICT, ["--dont-install-runara"], {"PIP_NO_INDEX": "1"}, 5, "pip could not install the requirements"),
        (EMPTY, ["--dont-install-runara"], {}, 6, "No module named 'runara'"),
    ],
    ids=["pip-refuses-a-numpy-1-pin-beside-runara", "no-package-index", "empty-environment-has-no-runara"],
)
def test_real_script_runs(tmp_path, fresh_venv, requirements, flags, pip_settings, status, message):
    result = subprocess.run(
        [str(SCRIPT), "--venv-dir", str(fresh_venv), "--requirements-path", requirements, *flags],
        cwd=tmp_path, env={**os.environ, **pip_settings}, capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == status, result.stdout[-3000:] + result.stderr[-3000:]
    assert message in result.stderr


# ---------------------------------------------------------------- the in-environment run

# A full runner whose end-to-end suite passes or fails, seeded into the child before the run imports it.
RUN_IN_ENVIRONMENT = """
import json, os, sys, types, unittest
sys.path[:0] = ["", "/first", "", "/second", "/first"]
import tests
import tests.installation_tests.run_tests_in_venv as run_module

class Case(unittest.TestCase):
    def test_it(self):
        self.assertTrue({passes})

class RunaraTestSuiteRunner:
    def run(self, *names):
        seen["names"] = list(names)
        return {{"end_to_end_tests_suite": unittest.TextTestRunner().run(
            unittest.TestLoader().loadTestsFromTestCase(Case))}}

seen = {{}}
fake = types.ModuleType("tests.runara_test_suite")
fake.RunaraTestSuiteRunner = RunaraTestSuiteRunner
sys.modules["tests.runara_test_suite"] = fake
try:
    run_module.main()
    seen["raised"] = None
except Exception as error:
    seen["raised"] = [type(error).__name__, str(error)]
link_folder = sys.path[0]
seen["path"] = sys.path[1:6]
seen["no_empty_entries"] = "" not in sys.path
seen["link_folder_gone"] = not os.path.exists(link_folder)
seen["link_folder_prefix"] = os.path.basename(link_folder).startswith("tests_python_path_dir_")
print(json.dumps(seen))
"""


@pytest.mark.parametrize("passes", [True, False])
def test_in_environment_run(passes):
    result = run_python(RUN_IN_ENVIRONMENT.format(passes=passes))
    seen = json.loads(result.stdout.strip().splitlines()[-1])
    assert seen["names"] == ["end_to_end_tests_suite"]
    expected = None if passes else ["Exception", "SOME TESTS FAILED AFTER INSTALLING RUNARA IN THE NEW ENV"]
    assert seen["raised"] == expected
    assert seen["path"] == ["/first", "/second", "/first"] + seen["path"][3:]
    assert seen["no_empty_entries"] and seen["link_folder_prefix"]
    if passes:
        assert seen["link_folder_gone"]


def test_in_environment_link_points_at_the_validation_package():
    result = run_python(
        """
        import os, sys, tempfile, json
        import tests.installation_tests.run_tests_in_venv as run_module
        made = []
        real = tempfile.TemporaryDirectory
        def keep(*args, **kwargs):
            handle = real(*args, **kwargs)
            made.append(handle)
            return handle
        tempfile.TemporaryDirectory = keep
        sys.modules["tests.runara_test_suite"] = type(sys)("stub")
        try:
            run_module.main()
        except ImportError:
            pass  # the stub has no runner; the link was made before the import
        link = os.path.join(made[0].name, "tests")
        print(json.dumps([os.readlink(link), os.path.islink(link)]))
        """
    )
    target, is_link = json.loads(result.stdout.strip().splitlines()[-1])
    assert target == str(Path(installation.__file__).resolve().parents[1]) and is_link


# ---------------------------------------------------------------- the installation runner


def test_installation_runner_contents_and_runs(capsys):
    from tests.runara_installation_test_suite import RunaraInstallationTestSuiteRunner

    runner = RunaraInstallationTestSuiteRunner()
    assert list(runner.suites) == ["installation_tests"]
    assert runner.suites["installation_tests"].countTestCases() == 3
    assert runner.run() == {}
    with pytest.raises(KeyError, match="nope"):
        runner.run("nope")
    runner._init_installation_tests_suite()
    assert list(runner.suites) == ["installation_tests"]
    assert runner.suites["installation_tests"].countTestCases() == 6
    assert runner.test_runner.verbosity == 3 and runner.test_runner.stream.stream is sys.stdout


@pytest.mark.parametrize(
    "setting, status",
    [(None, 0), ("1", 1)],
    ids=["not-requested-reported-skipped", "requested-and-failing"],
)
def test_installation_runner_script_exit_status(setting, status):
    # When requested, environment creation fails at once here, so every check errs.
    code = """
    import runpy, venv
    def no_environment(*args, **kwargs):
        raise OSError("no environments on this machine")
    venv.create = no_environment
    runpy.run_module("tests.runara_installation_test_suite", run_name="__main__")
    """
    env = {} if setting is None else {"RUNARA_INSTALLATION_CHECKS": setting}
    if setting is None:
        env["RUNARA_INSTALLATION_CHECKS"] = ""
    result = run_python(code, env=env, check=False)
    assert result.returncode == status, result.stdout + result.stderr
    if status:
        assert "no environments on this machine" in result.stdout and "FAILED (errors=3)" in result.stdout
    else:
        assert "skipped" in result.stdout and "RUNARA_INSTALLATION_CHECKS=1" in result.stdout
