"""The package as users install it: cmake --install of the build tree, and pip without network.

Both run a small sort with the installed package in a fresh interpreter. They apply to a
package imported from a CMake build tree (PYTHONPATH=<build>/python) and are skipped for an
installed one.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

import qzsort

BUILD_DIR = Path(qzsort.__file__).resolve().parents[2]
PROJECT_DIR = Path(__file__).resolve().parents[2]

CHECK = ("import numpy as np, qzsort; "
         "a = np.array([[3.0, 0.0], [1.0, 1.0], [2.0, 2.0], [1.0, 3.0]]); "
         "s = qzsort.sort(a, 0); "
         "assert s[:, 1].tolist() == [1.0, 3.0, 2.0, 0.0], s; "
         "print(qzsort.__file__)")


def cmake_cache(name):
    for line in (BUILD_DIR / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise KeyError(name)


pytestmark = pytest.mark.skipif(not (BUILD_DIR / "CMakeCache.txt").exists(),
                                reason="qzsort is not imported from a CMake build tree")


def run_check(python, env, cwd):
    run = subprocess.run([python, "-c", CHECK], env=env, cwd=cwd, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return Path(run.stdout.strip())


def test_cmake_install_installs_the_package(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=300)
    site = prefix / cmake_cache("QZ_PYTHON_INSTALL_DIR")
    env = dict(os.environ, PYTHONPATH=str(site))
    where = run_check(cmake_cache("Python3_EXECUTABLE"), env, tmp_path)
    assert where.is_relative_to(site)


@pytest.mark.slow
def test_pip_installs_offline_into_a_venv(tmp_path):
    # A copy of the sources, since pip builds in the source tree.
    source = tmp_path / "source"
    shutil.copytree(PROJECT_DIR, source, ignore=shutil.ignore_patterns(
        "build*", ".git", "__pycache__", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([cmake_cache("Python3_EXECUTABLE"), "-m", "venv", "--system-site-packages",
                    str(venv)], check=True, timeout=300)
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["QZ_BUILD_JOBS"] = "6"
    install = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation",
                              "--no-index", "--quiet", str(source / "python")], env=env,
                             capture_output=True, text=True, timeout=900)
    assert install.returncode == 0, install.stdout + install.stderr
    where = run_check(str(venv / "bin" / "python"), env, tmp_path)
    assert where.is_relative_to(venv)
