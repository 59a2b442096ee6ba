"""The varint codec through encode_varint and decode_varint: known
encodings, every length boundary, offsets and errors."""

import pytest

import vantlo

END = "[END] Nothing to read at offset: {}"
TOO_LONG = "[END] Int is too long or data corrupted, offset: {}"


@pytest.mark.parametrize("number, encoded", [
    (0, "00"),
    (1, "01"),
    (127, "7f"),
    (128, "80 01"),
    (300, "ac 02"),
    (16383, "ff 7f"),
    (16384, "80 80 01"),
    (268435455, "ff ff ff 7f"),
    (268435456, "80 80 80 80 01"),
    (2**63 - 1, "ff ff ff ff ff ff ff ff 7f"),
    (2**63, "80 80 80 80 80 80 80 80 80 01"),
    (2**64 - 1, "ff ff ff ff ff ff ff ff ff 01"),
])
def test_known_encodings_round_trip(number, encoded):
    data = bytes.fromhex(encoded)
    assert vantlo.encode_varint(number) == data
    assert vantlo.decode_varint(data, 0) == (number, len(data))


@pytest.mark.parametrize("groups", range(1, 10))
def test_length_changes_at_each_seven_bit_boundary(groups):
    below, at = 2 ** (7 * groups) - 1, 2 ** (7 * groups)
    low, high = vantlo.encode_varint(below), vantlo.encode_varint(at)
    assert (len(low), len(high)) == (groups, groups + 1)
    # Shortest form: only the last byte lacks the continuation bit and it is never 0.
    assert all(b & 0x80 for b in high[:-1]) and high[-1] == 0x01
    assert vantlo.decode_varint(b"\x00" + high + b"\xff", 1) == (at, groups + 1)
    assert vantlo.decode_varint(low, 0) == (below, groups)


@pytest.mark.parametrize("data, offset, expected", [
    ("05 ac 02", 1, (300, 2)),       # the length, not the end offset
    ("00 ac 02", 1, (300, 2)),
    ("ac 02 ff ff", 0, (300, 2)),    # bytes after the varint are not looked at
    ("80 00", 0, (0, 2)),            # redundant groups are accepted
    ("ff 80 80 80 00", 1, (0, 4)),
    ("ff ff ff ff ff ff ff ff ff 7f", 0, (2**64 - 1, 10)),  # only bit 0 of the tenth byte counts
    ("ff ff ff ff ff ff ff ff ff 02", 0, (2**63 - 1, 10)),
    ("80 80 80 80 80 80 80 80 80 00", 0, (0, 10)),
])
def test_decode(data, offset, expected):
    assert vantlo.decode_varint(bytes.fromhex(data), offset) == expected


@pytest.mark.parametrize("data, offset, message", [
    ("", 0, END.format(0)),
    ("80", 0, END.format(1)),
    ("01 02 03", 5, END.format(5)),
    ("01 02 03", 3, END.format(3)),
    ("00 80 80", 1, END.format(3)),
    ("ff ff ff ff ff ff ff ff ff", 0, END.format(9)),
    ("00", 2**64 - 1, END.format(2**64 - 1)),
    ("ff ff ff ff ff ff ff ff ff ff", 0, TOO_LONG.format(10)),
    ("00 00 ff ff ff ff ff ff ff ff ff 80 01", 2, TOO_LONG.format(12)),
])
def test_decode_errors(data, offset, message):
    with pytest.raises(ValueError) as exc:
        vantlo.decode_varint(bytes.fromhex(data), offset)
    assert str(exc.value) == message
