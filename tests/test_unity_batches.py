"""The batching tool's reading of file-local names: a name it misses lets two sources that define it
share a unit, and a name it invents keeps a source out of every batch that names it."""

import importlib.util
import os

import pytest

TOOL = os.path.join(os.path.dirname(__file__), os.pardir, "tools", "unity_batches.py")
spec = importlib.util.spec_from_file_location("unity_batches", TOOL)
unity_batches = importlib.util.module_from_spec(spec)
spec.loader.exec_module(unity_batches)


@pytest.mark.parametrize(
    "text, names",
    [
        # A template head alone on its line names nothing; the declaration under it does.
        ("namespace {\ntemplate <Expr (*Build)(Expr, Expr)>\nPyObject* binary(PyObject* a) {\n}\n}  // namespace\n",
         {"binary"}),
        ("namespace {\ntemplate <class T> struct Holder {\n};\n}  // namespace\n", {"Holder"}),
        ("static int count_rows(int n) {\n}\nconstexpr int LIMIT = 4;\n", {"count_rows", "LIMIT"}),
        # Outside an unnamed namespace a plain function has external linkage.
        ("template <class T>\nvoid shared(T value) {\n}\n", set()),
    ],
)
def test_file_local_names(text, names):
    assert unity_batches.file_local_names(text) == names
