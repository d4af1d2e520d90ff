"""Reading the model and data files a caller names.

Every model or data file the package reads for a caller (``solve``,
``OPLCompiler.compile_model``, the solve server's file tools,
``model_json.load``) is read here.  Only a regular file is read, and only
one of at most ``MAX_INPUT_BYTES``: a device (``/dev/zero``), a pipe or a
directory is refused, and so is a larger file, before anything is read, so
that no path can make the process read without end.
"""

import errno
import os
import stat

__all__ = ["MAX_INPUT_BYTES", "NotUTF8Error", "read_input_file"]

# The largest model or data file read (1 GiB).
MAX_INPUT_BYTES = 1 << 30

_KINDS = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISFIFO, "a pipe"),
    (stat.S_ISSOCK, "a socket"),
)


class NotUTF8Error(UnicodeDecodeError):
    """A model or data file that is not UTF-8 text: the ``UnicodeDecodeError``
    of its bytes, with a message that names the file."""

    def __init__(self, encoding, obj, start, end, reason, message):
        super().__init__(encoding, obj, start, end, reason)
        self.message = message

    def __str__(self):
        return self.message

    def __reduce__(self):
        return type(self), (self.encoding, self.object, self.start, self.end, self.reason, self.message)


def _size_text(n):
    return f"{n >> 30} GiB" if n and n % (1 << 30) == 0 else f"{n} bytes"


def _check(mode, size, path, what):
    """Refuse what is not a regular file, or is one larger than the limit."""
    if not stat.S_ISREG(mode):
        kind = next((name for test, name in _KINDS if test(mode)), "not a file")
        code = errno.EISDIR if stat.S_ISDIR(mode) else errno.EINVAL
        raise OSError(code, f"The {what} is not a regular file ({kind})", path)
    limit = MAX_INPUT_BYTES
    if size > limit:
        raise OSError(errno.EFBIG, f"The {what} is larger than the limit of {_size_text(limit)} "
                                   f"for a model or data file ({size} bytes)", path)


def read_input_file(path, what=None):
    """The UTF-8 text of the regular file at ``path``.

    ``what`` ("model", "data") names the file in the errors: a
    ``NotUTF8Error`` (a ``UnicodeDecodeError``) for a file that is not UTF-8
    text ("The model file 'x' is not UTF-8 text: ..."), an ``OSError``
    naming the path when it is not a regular file (``IsADirectoryError`` for
    a directory) or is larger than ``MAX_INPUT_BYTES``, raised before the
    file is read; a missing file is the ``FileNotFoundError`` of the attempt.
    """
    name = os.fspath(path)
    label = f"{what} file" if what else "file"
    info = os.stat(name)
    _check(info.st_mode, info.st_size, name, label)
    # Opened without waiting (a pipe put in its place would block the
    # opening), and checked again on what was opened.
    fd = os.open(name, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        f = open(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
    with f:
        info = os.fstat(fd)
        _check(info.st_mode, info.st_size, name, label)
        data = f.read(info.st_size + 1)
        if len(data) > info.st_size:
            # It grew since: the rest a piece at a time, within the limit.
            parts, total = [data], len(data)
            while part := f.read(1 << 20):
                total += len(part)
                _check(info.st_mode, total, name, label)
                parts.append(part)
            data = b"".join(parts)
        _check(info.st_mode, len(data), name, label)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise NotUTF8Error(e.encoding, e.object, e.start, e.end, e.reason,
                           f"The {label} {name!r} is not UTF-8 text: {e}") from None
    # As a file opened as text reads it: every line end a "\n".
    return text.replace("\r\n", "\n").replace("\r", "\n")
