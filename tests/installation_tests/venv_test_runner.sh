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
# Steps: the requirements; runara with every extra from this source tree; the requirements again; runara
# must import in the environment; the end-to-end checks there (run_tests_in_venv.py beside this script).
#
# Exit status: 0 success; 2 misuse of this script; 3 the requirements conflict (pip finds no set of versions
# that satisfies them all: its ResolutionImpossible outcome); 4 pip could not install runara; 5 pip failed on
# the requirements for another reason (no package index, a package it cannot find or build); 6 everything
# installed but runara does not import in the environment; 100 runara imports but the run in the
# environment failed (with --gpu-present: also when the environment's torch sees no GPU).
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
    local errors status conflict=0
    errors="$(mktemp)"
    # pip's error output goes on to this script's and is kept, to tell a conflict from other failures.
    { "$python" -m pip install -r "$requirements" 2>&1 1>&3 | tee "$errors" >&2; status=${PIPESTATUS[0]}; } 3>&1
    grep -q "ResolutionImpossible" "$errors" && conflict=1
    rm -f "$errors"
    [ "$status" = 0 ] && return
    if [ "$conflict" = 1 ]; then
        echo "the requirements in $requirements conflict: pip finds no versions that satisfy them all" >&2
        exit 3
    fi
    echo "pip could not install the requirements in $requirements" >&2
    exit 5
}

install_requirements
if [ "$install_runara" = 1 ]; then
    "$python" -m pip install "$RUNARA_SOURCE[all]" || { echo "pip could not install runara" >&2; exit 4; }
fi
if [ "$reinstall_requirements" = 1 ]; then
    install_requirements
fi

# From a folder of its own, so nothing of the working directory is imported by chance.
run_dir="$(mktemp -d)"
trap 'rm -rf "$run_dir"' EXIT
(cd "$run_dir" && "$python" -c "import runara") || { echo "runara does not import in the environment" >&2; exit 6; }
if [ "$gpu_present" = 1 ]; then
    "$python" -c "import sys, torch; sys.exit(0 if torch.cuda.is_available() else 'torch in the environment sees no GPU')" \
        || exit 100
fi
(cd "$run_dir" && "$python" "$script_dir/run_tests_in_venv.py") || exit 100
exit 0
