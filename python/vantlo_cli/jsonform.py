"""The JSON form of vantlo values, written by `vantlo to-json` and read back by
`vantlo from-json`.

JSON holds None, bool, str, finite floats, ints, lists and str-keyed objects
as themselves. Everything else becomes an object with a single key that
starts with "$" (a date-time may add "tz"):

    bytes                    {"$bytes": "<base64>"}
    tuple                    {"$tuple": [...]}
    set                      {"$set": [...]}
    dict with a key that is  {"$dict": [[key, value], ...]}
      not a str, or a str
      starting with "$"
    datetime.datetime        {"$datetime": "<ISO 8601>"}                 naive (local time)
                             {"$datetime": "<ISO 8601 with offset>"}     fixed UTC offset
                             {"$datetime": "<ISO 8601 with offset>", "tz": "<zone key>"}
    int beyond +-(2**53 - 1) {"$int": "<decimal digits>"}
    NaN and infinities       {"$float": "nan" | "inf" | "-inf"}

So a JSON object whose keys start with "$" is always one of these forms, and
to_json followed by from_json gives back an equal value of the same types.
"""

from __future__ import annotations

import base64
import binascii
import datetime
import math
import zoneinfo
from typing import Any

# Integers beyond this lose precision in many JSON readers (IEEE doubles).
SAFE_INT = 2**53 - 1

FORMS = {
    frozenset({"$bytes"}),
    frozenset({"$tuple"}),
    frozenset({"$set"}),
    frozenset({"$dict"}),
    frozenset({"$datetime"}),
    frozenset({"$datetime", "tz"}),
    frozenset({"$int"}),
    frozenset({"$float"}),
}


class FormError(ValueError):
    """A JSON document that does not describe a vantlo value."""


def _items_in_order(items: Any) -> list[Any]:
    # Sets have no order; sort when the elements allow it so that the output
    # does not change from run to run.
    try:
        return sorted(items)
    except TypeError:
        return list(items)


def to_json(value: Any) -> Any:
    """The JSON-compatible form of a decoded value (types matched exactly, as
    vantlo does)."""
    t = type(value)
    if value is None or t is bool or t is str:
        return value
    if t is int:
        return value if -SAFE_INT <= value <= SAFE_INT else {"$int": str(value)}
    if t is float:
        if math.isfinite(value):
            return value
        return {"$float": "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")}
    if t is list:
        return [to_json(v) for v in value]
    if t is dict:
        if all(type(k) is str and not k.startswith("$") for k in value):
            return {k: to_json(v) for k, v in value.items()}
        return {"$dict": [[to_json(k), to_json(v)] for k, v in value.items()]}
    if t is tuple:
        return {"$tuple": [to_json(v) for v in value]}
    if t is set:
        return {"$set": [to_json(v) for v in _items_in_order(value)]}
    if t is bytes:
        return {"$bytes": base64.b64encode(value).decode("ascii")}
    if t is datetime.datetime:
        out = {"$datetime": value.isoformat()}
        key = getattr(value.tzinfo, "key", None)
        if key is not None:
            out["tz"] = str(key)
        return out
    raise FormError(f"a {t.__name__} has no JSON form")


def from_json(node: Any, where: str = "$") -> Any:
    """The value that a JSON document (as json.load gives it) describes.
    ``where`` names the position in the document for error messages."""
    if type(node) is list:
        return [from_json(v, f"{where}[{i}]") for i, v in enumerate(node)]
    if type(node) is dict:
        if not any(k.startswith("$") for k in node):
            return {k: from_json(v, f"{where}.{k}") for k, v in node.items()}
        return _from_form(node, where)
    return node


def _expect(cond: bool, where: str, what: str) -> None:
    if not cond:
        raise FormError(f"at {where}: {what}")


def _from_form(node: dict[str, Any], where: str) -> Any:
    keys = frozenset(node)
    _expect(keys in FORMS, where,
            f"unknown form with keys {sorted(keys)} (keys starting with '$' are reserved; "
            "write such a dict as {\"$dict\": [[key, value], ...]})")
    if "$bytes" in keys:
        text = node["$bytes"]
        _expect(type(text) is str, where, "$bytes needs a base64 string")
        try:
            return base64.b64decode(text, validate=True)
        except binascii.Error as exc:
            raise FormError(f"at {where}: $bytes is not valid base64 ({exc})") from None
    if "$tuple" in keys or "$set" in keys:
        name = "$tuple" if "$tuple" in keys else "$set"
        items = node[name]
        _expect(type(items) is list, where, f"{name} needs a list")
        values = [from_json(v, f"{where}.{name}[{i}]") for i, v in enumerate(items)]
        if name == "$tuple":
            return tuple(values)
        try:
            return set(values)
        except TypeError as exc:
            raise FormError(f"at {where}: a $set element is not hashable ({exc})") from None
    if "$dict" in keys:
        pairs = node["$dict"]
        _expect(type(pairs) is list, where, "$dict needs a list of [key, value] pairs")
        out = {}
        for i, pair in enumerate(pairs):
            here = f"{where}.$dict[{i}]"
            _expect(type(pair) is list and len(pair) == 2, here, "a pair must be [key, value]")
            key = from_json(pair[0], here + "[0]")
            try:
                out[key] = from_json(pair[1], here + "[1]")
            except TypeError as exc:
                raise FormError(f"at {here}: the key is not hashable ({exc})") from None
        return out
    if "$datetime" in keys:
        text = node["$datetime"]
        _expect(type(text) is str, where, "$datetime needs an ISO 8601 string")
        try:
            value = datetime.datetime.fromisoformat(text)
        except ValueError as exc:
            raise FormError(f"at {where}: {exc}") from None
        if "tz" in keys:
            key = node["tz"]
            _expect(type(key) is str, where, "tz needs a zone key such as \"Europe/Paris\"")
            try:
                zone = zoneinfo.ZoneInfo(key)
            except (ValueError, KeyError) as exc:
                raise FormError(f"at {where}: unknown time zone {key!r} ({exc})") from None
            # With an offset the text names an instant; without one, a wall
            # time in that zone.
            if value.tzinfo is None:
                return value.replace(tzinfo=zone)
            return value.astimezone(zone)
        return value
    if "$int" in keys:
        text = node["$int"]
        _expect(type(text) is str, where, "$int needs a string of decimal digits")
        try:
            return int(text, 10)
        except ValueError:
            raise FormError(f"at {where}: $int {text!r} is not a decimal integer") from None
    text = node["$float"]
    _expect(text in ("nan", "inf", "-inf"), where, "$float must be \"nan\", \"inf\" or \"-inf\"")
    return float(text)
