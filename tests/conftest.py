"""Fixtures shared by the test modules: a file-like object that records its
write and flush calls, and a type-exact form of values for comparisons."""

import pytest

# The shared helpers check results with assert; let pytest show the values.
pytest.register_assert_rewrite("helpers", "report_lines")


class FakeFile:
    """Binary file-like object that records what the writer hands it.

    ``take(data, call_number)`` decides what write() returns; by default the
    whole chunk is taken.
    """

    def __init__(self, take=None):
        self.calls = []
        self._take = take if take is not None else (lambda data, n: len(data))

    def write(self, data):
        self.calls.append(("write", data))
        return self._take(data, len(self.calls))

    def flush(self):
        self.calls.append(("flush",))

    @property
    def writes(self):
        return [c[1] for c in self.calls if c[0] == "write"]


def _typed(value):
    """Structure that compares equal only if types match too (True != 1, [] != ())."""
    if type(value) in (list, tuple):
        return (type(value), tuple(_typed(v) for v in value))
    if type(value) is dict:
        return (dict, tuple((_typed(k), _typed(v)) for k, v in value.items()))
    if type(value) is set:
        return (set, frozenset(_typed(v) for v in value))
    return (type(value), value)


@pytest.fixture
def fake_file():
    return FakeFile


@pytest.fixture
def typed():
    return _typed
