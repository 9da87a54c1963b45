import os
import shutil
import subprocess
import tempfile
import venv
from pathlib import Path
from unittest import SkipTest, TestCase

from runara import GPU_PRESENT

# Each check builds a fresh environment with every extra (10 to 20 minutes each), so they run only on request.
INSTALLATION_CHECKS_SETTING = "RUNARA_INSTALLATION_CHECKS"

# Exit statuses of venv_test_runner.sh that the checks expect.
REQUIREMENTS_CONFLICT_STATUS = 3
RUN_IN_ENVIRONMENT_FAILED_STATUS = 100


class TestRunaraInstallation(TestCase):
    """Tests the installation of runara, with its dependencies, in various situations.

    Each check makes a fresh virtual environment and runs venv_test_runner.sh on it; the script's exit status
    is the verdict. Set RUNARA_INSTALLATION_CHECKS=1 to run them; otherwise they are reported as skipped.
    """

    @classmethod
    def setUpClass(cls):
        if os.environ.get(INSTALLATION_CHECKS_SETTING) != "1":
            raise SkipTest(
                f"installation checks build fresh environments with every extra (10-20 minutes each); "
                f"set {INSTALLATION_CHECKS_SETTING}=1 to run them"
            )
        cls._venv_tmp_dir = tempfile.TemporaryDirectory(prefix="tmp_runara_install_venvs_")
        cls.addClassCleanup(cls._venv_tmp_dir.cleanup)

    @property
    def venv_dir(self) -> Path:
        return Path(self._venv_tmp_dir.name) / f"{self._testMethodName}_runara_venv"

    def setUp(self):
        venv.create(str(self.venv_dir), with_pip=True)

    def tearDown(self):
        shutil.rmtree(self.venv_dir)

    def run_test_suite_in_venv(self, requirements: str, dont_install_runara=False, reinstall_requirements=False):
        current_dir = Path(__file__).parent
        args = [current_dir / "venv_test_runner.sh", "--venv-dir", self.venv_dir, "--requirements-path", requirements]
        if GPU_PRESENT:
            args.append("--gpu-present")
        if dont_install_runara:
            args.append("--dont-install-runara")
        if reinstall_requirements:
            args.append("--reinstall-requirements")
        subprocess.run(args, check=True, shell=False)

    def test_install_on_empty_env(self):
        self.run_test_suite_in_venv("requirements/empty.requirements.core.txt")

    def test_install_conflicting_requirements(self):
        gpu_suffix = "_gpu" if GPU_PRESENT else ""
        requirements = "requirements/torch_numpy_1_20.with_runara" + gpu_suffix + ".requirements.txt"
        with self.assertRaises(subprocess.CalledProcessError) as error_ctx:
            self.run_test_suite_in_venv(requirements, dont_install_runara=True)
        self.assertEqual(error_ctx.exception.returncode, REQUIREMENTS_CONFLICT_STATUS)

    def test_install_conflicting_requirements_after_runara_is_installed(self):
        requirements = "requirements/torch_numpy_1_20.requirements.txt"
        if GPU_PRESENT:
            with self.assertRaises(subprocess.CalledProcessError) as error_ctx:
                self.run_test_suite_in_venv(requirements, reinstall_requirements=True)
            self.assertEqual(error_ctx.exception.returncode, RUN_IN_ENVIRONMENT_FAILED_STATUS)
        else:
            self.run_test_suite_in_venv(requirements, reinstall_requirements=True)
