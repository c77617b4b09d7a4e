"""The plan layer is data only: nothing under src/plan includes the layers that run plans."""

import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
UPPER_LAYERS = ("opt/", "exec/", "pipeline/", "io/", "query/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def test_src_plan_includes_no_upper_layer():
    files = sorted((SRC / "plan").glob("*.[hc]*"))
    assert files
    offending = [(path.name, header) for path in files for header in INCLUDE.findall(path.read_text())
                 if header.startswith(UPPER_LAYERS)]
    assert offending == []
