"""The `vantlo` command: look into stored vantlo streams without writing Python.

    vantlo show FILE          the decoded value, pretty-printed
    vantlo explain FILE       how the stream decodes, line by line
    vantlo checksum FILE...   Adler-32 of whole files
    vantlo to-json IN OUT     a stream as JSON
    vantlo from-json IN OUT   JSON as a stream

Each command also takes a record stream (vantlo_io.records), told apart by
its header: show, to-json (as JSON lines), explain and checksum then work
record by record and name a damaged record by its number and offset;
from-json --lines writes JSON lines as a record stream.

Exit status: 0 success; 1 the data is damaged or cannot be converted; 2 a
usage error or a file that cannot be read or written.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import pprint
import re
import stat
import sys
from collections.abc import Iterator
from typing import IO, Any, NoReturn

import vantlo
from vantlo_io import Codec, RecordError, RecordReader, RecordWriter
from vantlo_io.records import MAGIC

from .jsonform import FormError, from_json, to_json

__all__ = ["main"]

# The arguments recommended for writing, and the offset that skips the
# version byte every stream starts with.
PROTOCOL_VERSION = 1
MAX_DEPTH = 0
FLOAT_LIMIT = 268435455.0
STRING_LENGTH_LIMIT = 100
OFFSET = 1

EXIT_OK, EXIT_DATA, EXIT_USAGE = 0, 1, 2

# What a damaged or hostile stream can raise while it is decoded.
DECODE_ERRORS = (ValueError, OSError, OverflowError, TypeError, KeyError, MemoryError)

# The line that opens every value of an explain report, as the module writes
# it (its words are the ValueHeader row of src/shadow/lines.hpp): the two
# change together. HEADER matches exactly that line and names its numbers.
HEADER_FORM = ("-------------- [Offset {offset}] [Tag {tag} / 0x{tag_hex}] "
               "[Nesting level {level}]---------------")


def _line_pattern(form: str, digits: dict[str, str]) -> re.Pattern[bytes]:
    """A pattern that matches a report line of `form` whole, each {slot} a
    named group of the digits given for it (decimal by default)."""
    parts = re.split(r"\{(\w+)\}", form)
    pattern = "".join(re.escape(part) if i % 2 == 0 else f"(?P<{part}>[{digits.get(part, '0-9')}]+)"
                      for i, part in enumerate(parts))
    return re.compile(pattern.encode() + rb"\Z")


HEADER = _line_pattern(HEADER_FORM, {"tag_hex": "0-9A-F"})


class Failure(Exception):
    """One line for standard error, and the exit status that goes with it."""

    def __init__(self, message: str, status: int = EXIT_DATA) -> None:
        super().__init__(message)
        self.status = status


class Source:
    """An input file: decoded in place through its descriptor when it is a
    regular file, otherwise (a pipe, standard input) read into memory first."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.fd = -1
        self.data: bytes | None = None
        self.failed = False  # a damaged record was reported
        try:
            if path == "-":
                self.data = sys.stdin.buffer.read()
                return
            self.fd = os.open(path, os.O_RDONLY)
            info = os.fstat(self.fd)
            if stat.S_ISDIR(info.st_mode):
                raise IsADirectoryError(21, "Is a directory")
            if not stat.S_ISREG(info.st_mode):
                with os.fdopen(os.dup(self.fd), "rb") as f:
                    self.data = f.read()
        except OSError as exc:
            self.close()
            raise Failure(f"{path}: cannot read: {exc.strerror or exc}", EXIT_USAGE) from None

    def close(self) -> None:
        if self.fd != -1:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self) -> Source:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def size(self) -> int:
        return len(self.data) if self.data is not None else os.fstat(self.fd).st_size

    def unpack(self, offset: int, max_depth: int) -> Any:
        if self.data is not None:
            return vantlo.unpack(self.data, offset, max_depth)[0]
        return vantlo.unpackf(self.fd, offset, max_depth)[0]

    def explain(self, out: ReportWatcher, offset: int, max_depth: int) -> None:
        if self.data is not None:
            out.write(vantlo.explains(self.data, offset, max_depth).encode())
            out.flush()
        else:
            vantlo.explain(self.fd, out, offset, max_depth)

    def checksum(self) -> int:
        if self.data is not None:
            return vantlo.checksum(self.data)
        return vantlo.checksum_file(self.fd)

    def is_records(self) -> bool:
        """Whether the input is a record stream: it starts with the header."""
        if self.data is not None:
            return self.data[:len(MAGIC)] == MAGIC
        return os.pread(self.fd, len(MAGIC), 0) == MAGIC

    def records(self, max_depth: int) -> RecordReader:
        """A reader over the record stream, from its first byte."""
        source: bytes | IO[bytes]
        if self.data is not None:
            source = self.data
        else:
            source = os.fdopen(os.dup(self.fd), "rb")
            os.lseek(source.fileno(), 0, os.SEEK_SET)
        return RecordReader(source, Codec(max_depth=max_depth), max_record_size=None)


class ReportWatcher:
    """A binary sink for explain reports that passes them on (or drops them)
    and remembers the last value header and the last line: where decoding
    stopped and whether it ended in an error."""

    def __init__(self, out: IO[bytes] | None = None) -> None:
        self.out = out
        self.partial = b""
        self.last_line = b""
        self.last_header: tuple[int, int] | None = None  # (offset, nesting level)

    def write(self, chunk: bytes) -> int:
        if self.out is not None:
            self.out.write(chunk)
        lines = (self.partial + chunk).split(b"\n")
        self.partial = lines.pop()
        for line in lines:
            if line:
                self.last_line = line
                m = HEADER.match(line)
                if m:
                    self.last_header = (int(m["offset"]), int(m["level"]))
        return len(chunk)

    def flush(self) -> None:
        if self.partial:
            self.write(b"\n")
        if self.out is not None:
            self.out.flush()

    @property
    def failed(self) -> bool:
        return self.last_line.startswith(b"[ERROR]")


def _one_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _hint(message: str, offset: int, size: int) -> str:
    """Advice for the mistakes that make good data look damaged. ``message`` is
    an exception's text or the report's [ERROR] line."""
    text = message.lower()
    unparsed = "unparsed" in text
    if offset == 0 and (unparsed or "unknown tag" in text):
        return ("hint: a stream starts with its version byte, which is not a tag: "
                "read it with --offset 1 (the default)")
    if unparsed:
        return ("hint: a complete value ends before the file does: check --offset, "
                "or the file holds more than one record (see 'Many records in one "
                "buffer or file' in the README)")
    if offset >= size:
        return "hint: nothing to decode at this offset (empty file, or --offset past its end)"
    if ("data corrupted" in text or "no data" in text or "nothing to read" in text
            or "not enough bytes" in text):
        return "hint: the data ends in the middle of a value (truncated?)"
    return ""


def _decode_failure(src: Source, exc: BaseException, offset: int, max_depth: int) -> Failure:
    """The one-line report of a failed decode: what failed, at which offset, and
    a hint when the arguments are the likely cause."""
    message = _one_line(exc)
    where = ""
    if "offset" not in message and not isinstance(exc, MemoryError):
        # The explain report of the same input says where decoding stopped.
        watcher = ReportWatcher()
        try:
            src.explain(watcher, offset, max_depth)
        except DECODE_ERRORS:
            pass
        stopped = re.search(rb"at offset (\d+)", watcher.last_line) if watcher.failed else None
        if stopped:
            where = f" at offset {int(stopped.group(1))}"
        elif watcher.failed and watcher.last_header is not None:
            at, level = watcher.last_header
            where = f" in the value at offset {at} (nesting level {level})"
        elif not watcher.failed:
            # The stream is well formed; a value in it has no Python form here
            # (a date-time out of range, an unknown zone, an unhashable key).
            return Failure(f"{src.path}: cannot convert a value: {message}")
    hint = _hint(message, offset, src.size)
    return Failure(f"{src.path}: cannot decode{where}: {message}" + (f"; {hint}" if hint else ""))


def _decode(src: Source, offset: int, max_depth: int) -> Any:
    try:
        return src.unpack(offset, max_depth)
    except DECODE_ERRORS as exc:
        raise _decode_failure(src, exc, offset, max_depth) from None


def _each_record(src: Source, prog: str, max_depth: int) -> Iterator[tuple[int, int, Any]]:
    """(index, offset, value) of every record that reads back; a damaged
    record is reported on standard error and skipped, damaged framing ends
    the walk. Sets src.failed when anything was reported."""
    reader = src.records(max_depth)
    frames = reader.frames()
    while True:
        try:
            frame = next(frames)
        except StopIteration:
            return
        except RecordError as exc:  # the framing: nothing after it can be read
            _report(prog, src, exc)
            return
        problem: str | None = None
        if not frame.intact:
            problem = (f"damaged: its {len(frame.stream):,} bytes give Adler-32 "
                       f"0x{vantlo.checksum(frame.stream):08x}, stored 0x{frame.stored:08x}")
        else:
            try:
                value = vantlo.unpack(frame.stream, OFFSET, max_depth)[0]
            except DECODE_ERRORS as exc:
                problem = f"cannot decode: {_one_line(exc)}"
        if problem is not None:
            _report(prog, src, RecordError(frame.index, frame.offset, problem))
            continue
        yield frame.index, frame.offset, value


def _report(prog: str, src: Source, exc: RecordError) -> None:
    src.failed = True
    sys.stdout.flush()
    print(f"{prog}: error: {src.path}: {exc}", file=sys.stderr)


def cmd_show(args: argparse.Namespace) -> int:
    with Source(args.file) as src:
        if src.is_records():
            for index, offset, value in _each_record(src, "vantlo show", args.max_depth):
                text = pprint.pformat(value, width=args.width, sort_dicts=False)
                sys.stdout.write(f"# record {index} at offset {offset}\n{text}\n")
            return EXIT_DATA if src.failed else EXIT_OK
        value = _decode(src, args.offset, args.max_depth)
    text = pprint.pformat(value, width=args.width, sort_dicts=False)
    sys.stdout.write(text + "\n")
    return EXIT_OK


def _explain_records(src: Source, max_depth: int) -> int:
    out = sys.stdout
    try:
        for frame in src.records(max_depth).frames():
            actual = vantlo.checksum(frame.stream)
            if frame.stored is None:
                check = f"Adler-32 0x{actual:08x} (none stored)"
            elif frame.intact:
                check = f"Adler-32 0x{actual:08x} matches"
            else:
                check = f"Adler-32 0x{actual:08x}, stored 0x{frame.stored:08x}: DAMAGED"
                src.failed = True
            out.write(f"=== Record {frame.index} at offset {frame.offset}: "
                      f"{len(frame.stream):,} bytes, {check}; offsets below count from "
                      f"the record's first byte\n")
            report = vantlo.explains(frame.stream, OFFSET, max_depth)
            out.write(report)
            if report.rstrip("\n").rsplit("\n", 1)[-1].startswith("[ERROR]"):
                src.failed = True
    except RecordError as exc:
        out.write(f"=== [ERROR] {exc}\n")
        src.failed = True
    if src.failed:
        print(f"vantlo explain: {src.path}: the record stream is damaged (see the DAMAGED "
              "and [ERROR] lines)", file=sys.stderr)
        return EXIT_DATA
    return EXIT_OK


def cmd_explain(args: argparse.Namespace) -> int:
    with Source(args.file) as src:
        if src.is_records():
            return _explain_records(src, args.max_depth)
        sys.stdout.flush()
        watcher = ReportWatcher(sys.stdout.buffer)
        src.explain(watcher, args.offset, args.max_depth)
        if watcher.failed:
            line = watcher.last_line.decode(errors="replace")
            hint = _hint(line, args.offset, src.size)
            print(f"vantlo explain: {src.path}: the stream is damaged (see the [ERROR] line)"
                  + (f"; {hint}" if hint else ""), file=sys.stderr)
            return EXIT_DATA
    return EXIT_OK


def cmd_checksum(args: argparse.Namespace) -> int:
    status = EXIT_OK
    for path in args.files:
        with Source(path) as src:
            value = src.checksum()
            print(f"{value} 0x{value:08x} {path}")
            if src.is_records():
                count = checked = 0
                try:
                    for frame in src.records(0).frames():
                        count += 1
                        if frame.stored is None:
                            continue
                        checked += 1
                        if not frame.intact:
                            _report("vantlo checksum", src, RecordError(
                                frame.index, frame.offset,
                                f"damaged: its {len(frame.stream):,} bytes give Adler-32 "
                                f"0x{vantlo.checksum(frame.stream):08x}, "
                                f"stored 0x{frame.stored:08x}"))
                except RecordError as exc:
                    _report("vantlo checksum", src, exc)
                if src.failed:
                    status = EXIT_DATA
                elif checked:
                    print(f"  record stream: {count} records, each matches its stored Adler-32")
                else:
                    print(f"  record stream: {count} records, without stored checksums")
    return status


def _write_output(path: str, data: bytes) -> None:
    if path == "-":
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    try:
        with open(path, "wb") as f:
            f.write(data)
    except OSError as exc:
        raise Failure(f"{path}: cannot write: {exc.strerror or exc}", EXIT_USAGE) from None


def _records_to_json(src: Source, args: argparse.Namespace) -> int:
    if args.indent is not None:
        raise Failure(f"{src.path}: --indent does not apply to a record stream, written as "
                      "JSON lines (one record a line)", EXIT_USAGE)
    lines = []
    for index, offset, value in _each_record(src, "vantlo to-json", args.max_depth):
        try:
            lines.append(json.dumps(to_json(value), ensure_ascii=False, allow_nan=False))
        except FormError as exc:
            _report("vantlo to-json", src, RecordError(index, offset, str(exc)))
    _write_output(args.output, "".join(line + "\n" for line in lines).encode())
    return EXIT_DATA if src.failed else EXIT_OK


def cmd_to_json(args: argparse.Namespace) -> int:
    with Source(args.input) as src:
        if src.is_records():
            return _records_to_json(src, args)
        value = _decode(src, args.offset, args.max_depth)
    try:
        text = json.dumps(to_json(value), indent=args.indent, ensure_ascii=False, allow_nan=False)
    except FormError as exc:
        raise Failure(f"{args.input}: {exc}") from None
    _write_output(args.output, (text + "\n").encode())
    return EXIT_OK


def _read_input(path: str) -> bytes:
    try:
        if path == "-":
            return sys.stdin.buffer.read()
        with open(path, "rb") as f:
            return f.read()
    except OSError as exc:
        raise Failure(f"{path}: cannot read: {exc.strerror or exc}", EXIT_USAGE) from None


def _lines_to_records(args: argparse.Namespace, text: bytes) -> int:
    codec = Codec(args.protocol_version, args.max_depth, args.float_limit,
                  args.string_length_limit)
    out = io.BytesIO()
    with RecordWriter(out, codec, checksums=not args.no_checksums) as writer:
        for number, line in enumerate(text.splitlines(), 1):
            if not line.strip():
                continue
            try:
                writer.write(from_json(json.loads(line)))
            except (ValueError, UnicodeDecodeError) as exc:
                if isinstance(exc, FormError):
                    raise Failure(f"{args.input}: line {number}: {exc}") from None
                if isinstance(exc, json.JSONDecodeError):
                    raise Failure(f"{args.input}: line {number}: not valid JSON: {exc}") from None
                raise Failure(f"{args.input}: line {number}: cannot encode: "
                              f"{_one_line(exc)}") from None
            except (OverflowError, AttributeError, TypeError) as exc:
                raise Failure(f"{args.input}: line {number}: cannot encode: "
                              f"{_one_line(exc)}") from None
    _write_output(args.output, out.getvalue())
    return EXIT_OK


def cmd_from_json(args: argparse.Namespace) -> int:
    text = _read_input(args.input)
    if args.lines:
        return _lines_to_records(args, text)
    try:
        document = json.loads(text)
    except (ValueError, UnicodeDecodeError) as exc:
        hint = ""
        if isinstance(exc, json.JSONDecodeError) and exc.msg == "Extra data":
            hint = ("; hint: several JSON documents, one a line? --lines writes them as a "
                    "record stream")
        raise Failure(f"{args.input}: not valid JSON: {exc}{hint}") from None
    try:
        value = from_json(document)
        stream = vantlo.pack(value, args.protocol_version, args.max_depth,
                             args.float_limit, args.string_length_limit)
    except FormError as exc:
        raise Failure(f"{args.input}: {exc}") from None
    except (ValueError, OverflowError, AttributeError, TypeError) as exc:
        raise Failure(f"{args.input}: cannot encode: {_one_line(exc)}") from None
    _write_output(args.output, stream)
    return EXIT_OK


class Parser(argparse.ArgumentParser):
    """argparse with usage errors on one line."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _int(text: str) -> int:
    try:
        return int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None


def _offset(text: str) -> int:
    value = _int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"an offset cannot be negative: {text!r}")
    return value


def _depth(text: str) -> int:
    value = _int(text)
    if not -2**31 <= value < 2**31:
        raise argparse.ArgumentTypeError(f"out of range: {text!r}")
    return value


def _version(text: str) -> int:
    value = _int(text)
    if not 0 <= value <= 255:
        raise argparse.ArgumentTypeError(f"a protocol version is 0 to 255: {text!r}")
    return value


def _float(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _read_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--offset", type=_offset, default=OFFSET, metavar="N",
                   help="byte position where the value starts (default: %(default)s, just "
                        "after the version byte that every stream begins with; 0 reads "
                        "that byte as a tag)")
    p.add_argument("--max-depth", type=_depth, default=MAX_DEPTH, metavar="N",
                   help="deepest nesting level to accept, the top value being 1 "
                        "(default: %(default)s, no limit)")


JSON_FORMS = """\
Values that JSON cannot hold are written as objects with one key starting
with "$" (from-json reads the same forms back):
  bytes                     {"$bytes": "<base64>"}
  tuple                     {"$tuple": [...]}
  set                       {"$set": [...]}
  dict with a non-str key,  {"$dict": [[key, value], ...]}
    or a key starting "$"
  datetime                  {"$datetime": "<ISO 8601>"}  (naive: local time)
                            {"$datetime": "<ISO 8601 with offset>", "tz": "<zone key>"}
                            ("tz" only when the value had a named zone)
  int beyond +-(2**53 - 1)  {"$int": "<decimal digits>"}
  NaN, inf, -inf            {"$float": "nan" | "inf" | "-inf"}
"""

EPILOG = """\
A record stream (written by vantlo_io.RecordWriter or from-json --lines) is
told apart by its header: show, to-json (JSON lines), explain and checksum
then work record by record, and a damaged record is named by its number and
offset.
Exit status: 0 success; 1 damaged data, or a value that cannot be converted;
2 usage error, or a file that cannot be read or written.
Run 'vantlo COMMAND --help' for the options of each command.
"""


def build_parser() -> argparse.ArgumentParser:
    raw = argparse.RawDescriptionHelpFormatter
    parser = Parser(
        prog="vantlo",
        description="Inspect, check and convert vantlo streams (files written by "
                    "vantlo.pack or vantlo.packf).",
        epilog=EPILOG, formatter_class=raw)
    try:
        from importlib.metadata import version
        parser.add_argument("--version", action="version", version=f"vantlo {version('vantlo')}")
    except Exception:  # not installed as a distribution: no --version
        pass
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                parser_class=Parser)

    p = sub.add_parser(
        "show", help="print the decoded value",
        description="Decode FILE and pretty-print its value. When the stream is damaged, "
                    "print one line with the error and the offset of the value that "
                    "failed, and exit with status 1.",
        epilog=EPILOG, formatter_class=raw)
    p.add_argument("file", metavar="FILE", help="a stream file ('-' for standard input)")
    _read_options(p)
    p.add_argument("--width", type=_int, default=100, metavar="N",
                   help="line width of the output (default: %(default)s)")
    p.set_defaults(run=cmd_show)

    p = sub.add_parser(
        "explain", help="print how the stream decodes, line by line",
        description="Print a report of how FILE decodes: for every value a header with its "
                    "offset, tag and nesting level, then what was read. Damaged data ends "
                    "the report with an [ERROR] line (and exit status 1) instead of an "
                    "exception, which makes this the tool for finding where a stream "
                    "went wrong.",
        epilog=EPILOG, formatter_class=raw)
    p.add_argument("file", metavar="FILE", help="a stream file ('-' for standard input)")
    _read_options(p)
    p.set_defaults(run=cmd_explain)

    p = sub.add_parser(
        "checksum", help="print the Adler-32 checksum of files",
        description="Print the Adler-32 checksum of each whole FILE, in decimal and in "
                    "hexadecimal, followed by the file name. It is the value "
                    "vantlo.checksum_file gives (and zlib.adler32).",
        epilog=EPILOG, formatter_class=raw)
    p.add_argument("files", nargs="+", metavar="FILE", help="any file ('-' for standard input)")
    p.set_defaults(run=cmd_checksum)

    p = sub.add_parser(
        "to-json", help="convert a stream into JSON",
        description="Decode IN and write its value to OUT as JSON.\n\n" + JSON_FORMS,
        epilog=EPILOG, formatter_class=raw)
    p.add_argument("input", metavar="IN", help="a stream file ('-' for standard input)")
    p.add_argument("output", metavar="OUT.json", help="the JSON file to write ('-' for standard output)")
    _read_options(p)
    p.add_argument("--indent", type=_int, default=None, metavar="N",
                   help="indent the JSON by N spaces (default: one line)")
    p.set_defaults(run=cmd_to_json)

    p = sub.add_parser(
        "from-json", help="convert JSON into a stream",
        description="Read the JSON document IN and write it to OUT as a vantlo stream, "
                    "with the recommended arguments unless options say otherwise.\n\n"
                    + JSON_FORMS,
        epilog=EPILOG, formatter_class=raw)
    p.add_argument("input", metavar="IN.json", help="a JSON file ('-' for standard input)")
    p.add_argument("output", metavar="OUT", help="the stream file to write ('-' for standard output)")
    p.add_argument("--protocol-version", type=_version, default=PROTOCOL_VERSION, metavar="N",
                   help="the first byte of the stream, 0 to 255 (default: %(default)s)")
    p.add_argument("--max-depth", type=_depth, default=MAX_DEPTH, metavar="N",
                   help="refuse values nested deeper than N (default: %(default)s, no limit)")
    p.add_argument("--float-limit", type=_float, default=FLOAT_LIMIT, metavar="X",
                   help="floats with up to six decimals below X travel as scaled integers; "
                        "0 turns that off (default: %(default)s)")
    p.add_argument("--string-length-limit", type=_depth, default=STRING_LENGTH_LIMIT,
                   metavar="N",
                   help="compress strings longer than N UTF-8 bytes when that pays; 0 turns "
                        "compression off (default: %(default)s)")
    p.add_argument("--lines", action="store_true",
                   help="IN holds JSON lines (one document a line, blank lines skipped): write "
                        "them as a record stream, one record each")
    p.add_argument("--no-checksums", action="store_true",
                   help="with --lines: store no Adler-32 per record")
    p.set_defaults(run=cmd_from_json)
    return parser


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    prog = f"vantlo {args.command}"
    try:
        return int(args.run(args))
    except Failure as exc:
        status, message = exc.status, str(exc)
    except RecursionError:
        status, message = EXIT_DATA, "the value is nested too deeply to convert"
    except BrokenPipeError:
        # The reader went away (vantlo show FILE | head): not an error of ours.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
    except KeyboardInterrupt:
        return 130
    except Exception as exc:  # never a traceback
        status, message = EXIT_DATA, _one_line(exc)
    print(f"{prog}: error: {message}", file=sys.stderr)
    return status
