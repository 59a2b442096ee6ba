"""The `vantlo` command and its JSON form of values."""

import datetime
import importlib.metadata
import json
import math
import pprint
import subprocess
import sys
import zlib
import zoneinfo
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vantlo
from vantlo_cli import HEADER, main
from vantlo_cli.jsonform import FormError, from_json, to_json

ARGS = (1, 0, 268435455.0, 100)
PARIS = zoneinfo.ZoneInfo("Europe/Paris")

# Everything JSON cannot hold as itself, next to what it can.
AWKWARD = {
    "text": "Ünïcode " * 30,
    "numbers": [0, -1, 14, 2**53 - 1, 2**53, -(2**63 - 1), 2.5, -0.0, 1e300],
    "specials": [math.inf, -math.inf],
    "bytes": [b"", b"\x00\xff\x80"],
    "tuple": (1, (2, "x"), ()),
    "set": {3, 1, 2},
    "mixed set": {1, "a", (2, 3)},
    "keys": {1: "int", (1, 2): "tuple", None: "none", 2.5: "float", b"k": "bytes"},
    "$reserved": {"$bytes": "not bytes"},
    "when": [
        datetime.datetime(2024, 1, 1, 12, 30, 0, 123456),
        datetime.datetime(2024, 7, 1, 9, tzinfo=PARIS),
        datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
        datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc),
    ],
    "empty": [[], {}, set(), "", None, True, False],
}


class Unknown(datetime.tzinfo):
    """A zone whose key the zone database does not have."""

    key = "Mars/Base"

    def utcoffset(self, dt):
        return datetime.timedelta(0)

    def dst(self, dt):
        return datetime.timedelta(0)


def run(*args, stdin=None):
    """Runs `python -m vantlo_cli ARGS`; gives (exit status, stdout, stderr)."""
    proc = subprocess.run([sys.executable, "-m", "vantlo_cli", *map(str, args)],
                          input=stdin, capture_output=True, timeout=120)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def assert_one_line_error(err):
    assert "Traceback" not in err
    assert len(err.strip().splitlines()) == 1, err


@pytest.fixture
def files(tmp_path):
    """A good stream file, the same cut short, and one with a byte that is no tag."""
    stream = vantlo.pack(AWKWARD, *ARGS)
    good = tmp_path / "good.vl"
    good.write_bytes(stream)
    cut = tmp_path / "cut.vl"
    cut.write_bytes(stream[:-7])
    bad_tag = tmp_path / "badtag.vl"
    bad_tag.write_bytes(b"\x01\x52\x3d\xc8")
    # Well formed, but its zone key names no zone.
    bad_zone = tmp_path / "badzone.vl"
    bad_zone.write_bytes(vantlo.pack([datetime.datetime(2024, 1, 1, tzinfo=Unknown())], *ARGS))
    return {"good": good, "cut": cut, "bad_tag": bad_tag, "bad_zone": bad_zone,
            "stream": stream, "dir": tmp_path}


def test_console_script_is_installed():
    script = Path(sys.executable).parent / "vantlo"
    proc = subprocess.run([str(script), "--version"], capture_output=True, text=True)
    assert proc.returncode == 0
    assert proc.stdout.strip() == f"vantlo {importlib.metadata.version('vantlo')}"


@pytest.mark.parametrize("command", [None, "show", "explain", "checksum", "to-json", "from-json"])
def test_help_explains_each_command(command):
    status, out, err = run(*([command] if command else []), "--help")
    assert status == 0 and err == ""
    assert out.startswith(f"usage: vantlo{' ' + command if command else ''}")
    assert "Exit status" in out
    if command in ("show", "explain", "to-json"):
        assert "--offset" in out and "version byte" in out
    if command in ("to-json", "from-json"):
        assert '{"$bytes": "<base64>"}' in out


def test_show_pretty_prints_the_value(files):
    # (A set mixing str and other types prints in an order that varies between
    # processes, so it stays out of this comparison.)
    value = {k: v for k, v in AWKWARD.items() if k != "mixed set"}
    path = files["dir"] / "value.vl"
    path.write_bytes(vantlo.pack(value, *ARGS))
    status, out, err = run("show", path, "--width", 80)
    assert (status, err) == (0, "")
    decoded = vantlo.unpack(path.read_bytes(), 1, 0)[0]
    assert out == pprint.pformat(decoded, width=80, sort_dicts=False) + "\n"


def test_show_reads_standard_input(files):
    status, out, _ = run("show", "-", stdin=vantlo.pack([1, "a"], *ARGS))
    assert (status, out) == (0, "[1, 'a']\n")


@pytest.mark.parametrize("name, offset, expected", [
    ("cut", 1, ["cannot decode: ValueError: [DATA] Data corrupted at offset", "truncated?"]),
    ("bad_tag", 1, ["in the value at offset 3 (nesting level 2)", "[TAG] Unknown tag 200"]),
    ("good", 0, ["[UNPARSED] Corrupt data, finished at offset 1", "--offset 1"]),
    ("good", 2, ["cannot decode"]),
    ("bad_zone", 1, ["cannot convert a value: ZoneInfoNotFoundError", "Mars/Base"]),
])
@pytest.mark.parametrize("command", ["show", "to-json"])
def test_damaged_stream_fails_in_one_line(files, command, name, offset, expected):
    args = [files[name]] + ([files["dir"] / "out.json"] if command == "to-json" else [])
    status, out, err = run(command, *args, "--offset", offset)
    assert status == 1 and out == ""
    assert_one_line_error(err)
    assert err.startswith(f"vantlo {command}: error: {files[name]}: ")
    for text in expected:
        assert text in err
    assert not (files["dir"] / "out.json").exists()


def test_explain_reports_on_stdout(files):
    status, out, err = run("explain", files["good"])
    assert (status, err) == (0, "")
    assert out == vantlo.explains(files["stream"], 1, 0)


@pytest.mark.parametrize("name, offset, last_line, hint", [
    ("cut", 1, "[ERROR] Parsing stopped: No data at offset", "truncated?"),
    ("bad_tag", 1, "[ERROR] Parsing stopped: Unknown tag 200", None),
    ("good", 0, "[ERROR] Corrupt data, finished at offset 1", "--offset 1"),
])
def test_explain_of_damaged_stream_ends_in_error_line(files, name, offset, last_line, hint):
    status, out, err = run("explain", files[name], "--offset", offset, "--max-depth", 0)
    assert status == 1
    assert out == vantlo.explains(files[name].read_bytes(), offset, 0)
    assert out.splitlines()[-1].startswith(last_line)
    assert_one_line_error(err)
    assert "the stream is damaged" in err
    assert hint is None or hint in err


# The command finds where a damaged stream stopped by the report's value
# headers: its pattern must match each header the module writes, whole, and
# no other line. (offset, tag, nesting level) of every header, in order.
@pytest.mark.parametrize("stream, headers", [
    ("01 00", [(1, 0, 1)]),
    ("01 53 3D 3E 3F", [(1, 83, 1), (2, 61, 2), (3, 62, 2), (4, 63, 2)]),
    ("01 11 01 29 61 0A AC 02", [(1, 17, 1), (3, 41, 2), (5, 10, 2)]),
    ("01 1B 0C 41 D9 55 55 54 20 00 00", [(1, 27, 1), (2, 12, 1)]),
    ("01 FF", [(1, 255, 1)]),
    ("01 0A", [(1, 10, 1)]),
    ("01" + " 51" * 11 + " 00", [(i, 81, i) for i in range(1, 12)] + [(12, 0, 12)]),
])
def test_report_headers_are_what_the_command_reads(stream, headers):
    report = vantlo.explains(bytes.fromhex(stream), 1, 0).encode()
    found = [m for m in map(HEADER.match, report.split(b"\n")) if m]
    assert [(int(m["offset"]), int(m["tag"]), int(m["level"])) for m in found] == headers
    assert [int(m["tag_hex"], 16) for m in found] == [tag for _, tag, _ in headers]


def test_explain_max_depth(files):
    status, out, _ = run("explain", files["good"], "--max-depth", 1)
    assert status == 1
    assert "Nesting depth 2 exceeded maximum of 1" in out.splitlines()[-1]


def test_checksum_in_decimal_and_hex(files):
    status, out, err = run("checksum", files["good"], files["cut"])
    assert (status, err) == (0, "")
    lines = out.splitlines()
    for line, path in zip(lines, [files["good"], files["cut"]], strict=True):
        value = zlib.adler32(path.read_bytes())
        assert line == f"{value} 0x{value:08x} {path}"


def test_checksum_of_empty_input_and_stdin(files):
    empty = files["dir"] / "empty"
    empty.write_bytes(b"")
    assert run("checksum", empty)[1] == f"1 0x00000001 {empty}\n"
    assert run("checksum", "-", stdin=b"abc")[1] == "38600999 0x024d0127 -\n"


def test_json_round_trip_through_files(files, typed):
    out_json = files["dir"] / "out.json"
    back = files["dir"] / "back.vl"
    assert run("to-json", files["good"], out_json)[0] == 0
    document = json.loads(out_json.read_text(encoding="utf-8"))
    assert document["$dict"][0] == ["text", AWKWARD["text"]]
    status, _, err = run("from-json", out_json, back)
    assert (status, err) == (0, "")
    # Equal values of the same types; the bytes may differ only in the order
    # of set elements, which depends on string hashing in each process.
    assert len(back.read_bytes()) == len(files["stream"])
    assert typed(vantlo.unpack(back.read_bytes(), 1, 0)[0]) == typed(
        vantlo.unpack(files["stream"], 1, 0)[0])


def test_from_json_options_reach_pack(files):
    src = files["dir"] / "in.json"
    src.write_text(json.dumps({"x": [0.5, "y" * 200]}))
    out = files["dir"] / "out.vl"
    assert run("from-json", src, out, "--protocol-version", 7, "--float-limit", 0,
               "--string-length-limit", 0)[0] == 0
    assert out.read_bytes() == vantlo.pack({"x": [0.5, "y" * 200]}, 7, 0, 0.0, 0)
    status, _, err = run("from-json", src, out, "--max-depth", 1)
    assert status == 1 and "Depth exceeded maximum" in err


@pytest.mark.parametrize("document, expected", [
    ("{not json", "not valid JSON"),
    ('{"$bytes": "@@@"}', "at $: $bytes is not valid base64"),
    ('{"a": {"$nope": 1}}', "at $.a: unknown form with keys ['$nope']"),
    ('{"$set": [[1]]}', "a $set element is not hashable"),
    ('{"$dict": [[[1], 2]]}', "at $.$dict[0]: the key is not hashable"),
    ('{"$dict": [[1]]}', "a pair must be [key, value]"),
    ('{"$datetime": "yesterday"}', "Invalid isoformat string"),
    ('{"$datetime": "2024-01-01T00:00", "tz": "Mars/Base"}', "unknown time zone 'Mars/Base'"),
    ('{"$float": "1.5"}', '$float must be "nan", "inf" or "-inf"'),
    ("[18446744073709551616]", "cannot encode: OverflowError"),
    ("[" * 100000 + "]" * 100000, "nested too deeply"),
])
def test_from_json_refuses_what_it_cannot_encode(files, document, expected):
    src = files["dir"] / "in.json"
    src.write_text(document)
    out = files["dir"] / "out.vl"
    status, _, err = run("from-json", src, out)
    assert status == 1
    assert_one_line_error(err)
    assert expected in err
    assert not out.exists()


@pytest.mark.parametrize("args, expected", [
    ([], "the following arguments are required: COMMAND"),
    (["shw", "x"], "invalid choice: 'shw'"),
    (["show"], "the following arguments are required: FILE"),
    (["show", "x", "--offset", "-1"], "an offset cannot be negative"),
    (["show", "x", "--offset", "one"], "not an integer: 'one'"),
    (["from-json", "a", "b", "--protocol-version", "256"], "a protocol version is 0 to 255"),
    (["show", "/nonexistent/file"], "/nonexistent/file: cannot read: No such file or directory"),
    (["checksum", "."], ".: cannot read: Is a directory"),
    (["from-json", "/nonexistent.json", "out"], "cannot read: No such file or directory"),
])
def test_usage_and_file_errors_exit_2(args, expected):
    status, out, err = run(*args)
    assert status == 2 and out == ""
    assert_one_line_error(err)
    assert expected in err


def test_unwritable_output_exits_2(files):
    status, _, err = run("to-json", files["good"], files["dir"] / "no" / "such" / "dir.json")
    assert status == 2
    assert_one_line_error(err)
    assert "cannot write" in err


@pytest.mark.parametrize("value", [
    pytest.param(v, id=k) for k, v in AWKWARD.items()
] + [pytest.param(AWKWARD, id="all"), pytest.param(2**63 - 1, id="int-max"),
     pytest.param(float("nan"), id="nan")])
def test_json_form_round_trips_with_types(value, typed):
    text = json.dumps(to_json(value), allow_nan=False)
    back = from_json(json.loads(text))
    if value != value:  # NaN
        assert math.isnan(back)
        return
    assert typed(back) == typed(value)
    if isinstance(value, dict) and "when" in value:
        for a, b in zip(back["when"], value["when"], strict=True):
            assert (a.tzinfo is None) == (b.tzinfo is None)
            assert getattr(a.tzinfo, "key", None) == getattr(b.tzinfo, "key", None)
            assert a.utcoffset() == b.utcoffset()


@pytest.mark.parametrize("value, form", [
    (b"\x00\xff", {"$bytes": "AP8="}),
    ((1, 2), {"$tuple": [1, 2]}),
    ({2, 1}, {"$set": [1, 2]}),
    ({1: "a"}, {"$dict": [[1, "a"]]}),
    ({"$x": 1}, {"$dict": [["$x", 1]]}),
    (2**53, {"$int": "9007199254740992"}),
    (-(2**53), {"$int": "-9007199254740992"}),
    (2**53 - 1, 2**53 - 1),
    (math.inf, {"$float": "inf"}),
    (-0.0, -0.0),
    (datetime.datetime(2024, 1, 1, 12), {"$datetime": "2024-01-01T12:00:00"}),
    (datetime.datetime(2024, 1, 1, 12, tzinfo=PARIS),
     {"$datetime": "2024-01-01T12:00:00+01:00", "tz": "Europe/Paris"}),
    (datetime.datetime(2024, 1, 1, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30))),
     {"$datetime": "2024-01-01T12:00:00+05:30"}),
])
def test_json_forms_are_the_documented_ones(value, form):
    assert to_json(value) == form


def test_wall_time_with_zone_key_is_read_in_that_zone():
    back = from_json({"$datetime": "2024-07-01T09:00", "tz": "Europe/Paris"})
    assert back == datetime.datetime(2024, 7, 1, 9, tzinfo=PARIS)
    assert back.tzinfo is PARIS


def test_unsupported_type_has_no_json_form():
    with pytest.raises(FormError, match="a frozenset has no JSON form"):
        to_json(frozenset())


def test_broken_pipe_is_quiet(files):
    # `vantlo explain FILE | head -1`: the reader leaves early.
    big = files["dir"] / "big.vl"
    big.write_bytes(vantlo.pack(list(range(20000, 120000)), *ARGS))
    proc = subprocess.Popen([sys.executable, "-m", "vantlo_cli", "explain", str(big)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read().decode()
    proc.stderr.close()
    assert proc.wait(timeout=120) == 0
    assert err == ""



@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.binary(max_size=60), cut=st.integers(0, 200), flip=st.integers(0, 255))
def test_no_stream_makes_the_command_fail_uncleanly(tmp_path, capsys, data, cut, flip):
    # Damaged versions of a real stream, and random bytes: every command ends
    # with status 0 or 1 and at most one line on standard error.
    stream = bytearray(vantlo.pack(AWKWARD, *ARGS)[:cut] + data)
    if stream:
        stream[flip % len(stream)] ^= 0x5A
    path = tmp_path / "x.vl"
    path.write_bytes(bytes(stream))
    for args in (["show", path], ["to-json", path, tmp_path / "x.json"], ["explain", path]):
        status = main([str(a) for a in args])
        captured = capsys.readouterr()
        assert status in (0, 1)
        assert len(captured.err.splitlines()) <= 1, captured.err


# --- record streams ------------------------------------------------------------

RECORDS = [{"id": 1, "tags": {"a"}}, [1, 2.5, b"\x00\xff"], "last", (1, "t")]


@pytest.fixture
def record_files(tmp_path):
    """A record stream of RECORDS, and the same with record 2's bytes damaged."""
    from vantlo_io import RecordReader, write_records
    good = tmp_path / "good.vlr"
    with open(good, "wb") as f:
        write_records(f, RECORDS)
    frames = list(RecordReader(good.read_bytes()).frames())
    damaged = bytearray(good.read_bytes())
    damaged[frames[2].offset + 2] ^= 0x20
    bad = tmp_path / "bad.vlr"
    bad.write_bytes(bytes(damaged))
    return {"good": good, "bad": bad, "offsets": [f.offset for f in frames], "dir": tmp_path}


def test_from_json_lines_writes_a_record_stream(tmp_path, typed):
    from vantlo_io import read_records
    src = tmp_path / "in.jsonl"
    src.write_text("".join(json.dumps(to_json(v)) + "\n" for v in RECORDS[:2]) + "\n  \n"
                   + "".join(json.dumps(to_json(v)) + "\n" for v in RECORDS[2:]))
    out = tmp_path / "out.vlr"
    assert run("from-json", "--lines", src, out) == (0, "", "")
    assert [typed(v) for v in read_records(out.read_bytes())] == [typed(v) for v in RECORDS]
    assert run("from-json", "--lines", "--no-checksums", src, out)[0] == 0
    assert out.read_bytes()[:6] == b"\x89vlr\x01\x00"
    # Without --lines the same file fails, with a hint.
    status, _, err = run("from-json", src, out)
    assert status == 1
    assert_one_line_error(err)
    assert "Extra data: line 2 column 1" in err and "--lines" in err


@pytest.mark.parametrize("lines, expected", [
    ('{"a": 1}\n{not json\n', "line 2: not valid JSON"),
    ('1\n{"$float": "x"}\n', "line 2: at $: $float must be"),
    ('[18446744073709551616]\n', "line 1: cannot encode: OverflowError"),
])
def test_from_json_lines_names_the_bad_line(tmp_path, lines, expected):
    src = tmp_path / "in.jsonl"
    src.write_text(lines)
    status, _, err = run("from-json", "--lines", src, tmp_path / "out.vlr")
    assert status == 1 and expected in err
    assert not (tmp_path / "out.vlr").exists()


def test_record_stream_show_and_to_json_lines(record_files):
    status, out, err = run("show", record_files["good"])
    assert (status, err) == (0, "")
    expected = "".join(f"# record {i} at offset {o}\n{pprint.pformat(v, width=100)}\n"
                       for i, (o, v) in enumerate(zip(record_files["offsets"], RECORDS)))
    assert out == expected
    status, out, err = run("to-json", record_files["good"], "-")
    assert (status, err) == (0, "")
    assert [from_json(json.loads(line)) for line in out.splitlines()] == RECORDS
    status, _, err = run("to-json", record_files["good"], "-", "--indent", 2)
    assert status == 2 and "--indent does not apply to a record stream" in err


def test_record_stream_checksum_and_explain(record_files):
    path = record_files["good"]
    status, out, err = run("checksum", path)
    assert (status, err) == (0, "")
    value = zlib.adler32(path.read_bytes())
    assert out == (f"{value} 0x{value:08x} {path}\n"
                   "  record stream: 4 records, each matches its stored Adler-32\n")
    status, out, err = run("explain", path)
    assert (status, err) == (0, "")
    heads = [line for line in out.splitlines() if line.startswith("===")]
    assert [h.split(":")[0] for h in heads] == [
        f"=== Record {i} at offset {o}" for i, o in enumerate(record_files["offsets"])]
    assert all("matches" in h for h in heads)
    assert out.count("Parsing stopped at offset") == 4


@pytest.mark.parametrize("command", ["show", "to-json", "checksum", "explain"])
def test_damaged_record_is_named_by_index_and_offset(record_files, command):
    args = [record_files["bad"]] + (["-"] if command == "to-json" else [])
    status, out, err = run(command, *args)
    assert status == 1 and "Traceback" not in err
    offset = record_files["offsets"][2]
    if command == "explain":
        assert f"=== Record 2 at offset {offset}" in out and "DAMAGED" in out
        assert "the record stream is damaged" in err
    else:
        assert f"record 2 at offset {offset}: damaged" in err
    if command == "show":  # the other records are shown all the same
        assert "# record 3 at offset" in out and "# record 2" not in out


def test_cut_record_stream_is_named_where_it_ends(record_files):
    cut = record_files["dir"] / "cut.vlr"
    cut.write_bytes(record_files["good"].read_bytes()[:-4])
    status, out, err = run("to-json", cut, "-")
    assert status == 1
    assert "record 0 at offset 6: the input ends inside the block holding it" in err
