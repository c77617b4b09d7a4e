import shutil
import subprocess

import pytest

import tarvik
from tarvik import _tarvik


def test_extension_is_the_package_module():
    assert _tarvik.__name__ == "tarvik._tarvik"
    assert tarvik._tarvik is _tarvik


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_extension_exports_only_its_init_symbol():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", _tarvik.__file__],
        check=True, capture_output=True, text=True,
    ).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert names == ["PyInit__tarvik"]
