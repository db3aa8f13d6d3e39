"""Zip containers (OOXML, ODF, EPUB) read defensively and written back with
every member the translation did not touch copied byte for byte.

A document arrives from anywhere (a web form, a mail attachment), so:

- the first bytes are looked at before anything else, so an encrypted or
  legacy binary Office file, a PDF or a text file renamed to .docx get a
  message that names what they are;
- member names are checked (no absolute paths, no `..`, no duplicates), so
  nothing in the container can name a place outside it;
- every member is decompressed once, counting the bytes as they come out,
  against a per-member and a total limit (`Limits`): the sizes an archive
  claims in its headers are never trusted, and a member that decompresses
  to more than it claims fails its CRC check;
- XML is parsed by lxml with entity resolution, DTD loading and network
  access off, and a part carrying a DOCTYPE that declares entities (the
  billion-laughs and external-entity attacks) is refused outright.

Writing copies each untouched member's compressed bytes from the input
unchanged (same order, same compression method, same time stamp and
attributes); a replaced member is compressed with its original method
(deflate for anything but stored).
"""
from __future__ import annotations

import io
import struct
import zlib
import zipfile
from dataclasses import dataclass
from typing import Any

from lxml import etree  # type: ignore[import-untyped]

from vantrel.formats import FormatError

OLE_SIGNATURE = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"


@dataclass(frozen=True)
class Limits:
    """Bounds on what reading a container may decompress. The defaults fit
    any real document (a book, a deck full of photographs) and keep a
    hostile one from taking the machine's memory or disk."""
    member: int = 256 << 20       # bytes one member may decompress to
    total: int = 1 << 30          # bytes all members together
    xml: int = 64 << 20           # bytes of one XML part that is parsed
    members: int = 20000          # entries in the archive


LIMITS = Limits()


def sniff(data: bytes, kind: str) -> None:
    """Refuse, with a message that says what it is, input that is not a zip
    container at all. `kind` names what was expected, with its article
    ("an Office document")."""
    if not data:
        raise FormatError("the file is empty")
    if data.startswith(b"%PDF-"):
        raise FormatError("PDF is not supported: convert it to .docx or .odt first "
                          "(LibreOffice opens PDFs) and translate that")
    if data.startswith(OLE_SIGNATURE):
        # Office keeps a password-protected package inside an OLE compound
        # file with an EncryptionInfo stream; the same container without one
        # is a legacy binary file (.doc, .xls, .ppt)
        if "EncryptionInfo".encode("utf-16-le") in data or \
                "EncryptedPackage".encode("utf-16-le") in data:
            raise FormatError("the file is encrypted (password-protected): "
                              "save it without a password and translate that")
        raise FormatError(f"the file is a legacy binary Office file (.doc, .xls or .ppt), not {kind}: "
                          "save it as .docx, .xlsx or .pptx first")
    if data.startswith(b"PK\x03\x04") or data.startswith(b"PK\x05\x06"):
        return
    head = data[:4096]
    if b"\0" not in head:
        try:
            head.decode("utf-8")
            is_text = True
        except UnicodeDecodeError as e:
            # a character cut at the 4096th byte is still text
            is_text = e.start >= len(head) - 3
        if is_text:
            raise FormatError(f"the file is plain text, not {kind} (a zip archive)")
    raise FormatError(f"the file is not {kind} (not a zip archive)")


def _check_name(name: str) -> None:
    parts = name.replace("\\", "/").split("/")
    if (name.startswith(("/", "\\")) or (len(name) > 1 and name[1] == ":")
            or ".." in parts or "\0" in name):
        raise FormatError(f"the archive has a member whose path leaves it: {name!r}")


class Archive:
    """A zip container's members, checked and decompressed within `limits`."""

    def __init__(self, data: bytes, kind: str, limits: Limits | None = None) -> None:
        sniff(data, kind)
        limits = limits or LIMITS
        self.data = data
        self.kind = kind
        try:
            zf = zipfile.ZipFile(io.BytesIO(data))
        except (zipfile.BadZipFile, zipfile.LargeZipFile, ValueError, EOFError, NotImplementedError,
                OSError, struct.error) as e:
            raise FormatError(f"the file is a damaged or unsupported zip archive ({_line(e)})") from None
        self.comment = zf.comment
        self.infos = zf.infolist()
        if len(self.infos) > limits.members:
            raise FormatError(f"the file has more than {limits.members} archive members")
        seen = set()
        for info in self.infos:
            _check_name(info.filename)
            if info.filename in seen:
                raise FormatError(f"the archive names the member {info.filename!r} twice")
            seen.add(info.filename)
            if info.flag_bits & 0x1:
                raise FormatError(f"the file is encrypted (member {info.filename!r})")
        self.limits = limits
        self._zip = zf
        total = 0
        self.sizes: dict[str, int] = {}       # as counted, not as claimed
        for info in self.infos:
            self.sizes[info.filename] = self._inflate(info, limits.member, limits.total - total, keep=False)[0]
            total += self.sizes[info.filename]

    def _inflate(self, info: zipfile.ZipInfo, limit: int, total_left: int, keep: bool
                 ) -> tuple[int, bytes]:
        """Decompresses one member, counting bytes as they come: (size, bytes
        if `keep`)."""
        size = 0
        chunks: list[bytes] = []
        try:
            with self._zip.open(info) as f:
                while chunk := f.read(1 << 20):
                    size += len(chunk)
                    if size > limit:
                        raise FormatError(
                            f"archive member {info.filename!r} decompresses to more than "
                            f"{limit >> 20} MiB (a zip bomb?)")
                    if size > total_left:
                        raise FormatError(
                            "the file decompresses to more than "
                            f"{self.limits.total >> 20} MiB (a zip bomb?)")
                    if keep:
                        chunks.append(chunk)
        except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError, OSError, ValueError,
                struct.error) as e:
            raise FormatError(f"archive member {info.filename!r} is damaged ({_line(e)})") from None
        return size, b"".join(chunks)

    def names(self) -> list[str]:
        return [i.filename for i in self.infos]

    def has(self, name: str) -> bool:
        return any(i.filename == name for i in self.infos)

    def read(self, name: str) -> bytes:
        """A member's bytes, up to the limit on parts that are parsed."""
        for info in self.infos:
            if info.filename == name:
                if self.sizes[name] > self.limits.xml:
                    raise FormatError(f"the part {name!r} is {self.sizes[name] >> 20} MiB, "
                                      f"more than the {self.limits.xml >> 20} MiB read of one part")
                return self._inflate(info, self.limits.xml, self.limits.xml, keep=True)[1]
        raise FormatError(f"the file lacks its part {name!r}")

    def xml(self, name: str, doctype: str = "refuse") -> Any:
        return parse_xml(self.read(name), name, doctype)

    def write(self, replaced: dict[str, bytes], stored_first: str | None = None) -> bytes:
        """The archive with `replaced` members' contents swapped in and every
        other member's compressed bytes copied. `stored_first` names a member
        moved to the front and stored uncompressed (EPUB's `mimetype`)."""
        out = io.BytesIO()
        central = []
        infos = list(self.infos)
        if stored_first is not None:
            infos.sort(key=lambda i: i.filename != stored_first)
        for info in infos:
            name = info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
            force_stored = info.filename == stored_first
            if info.filename in replaced or (force_stored and info.compress_type != zipfile.ZIP_STORED):
                plain = replaced[info.filename] if info.filename in replaced else self.read(info.filename)
                method = zipfile.ZIP_STORED if (force_stored or info.compress_type == zipfile.ZIP_STORED) \
                    else zipfile.ZIP_DEFLATED
                if method == zipfile.ZIP_DEFLATED:
                    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
                    body = deflate.compress(plain) + deflate.flush()
                else:
                    body = plain
                crc, usize = zlib.crc32(plain), len(plain)
            else:
                method, body, crc, usize = info.compress_type, self._raw(info), info.CRC, info.file_size
            flags = info.flag_bits & ~0x08 & 0xFFFF      # sizes go in the header: no data descriptor
            if method != info.compress_type:
                flags &= ~0x06                           # deflate option bits
            dostime = (info.date_time[3] << 11) | (info.date_time[4] << 5) | (info.date_time[5] // 2)
            dosdate = ((info.date_time[0] - 1980) << 9) | (info.date_time[1] << 5) | info.date_time[2]
            need = max(info.extract_version, 20) if method == zipfile.ZIP_DEFLATED else info.extract_version
            offset = out.tell()
            out.write(struct.pack("<4s5H3L2H", b"PK\x03\x04", need, flags, method, dostime, dosdate,
                                  crc, len(body), usize, len(name), 0))
            out.write(name)
            out.write(body)
            central.append(struct.pack("<4s6H3L5H2L", b"PK\x01\x02",
                                       (info.create_system << 8) | (info.create_version & 0xFF),
                                       need, flags, method, dostime, dosdate, crc, len(body), usize,
                                       len(name), 0, len(info.comment), 0, info.internal_attr,
                                       info.external_attr, offset) + name + info.comment)
        cd_offset = out.tell()
        for entry in central:
            out.write(entry)
        cd_size = out.tell() - cd_offset
        if cd_offset >= 0xFFFFFFFF or len(central) >= 0xFFFF:
            raise FormatError("the translated file would be too large for a zip archive")
        out.write(struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(central), len(central),
                              cd_size, cd_offset, len(self.comment)) + self.comment)
        return out.getvalue()

    def _raw(self, info: zipfile.ZipInfo) -> bytes:
        h = info.header_offset
        head = self.data[h:h + 30]
        if len(head) < 30 or head[:4] != b"PK\x03\x04":
            raise FormatError(f"archive member {info.filename!r} is damaged (no local header)")
        n, e = struct.unpack("<2H", head[26:30])
        start = h + 30 + n + e
        if start + info.compress_size > len(self.data):
            raise FormatError(f"archive member {info.filename!r} is damaged (truncated)")
        return self.data[start:start + info.compress_size]


_ENTITIES = ("{} declares XML entities in a DOCTYPE (refused: entity expansion and external "
             "entities are a known attack)")


def parse_xml(data: bytes, name: str, doctype: str = "refuse") -> Any:
    """An XML part parsed without resolving entities, loading DTDs or using
    the network. `doctype` is "refuse" (office parts never carry one) or
    "plain" (XHTML's `<!DOCTYPE html>` and public identifiers are fine,
    entity declarations are not)."""
    parser = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False,
                             huge_tree=False, remove_blank_text=False, strip_cdata=False)
    try:
        root = etree.fromstring(data, parser)
    except etree.XMLSyntaxError as e:
        # libxml2 itself stops some entity bombs while reading the DOCTYPE:
        # name the cause rather than the parser's symptom
        if b"<!ENTITY" in data:
            raise FormatError(_ENTITIES.format(name)) from None
        raise FormatError(f"{name} is malformed XML ({_line(e)})") from None
    info = root.getroottree().docinfo
    dtd = info.internalDTD
    if dtd is not None and any(True for _ in dtd.iterentities()):
        raise FormatError(_ENTITIES.format(name))
    if info.doctype and doctype == "refuse":
        raise FormatError(f"{name} carries a DOCTYPE, which this format never has (refused)")
    return root


def serialize(root: Any) -> bytes:
    info = root.getroottree().docinfo
    out: bytes = etree.tostring(root.getroottree(), xml_declaration=True,
                                encoding=info.encoding or "UTF-8", standalone=info.standalone)
    return out


def _line(e: BaseException) -> str:
    """A library's error text on one line, for a one-line message."""
    return " ".join(str(e).split())[:300]
