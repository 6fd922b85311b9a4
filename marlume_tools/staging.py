"""Outputs that appear whole or not at all: one file through a temporary name
beside it, a set of files through a staging folder moved into place.

Example:
    >>> import tempfile, os
    >>> from marlume_tools.staging import atomic_path
    >>> out = os.path.join(tempfile.mkdtemp(), "a.txt")
    >>> with atomic_path(out) as tmp:
    ...     _ = tmp.write_text("hello")
    >>> open(out).read()
    'hello'
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import tempfile
import threading
from pathlib import Path
from typing import Any, Iterator

from marlume_tools.aliases import PathLike


@contextlib.contextmanager
def atomic_path(target: PathLike) -> Iterator[Path]:
    """A temporary path beside `target`, renamed onto it when the block succeeds.

    On failure the temporary file is removed and `target` is left as it was.

    Example:
        >>> import tempfile, os
        >>> out = os.path.join(tempfile.mkdtemp(), "a.txt")
        >>> with atomic_path(out) as tmp:
        ...     _ = tmp.write_text("hello")
        >>> open(out).read()
        'hello'
    """
    final = Path(target)
    handle, name = tempfile.mkstemp(prefix=f".{final.name}.", suffix=".part", dir=final.parent or ".")
    os.close(handle)
    temporary = Path(name)
    try:
        yield temporary
        os.chmod(temporary, 0o644)
        os.replace(temporary, final)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


class StagedFolder:
    """A staging folder beside an output folder; `names` lists what was written, in moving order.

    Example:
        >>> import tempfile, os
        >>> with staged_folder(os.path.join(tempfile.mkdtemp(), "out")) as staging:
        ...     _ = staging.file("b.txt").write_text("b")
        >>> staging.names
        ['b.txt']
    """

    def __init__(self, path: Path, target: Path) -> None:
        self.path = path
        self.target = target
        self.names: list[str] = []

    def file(self, name: str) -> Path:
        """The staging path of output `name`; files are moved into place in the order asked."""
        self.names.append(name)
        return self.path / name


@contextlib.contextmanager
def staged_folder(out_dir: PathLike, prefix: str = ".marlume-") -> Iterator[StagedFolder]:
    """A staging folder whose files are moved into `out_dir` when the block succeeds.

    The staging folder is made inside `out_dir` when it exists (the same file
    system, so every move is a rename) and beside it otherwise (then `out_dir`
    is only made at the end). The files are written in the staging folder,
    then renamed into `out_dir`
    one after the other with Ctrl-C held back, so the set appears whole or
    not at all; on any failure (an interrupt included) the staging folder is
    removed and `out_dir` keeps what it had.

    Example:
        >>> import tempfile, os
        >>> out = os.path.join(tempfile.mkdtemp(), "out")
        >>> with staged_folder(out) as staging:
        ...     _ = staging.file("a.txt").write_text("a")
        >>> os.listdir(out)
        ['a.txt']
    """
    target = Path(out_dir)
    parent = target if target.is_dir() else target.absolute().parent
    parent.mkdir(parents=True, exist_ok=True)
    staging = StagedFolder(Path(tempfile.mkdtemp(prefix=prefix, dir=parent)), target)
    try:
        yield staging
        target.mkdir(parents=True, exist_ok=True)
        with _interrupts_held():
            for name in staging.names:
                made = staging.path / name
                if made.exists():
                    os.chmod(made, 0o644)
                    os.replace(made, target / name)
    finally:
        shutil.rmtree(staging.path, ignore_errors=True)


@contextlib.contextmanager
def _interrupts_held() -> Iterator[None]:
    """Hold Ctrl-C (and SIGTERM) back for the few renames that put an output set in place."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[Any] = []
    numbers = (signal.SIGINT, signal.SIGTERM)
    previous = {n: signal.signal(n, lambda number, frame: caught.append((number, frame))) for n in numbers}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
    if caught:
        handler = previous[caught[0][0]]
        if callable(handler):
            handler(*caught[0])
        elif handler == signal.SIG_DFL:
            signal.raise_signal(caught[0][0])
