#!/usr/bin/env bash
# Installs runara and a requirements file into an existing virtual environment, then runs the end-to-end
# checks there.
#
#   venv_test_runner.sh --venv-dir DIR --requirements-path FILE
#                       [--gpu-present] [--dont-install-runara] [--reinstall-requirements]
#
#   --venv-dir                 the environment (made beforehand, with pip)
#   --requirements-path        a pip requirements file; a relative path is looked up under the working
#                              directory, then beside this script. In the file, ${RUNARA_SOURCE} names the
#                              runara source folder.
#   --gpu-present              the machine has a GPU: the environment's torch must see it
#   --dont-install-runara      install only the requirements (they bring runara themselves)
#   --reinstall-requirements   install the requirements again after runara
#
# Steps: the requirements; runara with every extra from this source tree; the requirements again; the
# end-to-end checks in the environment (run_tests_in_venv.py beside this script).
#
# Exit status: 0 success; 2 misuse of this script; 3 pip refused the requirements; 4 pip could not install
# runara; 100 everything installed but the run in the environment failed.
set -u

usage() {
    echo "venv_test_runner.sh: $1" >&2
    echo "usage: venv_test_runner.sh --venv-dir DIR --requirements-path FILE [--gpu-present]" \
         "[--dont-install-runara] [--reinstall-requirements]" >&2
    exit 2
}

venv_dir=""
requirements=""
gpu_present=0
install_runara=1
reinstall_requirements=0
while [ $# -gt 0 ]; do
    case "$1" in
        --venv-dir) [ $# -ge 2 ] || usage "--venv-dir needs a value"; venv_dir="$2"; shift 2 ;;
        --requirements-path) [ $# -ge 2 ] || usage "--requirements-path needs a value"; requirements="$2"; shift 2 ;;
        --gpu-present) gpu_present=1; shift ;;
        --dont-install-runara) install_runara=0; shift ;;
        --reinstall-requirements) reinstall_requirements=1; shift ;;
        *) usage "unknown argument: $1" ;;
    esac
done
[ -n "$venv_dir" ] || usage "--venv-dir is required"
[ -n "$requirements" ] || usage "--requirements-path is required"

script_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
python="$venv_dir/bin/python"
[ -x "$python" ] || usage "no interpreter at $python: make the environment first"
if [ ! -f "$requirements" ] && [ "${requirements#/}" = "$requirements" ] && [ -f "$script_dir/$requirements" ]; then
    requirements="$script_dir/$requirements"
fi
[ -f "$requirements" ] || usage "no requirements file at $requirements"

# The environment sees only what is installed into it, not the caller's module path.
unset PYTHONPATH PYTHONHOME
export RUNARA_SOURCE="$(cd "$script_dir/../.." && pwd)"

install_requirements() {
    "$python" -m pip install -r "$requirements" || { echo "pip refused the requirements in $requirements" >&2; exit 3; }
}

install_requirements
if [ "$install_runara" = 1 ]; then
    "$python" -m pip install "$RUNARA_SOURCE[all]" || { echo "pip could not install runara" >&2; exit 4; }
fi
if [ "$reinstall_requirements" = 1 ]; then
    install_requirements
fi

if [ "$gpu_present" = 1 ]; then
    "$python" -c "import sys, torch; sys.exit(0 if torch.cuda.is_available() else 'torch in the environment sees no GPU')" \
        || exit 100
fi
# From a folder of its own, so nothing of the working directory is imported by chance.
run_dir="$(mktemp -d)"
(cd "$run_dir" && "$python" "$script_dir/run_tests_in_venv.py")
status=$?
rm -rf "$run_dir"
[ "$status" = 0 ] || exit 100
exit 0
