"""Installs the lssvm package. Besides the package it records where it was
installed from, so that the installed package finds the programs in this
repository's build directory (before PATH)."""

import os

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


class BuildWithOrigin(build_py):
    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "lssvm", "_origin.py")
        with open(target, "w") as f:
            f.write("# Written at installation: the repository the package came from.\n")
            f.write("SOURCE_ROOT = %r\n" % os.path.dirname(HERE))


setup(cmdclass={"build_py": BuildWithOrigin})
