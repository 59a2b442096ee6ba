"""vantlo as a kombu serializer, for Celery and for kombu itself.

The serializer is named "vantlo", with content type ``application/x-vantlo``
and content encoding ``binary``. Installing vantlo registers it through the
``kombu.serializers`` entry point, so that a Celery app needs no import:

    app.conf.update(task_serializer="vantlo", result_serializer="vantlo",
                    accept_content=["vantlo"], result_accept_content=["vantlo"])

Compression is off: on a small body it costs far more time than it saves.
Incoming bodies larger than ``max_size`` bytes are refused before decoding
(16 MiB by default), which also stops a small compressed message that
inflates past the limit. ``register()`` replaces the registered serializer
with one of other arguments.

Celery's own messages hold signatures (dict subclasses) in their options
(callbacks, chains, chords); these travel as plain dicts, as with JSON, and
Celery turns them back into signatures. Any other subclass of a supported
type is sent as its plain type too (``vantlo_io.plain``); values of other
types are refused with kombu's EncodeError.
"""

from __future__ import annotations

from collections.abc import Buffer, Callable
from typing import Any, Final

from ._codec import Codec, plain

__all__ = ["CONTENT_ENCODING", "CONTENT_TYPE", "DEFAULT_MAX_SIZE", "NAME", "Serializer",
           "register", "serializer"]

NAME: Final = "vantlo"
CONTENT_TYPE: Final = "application/x-vantlo"
CONTENT_ENCODING: Final = "binary"
DEFAULT_MAX_SIZE: Final = 16 * 1024 * 1024


class Serializer:
    """The pair of functions kombu registers: ``dumps(value) -> bytes`` and
    ``loads(body) -> value``."""

    __slots__ = ("codec", "max_size")

    def __init__(self, codec: Codec | None = None, max_size: int = DEFAULT_MAX_SIZE) -> None:
        self.codec = codec if codec is not None else Codec()
        if type(max_size) is not int or max_size < 1:
            raise ValueError(f"max_size must be a positive int, not {max_size!r}")
        self.max_size = max_size

    def dumps(self, value: Any) -> bytes:
        try:
            return self.codec.dumps(value)
        except AttributeError:
            # A subclass of a supported type (a Celery signature, a named
            # tuple): sent as its plain type. What is still unsupported
            # raises here again, with the type's name.
            return self.codec.dumps(plain(value))

    def loads(self, body: Buffer | str) -> Any:
        if isinstance(body, str):
            raise TypeError("a vantlo body is bytes, not str (content encoding must be binary)")
        size = memoryview(body).nbytes
        if size > self.max_size:
            raise ValueError(f"message body of {size:,} bytes exceeds the limit of "
                             f"{self.max_size:,} bytes")
        return self.codec.loads(body)


_default = Serializer()

#: What the kombu.serializers entry point registers under the name "vantlo":
#: (encoder, decoder, content type, content encoding).
serializer: Final = (_default.dumps, _default.loads, CONTENT_TYPE, CONTENT_ENCODING)


def register(codec: Codec | None = None, *, max_size: int = DEFAULT_MAX_SIZE) -> Serializer:
    """Registers (again) the "vantlo" serializer with kombu, with these
    arguments; returns it. Call it where the app is configured, in the
    workers too, to change the size limit or the pack arguments."""
    from kombu import serialization

    kombu_register: Callable[..., object] = serialization.register
    chosen = Serializer(codec, max_size)
    kombu_register(NAME, chosen.dumps, chosen.loads, content_type=CONTENT_TYPE,
                   content_encoding=CONTENT_ENCODING)
    return chosen
