"""Model directories as users hold them, and installing a pair into the cache.

A model directory holds one pair's files named by type: `model.*`, `vocab.*`
(or `srcvocab.*` and `trgvocab.*`), optionally `lex.*`, each plain or
Zstandard-compressed (`.zst`). Compressed files are decompressed in memory by
the engine's own verified decompression, never to disk.

`install_pair` puts a pair's files into the cache all at once: they are
written into a hidden staging directory beside the pair's and renamed into
place, so an interrupted import or seeding leaves either the old pair or the
new one, never a mixture or a half-written file."""
from __future__ import annotations

import errno
import hashlib
import os
import re
import shutil
import stat
import struct
from pathlib import Path
from typing import BinaryIO, Mapping

from vantrel import _engine as engine

FILE_TYPES = ("model", "vocab", "srcvocab", "trgvocab", "lex")
ZST = ".zst"
# Tags are single words here: a dash inside a tag would make SRC-TRG ambiguous.
PAIR_NAME = re.compile(r"^([^-./\\\s]+)-([^-./\\\s]+)$")


class ModelDirError(ValueError):
    """A model directory that cannot be used as asked."""


def file_type(name: str) -> str | None:
    """The role of a model file, named the way the cache recognises it: the
    file type followed by a dot at the start of the name."""
    for t in FILE_TYPES:
        if name.startswith(t + "."):
            return t
    return None


def plain_name(name: str) -> str:
    """The file's name once decompressed: the name the cache and the
    registry's records use."""
    return name[:-len(ZST)] if name.endswith(ZST) else name


def pair_of(directory: Path) -> tuple[str, str] | None:
    m = PAIR_NAME.match(directory.name)
    return (m.group(1), m.group(2)) if m else None


def _regular_file(directory: Path, entry: Path) -> bool:
    """Whether a typed entry is usable: a regular file inside the directory.
    A link is followed only while it stays inside, so a directory cannot
    smuggle in a file from elsewhere; a pipe or a device would hang or
    mislead a reader and is refused."""
    if entry.is_symlink():
        target = entry.resolve()
        if directory.resolve() not in target.parents:
            raise ModelDirError(f"{entry} is a symbolic link to {target}, outside {directory}")
    try:
        mode = entry.stat().st_mode
    except OSError as e:
        raise ModelDirError(f"{entry}: {e.strerror}") from None
    if stat.S_ISDIR(mode):
        return False
    if not stat.S_ISREG(mode):
        raise ModelDirError(f"{entry} is not a regular file")
    return True


def files(directory: Path) -> dict[str, Path]:
    """The files of one model directory, by file type. Hidden files and files
    of other names are ignored; two files of one type are refused (plain and
    compressed copies included), since the cache keeps only one of them."""
    if not directory.is_dir():
        raise ModelDirError(f"model directory {directory} does not exist")
    found: dict[str, Path] = {}
    for entry in sorted(directory.iterdir()):
        role = file_type(entry.name)
        if role is None or not _regular_file(directory, entry):
            continue
        if role in found:
            raise ModelDirError(
                f"model directory {directory} has two {role} files: {found[role].name} and {entry.name}")
        found[role] = entry
    if "model" not in found:
        raise ModelDirError(f"model directory {directory} has no model.* file")
    if "vocab" in found:
        found.pop("srcvocab", None)
        found.pop("trgvocab", None)
    elif not ("srcvocab" in found and "trgvocab" in found):
        raise ModelDirError(f"model directory {directory} needs vocab.* or both srcvocab.* and trgvocab.*")
    return found


# The model container starts with its version (1) and item count, then 32
# bytes of lengths per item (name, type code, shape, data), all u64
# little-endian; names, shapes (i32 each) and data follow.
MODEL_VERSION = 1
MAX_ITEMS = 1 << 16
ITEM_HEADER = 32
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def _read_exact(stream: "BinaryIO", n: int) -> bytes:
    parts, left = [], n
    while left:
        chunk = stream.read(left)
        if not chunk:
            break
        parts.append(chunk)
        left -= len(chunk)
    return b"".join(parts)


def check_model_header(path: Path) -> None:
    """Refuses a file that cannot be a model from its first bytes (its
    version, item count and item lengths against its size), before anything
    reads it whole: a multi-gigabyte file of zeros is refused at once instead
    of filling memory. A `.zst` file is checked through the start of its
    decompressed stream."""
    import zstandard

    try:
        with open(path, "rb") as f:
            if path.name.endswith(ZST):
                frame = f.read(18)   # the longest frame header
                if not frame.startswith(ZSTD_MAGIC):
                    raise ModelDirError(f"{path} is not a Zstandard file")
                try:
                    size: int | None = zstandard.frame_content_size(frame)
                except zstandard.ZstdError:
                    raise ModelDirError(f"{path} is not a Zstandard file") from None
                if size is not None and size < 0:   # not recorded in the frame
                    size = None
                f.seek(0)
                stream: BinaryIO = zstandard.ZstdDecompressor().stream_reader(f)
            else:
                size, stream = os.fstat(f.fileno()).st_size, f
            try:
                fixed = _read_exact(stream, 16)
                if len(fixed) < 16:
                    raise ModelDirError(f"{path} is too short to be a model")
                version, count = struct.unpack("<QQ", fixed)
                if version != MODEL_VERSION:
                    raise ModelDirError(f"{path} is not a model file (its version is {version}, not "
                                        f"{MODEL_VERSION})")
                if not 0 < count <= MAX_ITEMS:
                    raise ModelDirError(f"{path} is not a model file (it claims {count} items)")
                headers = _read_exact(stream, count * ITEM_HEADER)
            except zstandard.ZstdError as e:
                raise ModelDirError(f"{path}: {e}") from None
    except OSError as e:
        raise ModelDirError(f"{path}: {e.strerror}") from None
    if len(headers) < count * ITEM_HEADER:
        raise ModelDirError(f"{path} is truncated: it ends inside its item headers")
    need = 16 + count * ITEM_HEADER + 8
    for name_length, _, shape_length, data_length in struct.iter_unpack("<QQQQ", headers):
        need += name_length + 4 * shape_length + data_length
    if size is not None and need > size:
        raise ModelDirError(f"{path} is truncated: its items need {need} bytes, it has {size}")


def read(path: Path, sha256: str | None = None) -> bytes:
    """A model file's bytes, decompressed when it is a `.zst` file; the
    decompressed bytes are checked against `sha256` when one is given."""
    data = path.read_bytes()
    if not path.name.endswith(ZST) and sha256 is None:
        return data
    try:
        if path.name.endswith(ZST):
            return engine.discovery.verify_and_decompress(data, sha256)
        if (digest := hashlib.sha256(data).hexdigest()) != sha256:
            raise ValueError(f"hash mismatch: got {digest}, expected {sha256}")
        return data
    except ValueError as e:
        raise ModelDirError(f"{path}: {e}") from None


def load(directory: Path) -> dict[str, bytes]:
    """Every file of a model directory, decompressed, by plain file name;
    the model's header is checked before any file is read whole."""
    found = files(directory)
    check_model_header(found["model"])
    return {plain_name(p.name): read(p) for p in found.values()}


def translator(contents: Mapping[str, bytes], origin: Path) -> "engine.Translator":
    """A Translator from a pair's files by plain name (the shortlist
    included when there is one). Raises ModelDirError naming `origin` when
    they do not make a working model."""
    by_role = {file_type(name): data for name, data in contents.items()}
    if "vocab" in by_role:
        src = trg = by_role["vocab"]
    else:
        src, trg = by_role["srcvocab"], by_role["trgvocab"]
    try:
        return engine.Translator(by_role["model"], src, trg, by_role.get("lex"))
    except ValueError as e:
        raise ModelDirError(f"model directory {origin} does not hold a working model: {e}") from None


# --------------------------------------------------------------------------
# the cache

STAGING = ".staging-"
# Times an install looks again when another process changes the pair under it.
RACES = 5


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _sweep_staging(root: Path) -> None:
    """Removes the staging directories of installs that died midway."""
    for entry in root.glob(STAGING + "*"):
        try:
            pid = int(entry.name.split("-")[-2])
        except (ValueError, IndexError):
            continue
        if pid != os.getpid() and not _pid_alive(pid):
            shutil.rmtree(entry, ignore_errors=True)


def _write(path: Path, data: bytes) -> None:
    with open(path, "xb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def install_pair(root: Path, pair: str, contents: Mapping[str, bytes]) -> Path:
    """Puts `contents` (plain file name → bytes) into the cache at
    root/pair as one step, replacing whatever the pair held. Returns the
    pair's directory."""
    root.mkdir(parents=True, exist_ok=True)
    _sweep_staging(root)
    staging = root / f"{STAGING}{pair}-{os.getpid()}-{os.urandom(4).hex()}"
    staging.mkdir()
    try:
        for name, data in contents.items():
            _write(staging / name, data)
        target = root / pair
        for attempt in range(RACES):
            try:
                if target.exists():
                    # Two renames: the pair is briefly absent, never half old, half new.
                    old = root / f"{STAGING}{pair}-{os.getpid()}-old{os.urandom(4).hex()}"
                    os.rename(target, old)
                    try:
                        os.rename(staging, target)
                    finally:
                        shutil.rmtree(old, ignore_errors=True)
                else:
                    os.rename(staging, target)
                break
            except OSError as e:
                # Another process installed or replaced the pair between our
                # look and our rename (two first uses of a pair at once):
                # look again.
                if e.errno not in (errno.ENOENT, errno.ENOTEMPTY, errno.EEXIST) or attempt == RACES - 1:
                    raise
        dir_fd = os.open(root, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
        return target
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
