"""vantlo_io is typed (PEP 561): mypy --strict accepts the package itself and
correct use of its API, and reports misuse. The integration libraries count
as untyped when missing (on interpreters where they are not installed)."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

import vantlo_io

PACKAGE = Path(vantlo_io.__file__).parent

CONFIG = """\
[mypy]
strict = True
[mypy-celery.*,kombu.*,distributed.*,dask.*,confluent_kafka.*,django.*]
ignore_missing_imports = True
# Its base classes are typed when confluent-kafka is installed, Any when not.
[mypy-vantlo_io.kafka]
warn_unused_ignores = False
"""

GOOD = """\
import io
import socket
from typing import Any

from vantlo_io import Codec, RecordError, RecordFrame, RecordReader, RecordWriter, read_records

codec = Codec(protocol_version=1, max_depth=0, float_limit=268435455.0, string_length_limit=100)
data: bytes = codec.dumps({"a": (1, 2)})
value: Any = codec.loads(memoryview(data))
out = io.BytesIO()
with RecordWriter(out, codec, buffer_size=0) as writer:
    writer.write({"id": 1})
    writer.write_many([1, 2, 3])
    count: int = writer.records
reader = RecordReader(out.getvalue(), max_record_size=None)
try:
    for item in reader:
        print(item)
except RecordError as exc:
    where: tuple[int | None, int] = (exc.index, exc.offset)
frames: list[RecordFrame] = list(RecordReader(out.getvalue()).frames())
ok: bool = frames[0].intact
pushed = RecordReader()
pushed.feed(b"\\x89vlr\\x01\\x01")
pushed.feed_eof()
rest: bytes = pushed.leftover
left, right = socket.socketpair()
RecordWriter(left).close()
RecordReader(right, chunk_size=4096)
for v in read_records(io.BytesIO(out.getvalue())):
    pass
"""

WRONG = {
    "codec_version_str": ('Codec(protocol_version="1")  # error',
                          'Argument "protocol_version" to "Codec" has incompatible type "str"'),
    "reader_size_str": ('RecordReader(b"", max_record_size="10")  # error',
                        'Argument "max_record_size" to "RecordReader" has incompatible type'),
    "writer_to_int": ("RecordWriter(42)  # error",
                      'Argument 1 to "RecordWriter" has incompatible type "int"'),
    "feed_str": ('RecordReader().feed("text")  # error',
                 'Argument 1 to "feed" of "RecordReader" has incompatible type "str"'),
}


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    root = tmp_path_factory.mktemp("io-typing")
    (root / "mypy.ini").write_text(CONFIG)
    (root / "good.py").write_text(GOOD)
    for name, (code, _) in WRONG.items():
        (root / f"{name}.py").write_text(
            "from vantlo_io import Codec, RecordReader, RecordWriter\n" + code + "\n")
    files = sorted(p.name for p in root.glob("*.py"))
    output = ""
    for targets in (files, ["-p", "vantlo_io"]):  # mypy takes files or a package
        proc = subprocess.run(
            [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--no-color-output",
             "--cache-dir", str(root / ".cache"), *targets],
            cwd=root, capture_output=True, text=True, timeout=600)
        assert proc.returncode in (0, 1), proc.stdout + proc.stderr
        output += proc.stdout
    return output


def test_package_and_correct_use_are_strictly_clean(mypy_report):
    problems = [line for line in mypy_report.splitlines()
                if re.match(r"(good\.py|.*vantlo_io[/\\])", line)]
    assert problems == []
    assert (PACKAGE / "py.typed").exists()


@pytest.mark.parametrize("name", sorted(WRONG))
def test_misuse_is_reported(mypy_report, name):
    expected = WRONG[name][1]
    lines = [line for line in mypy_report.splitlines() if line.startswith(f"{name}.py:2:")]
    assert any(expected in line for line in lines), mypy_report
