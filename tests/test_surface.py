"""The module's Python surface: its eleven functions, their signatures and
arguments, and the errors that argument conversion raises."""

import inspect
import subprocess
import sys

import pytest

import vantlo

SIGNATURES = {
    "checksum": "(bts)",
    "checksum_file": "(fd)",
    "decode_varint": "(buffer, offset)",
    "encode_varint": "(number)",
    "encode_float": "(value)",
    "pack": "(data, protocol_version, max_depth, float_limit, string_length_limit)",
    "packf": "(py_file, data, protocol_version, max_depth, float_limit, string_length_limit)",
    "unpack": "(buffer, offset, max_depth)",
    "unpackf": "(fd, offset, max_depth)",
    "explains": "(buffer, offset, max_depth)",
    "explain": "(file_descriptor, py_file, offset, max_depth)",
}

OUT_OF_RANGE = "out of range integral type conversion attempted"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class AsFloat:
    def __float__(self):
        return 2.0


class Outer:
    class Inner:
        pass


class BytesSub(bytes):
    pass


class BytearraySub(bytearray):
    pass


def test_module_exposes_exactly_the_functions():
    public = {n for n in dir(vantlo) if not (n.startswith("__") and n.endswith("__"))}
    assert public == set(SIGNATURES)
    assert not vantlo.__doc__


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signature_and_no_docstring(name):
    func = getattr(vantlo, name)
    assert func.__text_signature__ == SIGNATURES[name]
    assert func.__doc__ is None
    params = inspect.signature(func).parameters.values()
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in params)


def test_arguments_by_keyword():
    assert vantlo.pack(string_length_limit=0, float_limit=0.0, max_depth=0,
                       protocol_version=1, data=None) == b"\x01\x00"
    assert vantlo.decode_varint(offset=1, buffer=b"\x05\xac\x02") == (300, 2)
    assert vantlo.unpack(b"\x01\x00", max_depth=0, offset=1) == (None, 2)
    assert vantlo.encode_varint(number=300) == b"\xac\x02"
    assert vantlo.checksum(bts=b"abc") == 38600999


@pytest.mark.parametrize("call", [
    lambda: vantlo.pack(None),
    lambda: vantlo.pack(None, 1, 0, 0.0, 0, 0),
    lambda: vantlo.pack(None, 1, 0, 0.0, 0, bogus=1),
    lambda: vantlo.pack(None, 1, 0, 0.0, 0, data=None),
    lambda: vantlo.encode_varint(),
    lambda: vantlo.unpack(b"\x01\x00", 1),
], ids=["missing", "surplus", "unexpected", "duplicate", "none-given", "unpack-missing"])
def test_argument_matching_errors(call):
    with pytest.raises(TypeError):
        call()


def python_twin(name):
    """A Python function with the parameters of vantlo's function `name`:
    its argument errors are worded by the running interpreter."""
    namespace = {}
    exec(f"def {name}{SIGNATURES[name]}: pass", namespace)
    return namespace[name]


@pytest.mark.parametrize("name, args, kwargs", [
    ("pack", (None,), {}),
    ("unpack", (b"",), {}),
    ("encode_varint", (), {}),
    ("pack", (None, 1, 0, 0.0, 0, 0), {}),
    ("encode_varint", (1, 2), {}),
    ("pack", (None, 1, 0, 0.0, 0), {"bogus": 1}),
    ("pack", (None, 1, 0, 0.0, 0), {"data": None}),
    # near misses, for which 3.13 adds "Did you mean ...?"
    ("unpack", (b"\x01\x00", 1), {"max_dept": 0}),
    ("unpack", (b"\x01\x00",), {"ofset": 1, "max_depth": 0}),
    ("unpack", (b"\x01\x00", 1, 0), {"Buffer": b""}),
    ("explain", (0, None, 1), {"maxdepth": 0}),
    ("unpack", (b"\x01\x00", 1, 0), {"OFFSET": 1}),
])
def test_argument_matching_worded_as_the_interpreter_words_its_own(name, args, kwargs):
    with pytest.raises(TypeError) as ours:
        getattr(vantlo, name)(*args, **kwargs)
    with pytest.raises(TypeError) as its:
        python_twin(name)(*args, **kwargs)
    assert str(ours.value) == str(its.value)


def test_argument_errors_run_nothing(fake_file):
    f = fake_file()
    with pytest.raises(TypeError):
        vantlo.packf(f, None, 1, 0, 0.0)
    # Conversion comes before the operation looks at py_file at all.
    with pytest.raises(OverflowError) as exc:
        vantlo.packf(f, None, 256, 0, 0.0, 0)
    assert exc.value.__notes__ == ["while processing 'protocol_version'"]
    with pytest.raises(OverflowError):
        vantlo.packf(object(), None, -1, 0, 0.0, 0)
    assert f.calls == []


@pytest.mark.parametrize("call, exc_type, message, argument", [
    # unsigned 8-bit and signed 32-bit ranges
    (lambda: vantlo.pack(None, 256, 0, 0.0, 0), OverflowError, OUT_OF_RANGE, "protocol_version"),
    (lambda: vantlo.pack(None, -1, 0, 0.0, 0), OverflowError, OUT_OF_RANGE, "protocol_version"),
    (lambda: vantlo.pack(None, 2**64, 0, 0.0, 0), OverflowError, None, "protocol_version"),
    (lambda: vantlo.pack(None, 1.0, 0, 0.0, 0), TypeError, None, "protocol_version"),
    (lambda: vantlo.pack(None, "1", 0, 0.0, 0), TypeError, None, "protocol_version"),
    (lambda: vantlo.pack(None, 1, 2**31, 0.0, 0), OverflowError, OUT_OF_RANGE, "max_depth"),
    (lambda: vantlo.pack(None, 1, -2**31 - 1, 0.0, 0), OverflowError, OUT_OF_RANGE, "max_depth"),
    (lambda: vantlo.pack(None, 1, 0, 0.0, 2**31), OverflowError, OUT_OF_RANGE, "string_length_limit"),
    (lambda: vantlo.pack(None, 1, 0, 0.0, None), TypeError, None, "string_length_limit"),
    (lambda: vantlo.pack(None, 1, 0, "x", 0), TypeError, None, "float_limit"),
    (lambda: vantlo.pack(None, 1, 0, 10**400, 0), OverflowError, None, "float_limit"),
    (lambda: vantlo.encode_float("x"), TypeError, None, "value"),
    # the first failing argument is the one reported
    (lambda: vantlo.pack(None, 256, 2**31, "x", 2**31), OverflowError, OUT_OF_RANGE, "protocol_version"),
    (lambda: vantlo.unpack("abc", -1, "x"), TypeError, None, "buffer"),
    # unsigned 64-bit
    (lambda: vantlo.unpack(b"\x01\x00", -1, 0), OverflowError, None, "offset"),
    (lambda: vantlo.unpack(b"", -1, 0), OverflowError, None, "offset"),
    (lambda: vantlo.unpack(b"\x01\x00", 2**64, 0), OverflowError, None, "offset"),
    (lambda: vantlo.unpack(b"\x01\x00", 1.0, 0), TypeError, None, "offset"),
    (lambda: vantlo.unpack(b"\x01\x00", 1, 2**31), OverflowError, OUT_OF_RANGE, "max_depth"),
    (lambda: vantlo.encode_varint(-1), OverflowError, None, "number"),
    (lambda: vantlo.encode_varint(2**64), OverflowError, None, "number"),
    (lambda: vantlo.decode_varint(b"\x00", -1), OverflowError, None, "offset"),
    # descriptors
    (lambda: vantlo.checksum_file("3"), TypeError, None, "fd"),
    (lambda: vantlo.checksum_file(2**64), OverflowError, None, "fd"),
    (lambda: vantlo.unpackf(None, 1, 0), TypeError, None, "fd"),
    (lambda: vantlo.explain("3", None, 1, 0), TypeError, None, "file_descriptor"),
    # buffer
    (lambda: vantlo.unpack("abc", 1, 0), TypeError, None, "buffer"),
    (lambda: vantlo.explains("abc", 1, 0), TypeError, None, "buffer"),
    (lambda: vantlo.decode_varint("\x05", 0), TypeError, None, "buffer"),
    (lambda: vantlo.unpack(5, 1, 0), TypeError,
     "'int' object is not an instance of 'Sequence'", "buffer"),
    (lambda: vantlo.unpack({1, 0}, 1, 0), TypeError,
     "'set' object is not an instance of 'Sequence'", "buffer"),
    (lambda: vantlo.unpack(None, 1, 0), TypeError,
     "'None' is not an instance of 'Sequence'", "buffer"),
    (lambda: vantlo.unpack([1, 300], 1, 0), OverflowError, OUT_OF_RANGE, "buffer"),
    (lambda: vantlo.unpack([1, -1], 1, 0), OverflowError, OUT_OF_RANGE, "buffer"),
    (lambda: vantlo.unpack([1, "a"], 1, 0), TypeError, None, "buffer"),
    # bts
    (lambda: vantlo.checksum(bytearray(b"a")), TypeError,
     "'bytearray' object is not an instance of 'bytes'", "bts"),
    (lambda: vantlo.checksum(memoryview(b"a")), TypeError,
     "'memoryview' object is not an instance of 'bytes'", "bts"),
    (lambda: vantlo.checksum("a"), TypeError, "'str' object is not an instance of 'bytes'", "bts"),
    (lambda: vantlo.checksum(Outer.Inner()), TypeError,
     "'Outer.Inner' object is not an instance of 'bytes'", "bts"),
    (lambda: vantlo.checksum(None), TypeError, "'None' is not an instance of 'bytes'", "bts"),
])
def test_conversion_errors_carry_argument_note(call, exc_type, message, argument):
    with pytest.raises(exc_type) as exc:
        call()
    assert type(exc.value) is exc_type
    if message is not None:
        assert str(exc.value) == message
    assert exc.value.__notes__ == [f"while processing '{argument}'"]


def test_integer_like_arguments_accepted():
    assert vantlo.pack(None, True, 0, 0.0, 0) == b"\x01\x00"
    assert vantlo.pack(None, Index(7), Index(0), AsFloat(), Index(0)) == b"\x07\x00"
    assert vantlo.pack(None, 255, 2**31 - 1, 5, 2**31 - 1) == b"\xff\x00"
    assert vantlo.pack(None, 0, -2**31, 0.0, -2**31) == b"\x00\x00"
    assert vantlo.unpack(b"\x01\x00", Index(1), Index(0)) == (None, 2)
    assert vantlo.encode_varint(Index(300)) == b"\xac\x02"
    assert vantlo.encode_varint(2**64 - 1) == b"\xff" * 9 + b"\x01"


def test_negative_limits_mean_no_limit():
    nested = []
    for _ in range(50):
        nested = [nested]
    stream = vantlo.pack(nested, 1, -5, -1.0, -7)
    assert stream == b"\x01" + b"\x51" * 50 + b"\x05"
    assert vantlo.unpack(stream, 1, -5) == (nested, 52)


@pytest.mark.parametrize("buffer", [
    b"\x01\x53\x3d\x3e\x3f",
    bytearray(b"\x01\x53\x3d\x3e\x3f"),
    BytesSub(b"\x01\x53\x3d\x3e\x3f"),
    BytearraySub(b"\x01\x53\x3d\x3e\x3f"),
    memoryview(b"\x01\x53\x3d\x3e\x3f"),
    memoryview(b"xx\x01\x53\x3d\x3e\x3fyy")[2:-2],
    memoryview(bytearray(b"\x01\x53\x3d\x3e\x3f")),
    memoryview(b"\x00\x01\x00\x53\x00\x3d\x00\x3e\x00\x3f")[1::2],
    [1, 0x53, 0x3D, 0x3E, 0x3F],
    (1, 0x53, 0x3D, 0x3E, 0x3F),
], ids=["bytes", "bytearray", "bytes-sub", "bytearray-sub", "memoryview", "memoryview-slice",
        "memoryview-writable", "memoryview-strided", "list", "tuple"])
def test_buffer_accepts_byte_sequences(buffer):
    assert vantlo.unpack(buffer, 1, 0) == ([1, 2, 3], 5)
    assert vantlo.decode_varint(buffer, 2) == (0x3D, 1)


def test_memoryview_of_wider_items_is_read_as_a_sequence():
    """Items of more than one byte are values, not raw bytes."""
    from array import array

    assert vantlo.unpack(memoryview(array("H", [1, 0x53, 0x3D, 0x3E, 0x3F])), 1, 0) == ([1, 2, 3], 5)
    with pytest.raises(OverflowError):
        vantlo.unpack(memoryview(array("H", [1, 0x53, 300])), 1, 0)


def test_bts_accepts_bytes_subclass():
    assert vantlo.checksum(BytesSub(b"abc")) == 38600999


def test_operation_errors_have_no_notes():
    with pytest.raises(ValueError) as exc:
        vantlo.unpack(b"\x01", 1, 0)
    assert str(exc.value) == "[DATA] Data corrupted at offset 1"
    assert not hasattr(exc.value, "__notes__")
    with pytest.raises(AttributeError) as exc:
        vantlo.pack(bytearray(), 1, 0, 0.0, 0)
    assert not hasattr(exc.value, "__notes__")


def test_import_confirms_every_fast_path_on_this_interpreter():
    # The module checks what it assumes of the interpreter's private side when
    # it loads, and warns of each check that fails before it falls back to
    # the public API: on the interpreters it is built for, none may fail.
    r = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", "import vantlo"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
