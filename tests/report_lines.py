"""The lines of the explain report, written independently of the module, for
the test_explain modules."""

import vantlo

ERR = "[ERROR] Parsing stopped: "
U64_MAX = 2**64 - 1
TS_1704067200 = "41 D9 64 80 20 00 00 00"  # 2024-01-01T00:00:00Z as a double


def report(data, offset=1, max_depth=0):
    text = vantlo.explains(data, offset, max_depth)
    assert type(text) is str
    assert text.endswith("\n")
    # Only "\n" ends a line: cached strings may hold other line breaks.
    return text.split("\n")[:-1]


def started(data, offset=1):
    return f"Parsing started at offset {offset}, total length {len(data)}"


def stopped(end):
    return f"Parsing stopped at offset {end}"


def hdr(offset, tag, level=1):
    return (f"-------------- [Offset {offset}] [Tag {tag} / 0x{tag:X}] "
            f"[Nesting level {level}]---------------")


def varint_lines(offset, nbytes, value, ind=""):
    return [f"{ind}Parsing of a var_int started at offset {offset}",
            *[f"{ind}Var_int parsing, offset {offset + i}" for i in range(nbytes)],
            f"{ind}Var_int parsed {value}, {nbytes} bytes read"]
