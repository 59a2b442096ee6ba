"""The type stubs shipped in the wheel: mypy --strict accepts correct use of
every function and reports wrong argument and result types; the stubs stay in
step with the functions the module really has."""

import ast
import inspect
import re
import subprocess
import sys
from pathlib import Path

import pytest

import vantlo

STUB = Path(vantlo.__file__).parent / "vantlo-stubs" / "__init__.pyi"

GOOD = """\
import datetime
import io
import os
import sys
import tempfile

import vantlo

value: dict[str, object] = {"a": [1, 2.5, "abc"], "when": datetime.datetime(2024, 1, 1)}
stream: bytes = vantlo.pack(value, 1, 0, 268435455.0, 100)
back, end = vantlo.unpack(stream, 1, 0)
position: int = end
vantlo.unpack(memoryview(stream)[0:end], offset=1, max_depth=0)
vantlo.unpack(bytearray(stream), 1, 0)
vantlo.unpack([1, 0], 1, 0)
report: str = vantlo.explains(stream, 1, 0)
with tempfile.TemporaryFile() as f:
    vantlo.packf(f, [None, True, b"x", (1,), {2}], 1, 0, 268435455.0, 100)
    read_back, _ = vantlo.unpackf(f.fileno(), 1, 0)
    vantlo.explain(f.fileno(), sys.stdout, 1, 0)
    vantlo.explain(f.fileno(), io.BytesIO(), 1, 0)
    total: int = vantlo.checksum_file(f.fileno())
packed = io.BytesIO()
vantlo.packf(packed, None, 1, 0, 0, 0)
adler: int = vantlo.checksum(stream)
prefix: bytes = vantlo.encode_varint(len(stream))
number, length = vantlo.decode_varint(prefix, 0)
next_offset: int = 0 + length + number
scaled: bytes = vantlo.encode_float(1.5)
"""

# Each snippet has one mistake, on the line marked "# error"; mypy must report
# it there with the given text.
WRONG = {
    "offset_as_str": ('vantlo.unpack(b"\\x01\\x00", "1", 0)  # error',
                      'Argument 2 to "unpack" has incompatible type "str"'),
    "str_buffer": ('vantlo.explains("stream", 1, 0)  # error',
                   'Argument 1 to "explains" has incompatible type "str"'),
    "unsupported_value": ("vantlo.pack(bytearray(), 1, 0, 0.0, 0)  # error",
                          'Argument 1 to "pack" has incompatible type "bytearray"'),
    "float_limit_as_str": ('vantlo.pack(None, 1, 0, "268435455", 100)  # error',
                           'Argument 4 to "pack" has incompatible type "str"'),
    "checksum_of_bytearray": ("vantlo.checksum(bytearray(b'a'))  # error",
                              'Argument 1 to "checksum" has incompatible type "bytearray"'),
    "file_object_as_fd": ("import io\nvantlo.unpackf(io.BytesIO(), 1, 0)  # error",
                          'Argument 1 to "unpackf" has incompatible type "BytesIO"'),
    "writer_without_write": ("vantlo.packf(object(), None, 1, 0, 0.0, 0)  # error",
                             'Argument 1 to "packf" has incompatible type "object"'),
    "missing_argument": ("vantlo.unpack(b'\\x01\\x00', 1)  # error",
                         'Missing positional argument "max_depth" in call to "unpack"'),
    "pack_returns_bytes": ("text: str = vantlo.pack(None, 1, 0, 0.0, 0)  # error",
                           'Incompatible types in assignment (expression has type "bytes"'),
    "packf_returns_none": ("n: int = vantlo.packf(open('f', 'wb'), None, 1, 0, 0.0, 0)  # error",
                           '"packf" does not return a value'),
    "varint_pair": ("a, b, c = vantlo.decode_varint(b'\\x05', 0)  # error",
                    "Need more than 2 values to unpack (3 expected)"),
}


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """Runs mypy --strict once over the good example and every wrong snippet;
    gives {file stem: [output lines about that file]}."""
    root = tmp_path_factory.mktemp("typing")
    (root / "good.py").write_text(GOOD)
    for name, (code, _) in WRONG.items():
        (root / f"{name}.py").write_text("import vantlo\n" + code + "\n")
    files = sorted(p.name for p in root.glob("*.py"))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir",
         str(root / ".cache"), *files],
        cwd=root, capture_output=True, text=True, timeout=600)
    assert "Cannot find implementation or library stub" not in proc.stdout, proc.stdout
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    lines = {Path(f).stem: [] for f in files}
    for line in proc.stdout.splitlines():
        m = re.match(r"(\w+)\.py:(\d+): (?:error|note): (.*)", line)
        if m:
            lines[m.group(1)].append((int(m.group(2)), m.group(3)))
    return lines


def test_strict_example_using_every_function_is_clean(mypy_report):
    used = set(re.findall(r"vantlo\.(\w+)\(", GOOD))
    assert used == {n for n in dir(vantlo) if not n.startswith("_")}
    assert mypy_report["good"] == []


@pytest.mark.parametrize("name", sorted(WRONG))
def test_wrong_use_is_reported_on_its_line(mypy_report, name):
    code, expected = WRONG[name]
    line = 1 + next(i for i, text in enumerate(code.splitlines(), 1) if "# error" in text)
    messages = [text for n, text in mypy_report[name] if n == line]
    assert any(expected in text for text in messages), mypy_report[name]


def _stub_functions():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_matches_the_module():
    functions = _stub_functions()
    public = {n for n in dir(vantlo) if not (n.startswith("__") and n.endswith("__"))}
    assert set(functions) == public
    for name, node in functions.items():
        runtime = list(inspect.signature(getattr(vantlo, name)).parameters)
        assert [a.arg for a in node.args.args] == runtime, name
        assert not (node.args.posonlyargs or node.args.kwonlyargs or node.args.vararg
                    or node.args.kwarg or node.args.defaults), name
        assert node.returns is not None, name
        assert all(a.annotation is not None for a in node.args.args), name


@pytest.mark.parametrize("name", sorted(_stub_functions()))
def test_stub_docstring_says_what_it_raises(name):
    doc = ast.get_docstring(_stub_functions()[name])
    assert doc and re.search(r"\bRaises\b", doc), name
    for param in inspect.signature(getattr(vantlo, name)).parameters:
        assert re.search(rf"\b{param}\b", doc), (name, param)

