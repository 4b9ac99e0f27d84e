"""Builds the extension qzsort._qzsort with the project's CMake build (see pyproject.toml).

The extension and the shared libraries it links (the sort library and the host libraries)
are copied into the package, where the extension finds them ($ORIGIN). QZ_BUILD_JOBS sets
the parallel build jobs (default 6), QZ_CMAKE_ARGS adds arguments to the configuration.
"""

import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
PROJECT = HERE.parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(PROJECT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DQZ_BUILD_TESTS=OFF",
            "-DQZ_BUILD_PYTHON=ON",
            "-DQZ_PYTHON_BUNDLE=ON",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ] + shlex.split(os.environ.get("QZ_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_qzsort",
                        "-j", os.environ.get("QZ_BUILD_JOBS", "6")], check=True)
        package = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        package.mkdir(parents=True, exist_ok=True)
        files = (build_dir / "python" / "qzsort_files.txt").read_text().split()
        for name in files:
            shutil.copy2(name, package / Path(name).name)


setup(ext_modules=[CMakeExtension("qzsort._qzsort")], cmdclass={"build_ext": CMakeBuild})
