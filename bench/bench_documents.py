"""Side by side: documents through argos-translate-files (with vantrel's
translator behind its translation interface, so both sides use the same
model) and through vantrel.formats, on the formats both take (.srt, .txt,
.docx, .pptx, .odt, .odp, .epub, .html): formatting kept, sentences kept
whole, structure checks passed, seconds.

    python3 bench/bench_documents.py [--captions 120] [--rounds 3] [--paragraphs 36]

argos-translate-files is installed from PyPI into the benchmark's own
virtual environment (build/bench-argos-venv), never as a dependency of the
package or its tests. The documents are made from Multi30k test captions:
subtitles where every other caption runs over two cues and some cues carry
`<i>` tags, plain text in indented paragraphs of five captions, and
formatted documents (built with python-docx, python-pptx, odfpy and zipfile)
where each paragraph is one caption with a bold word, an italic word or a
two-word link in its middle, plus a table, and slide notes for slides.

With KEEP=DIR in the environment the documents and both sides' outputs are
kept in DIR to look at."""
from __future__ import annotations

import argparse
import gzip
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
VENV = REPO / "build" / "bench-argos-venv"

PEER = r'''
import json, sys, time
import vantrel
from argostranslate.translate import ITranslation
import argostranslatefiles

class Code:
    def __init__(self, code): self.code = code

class VantrelTranslation(ITranslation):
    """vantrel's translator as an argos translation."""
    def __init__(self, t, src, trg):
        self.t, self.from_lang, self.to_lang = t, Code(src), Code(trg)
    def translate(self, input_text):
        return self.t.translate_long(input_text)

t = vantrel.load("en", "de")
translation = VantrelTranslation(t, "en", "de")
times = {}
for path in sys.argv[1:]:
    best = None
    for _ in range(int(__import__("os").environ["ROUNDS"])):
        start = time.perf_counter()
        out = argostranslatefiles.translate_file(translation, path)
        best = min(best or 1e9, time.perf_counter() - start)
    times[path] = (out, best)
print(json.dumps(times))
'''


def captions(n: int) -> list[str]:
    with gzip.open(REPO / "data" / "multi30k" / "test_2016_flickr.en.gz", "rt", encoding="utf-8") as f:
        lines = [line.strip() for line in f if 6 <= len(line.split()) <= 16]
    return [c if c.endswith(".") else c + "." for c in lines[:n]]


def stamp(ms: int) -> str:
    return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"


def make_srt(caps: list[str]) -> tuple[str, list[str], int]:
    """The file, the captions split over two cues, and the number of tags."""
    cues, split, tags, ms = [], [], 0, 1000
    for i, c in enumerate(caps):
        words = c.split()
        if i % 2 == 0:
            half = len(words) // 2
            parts = [" ".join(words[:half]), " ".join(words[half:])]
            split.append(c)
        elif i % 4 == 1:
            k = len(words) // 2
            words[k] = f"<i>{words[k]}</i>"
            tags += 2
            parts = [" ".join(words)]
        else:
            parts = [" ".join(words)]
        for p in parts:
            cues.append((ms, ms + 1800, p))
            ms += 2000
        ms += 1500
    text = "".join(f"{n}\n{stamp(a)} --> {stamp(b)}\n{p}\n\n" for n, (a, b, p) in enumerate(cues, 1))
    return text, split, tags


def make_txt(caps: list[str]) -> str:
    paras = [" ".join(caps[i:i + 5]) for i in range(0, len(caps), 5)]
    return "".join(f"  {p}\n\n" for p in paras)


def parse_srt(text: str) -> list[tuple[str, str, str]]:
    cues = []
    for block in re.split(r"\n\s*\n", text.strip()):
        lines = block.splitlines()
        if len(lines) >= 2:
            cues.append((lines[0], lines[1], " ".join(lines[2:])))
    return cues


def check_srt(src: str, out: str, split: list[str], tags: int, whole: dict[str, str]) -> dict[str, object]:
    a, b = parse_srt(src), parse_srt(out)
    structure = len(a) == len(b) and all(x[:2] == y[:2] for x, y in zip(a, b)) and all(y[2] for y in b)
    kept_tags = len(re.findall(r"</?i>", out))
    # A split caption is whole when its two cues together read as the whole
    # sentence's own translation.
    texts = {x[2]: y[2] for x, y in zip(a, b)} if structure else {}
    kept = 0
    for cap in split:
        words = cap.split()
        first, second = " ".join(words[:len(words) // 2]), " ".join(words[len(words) // 2:])
        joined = " ".join(filter(None, (texts.get(first), texts.get(second))))
        kept += " ".join(joined.split()) == " ".join(whole[cap].split())
    return {"tags": f"{kept_tags}/{tags}", "whole": f"{kept}/{len(split)}", "structure": structure}


def check_txt(src: str, out: str, whole: dict[str, str]) -> dict[str, object]:
    shape = lambda s: [(len(line) - len(line.lstrip()), bool(line.strip())) for line in s.split("\n")]  # noqa: E731
    structure = shape(src) == shape(out)
    paras = [p.strip() for p in src.split("\n\n") if p.strip()]
    outs = [p.strip() for p in out.split("\n\n") if p.strip()]
    kept = sum(o == whole[p] for p, o in zip(paras, outs)) if len(paras) == len(outs) else 0
    return {"tags": "-", "whole": f"{kept}/{len(paras)}", "structure": structure}


# --- formatted documents --------------------------------------------------
# Every formatted paragraph is one caption cut into segments: (text, kind),
# kind being None, "b", "i" or "a" (a link).

URL = "https://example.org/photo"
KINDS = ("b", "i", "a")


def segments(caption: str, i: int) -> list[tuple[str, str | None]]:
    words = caption.split()
    k = len(words) // 2
    kind = KINDS[i % 3]
    n = 2 if kind == "a" else 1
    return [(" ".join(words[:k]) + " ", None), (" ".join(words[k:k + n]), kind),
            (" " + " ".join(words[k + n:]), None)]


def layout(caps: list[str]) -> tuple[list[str], list[str], list[str]]:
    """Body paragraphs, table cells (six) and plain notes (for slides)."""
    body, cells = caps[:-6], caps[-6:]
    return body, cells, caps[:len(caps) // 6]


def make_docx(caps: list[str]) -> bytes:
    import docx
    from docx.opc.constants import RELATIONSHIP_TYPE as RT
    from docx.oxml import OxmlElement
    from docx.oxml.ns import qn

    def fill(p, i: int, caption: str) -> None:
        for text, kind in segments(caption, i):
            if kind == "a":
                h = OxmlElement("w:hyperlink")
                h.set(qn("r:id"), p.part.relate_to(URL, RT.HYPERLINK, is_external=True))
                r, t = OxmlElement("w:r"), OxmlElement("w:t")
                t.text = text
                r.append(t)
                h.append(r)
                p._p.append(h)
            else:
                run = p.add_run(text)
                run.bold, run.italic = kind == "b" or None, kind == "i" or None

    body, cells, _ = layout(caps)
    d = docx.Document()
    for i, c in enumerate(body):
        fill(d.add_paragraph(), i, c)
    table = d.add_table(rows=3, cols=2)
    for i, c in enumerate(cells):
        fill(table.cell(i // 2, i % 2).paragraphs[0], i, c)
    out = io.BytesIO()
    d.save(out)
    return out.getvalue()


def read_docx(data: bytes) -> tuple[list[tuple[str, dict[str, int]]], dict[str, object]]:
    import docx
    d = docx.Document(io.BytesIO(data))
    ps = list(d.paragraphs) + [p for t in d.tables for row in t.rows for cell in row.cells for p in cell.paragraphs]

    def marks(p) -> dict[str, int]:
        has = lambda e: "".join(e.xpath(".//w:t/text()")).strip() != ""  # noqa: E731
        return {"b": sum(map(has, p._p.xpath(".//w:r[w:rPr/w:b]"))),
                "i": sum(map(has, p._p.xpath(".//w:r[w:rPr/w:i]"))),
                "a": sum(map(has, p._p.xpath(".//w:hyperlink")))}
    paras = [("".join(p._p.xpath(".//w:t/text()")), marks(p)) for p in ps]
    links = sorted(r.target_ref for r in d.part.rels.values() if r.is_external)
    return paras, {"paragraphs": len(d.paragraphs), "tables": len(d.tables),
                   "cells": sum(len(row.cells) for t in d.tables for row in t.rows), "links": links}


def make_pptx(caps: list[str]) -> bytes:
    import pptx
    from pptx.util import Inches

    def fill(para, i: int, caption: str) -> None:
        for text, kind in segments(caption, i):
            r = para.add_run()
            r.text = text
            if kind == "b":
                r.font.bold = True
            elif kind == "i":
                r.font.italic = True
            elif kind == "a":
                r.hyperlink.address = URL

    body, cells, notes = layout(caps)
    prs = pptx.Presentation()
    for s in range(0, len(body), 3):
        slide = prs.slides.add_slide(prs.slide_layouts[6])
        tf = slide.shapes.add_textbox(Inches(1), Inches(1), Inches(8), Inches(4)).text_frame
        for j, c in enumerate(body[s:s + 3]):
            fill(tf.paragraphs[0] if j == 0 else tf.add_paragraph(), s + j, c)
        if s // 3 < len(notes):
            slide.notes_slide.notes_text_frame.text = notes[s // 3]
    slide = prs.slides.add_slide(prs.slide_layouts[6])
    table = slide.shapes.add_table(3, 2, Inches(1), Inches(1), Inches(8), Inches(4)).table
    for i, c in enumerate(cells):
        fill(table.cell(i // 2, i % 2).text_frame.paragraphs[0], i, c)
    out = io.BytesIO()
    prs.save(out)
    return out.getvalue()


def read_pptx(data: bytes) -> tuple[list[tuple[str, dict[str, int]]], dict[str, object]]:
    import pptx
    prs = pptx.Presentation(io.BytesIO(data))
    frames, shapes, links = [], [], []
    for slide in prs.slides:
        shapes.append(len(slide.shapes))
        for shape in slide.shapes:
            if shape.has_text_frame:
                frames.append(shape.text_frame)
            elif shape.has_table:
                frames += [cell.text_frame for row in shape.table.rows for cell in row.cells]
    frames += [s.notes_slide.notes_text_frame for s in prs.slides if s.has_notes_slide]
    paras = []
    for tf in frames:
        for p in tf.paragraphs:
            runs = [r for r in p.runs if r.text.strip()]
            links += [r.hyperlink.address for r in runs if r.hyperlink.address]
            paras.append(("".join(r.text for r in p.runs),
                          {"b": sum(bool(r.font.bold) for r in runs), "i": sum(bool(r.font.italic) for r in runs),
                           "a": sum(bool(r.hyperlink.address) for r in runs)}))
    return paras, {"slides": len(prs.slides), "shapes": shapes, "paragraphs": len(paras),
                   "notes": sum(s.has_notes_slide for s in prs.slides), "links": sorted(set(links))}


def make_odf(caps: list[str], kind: str) -> bytes:
    from odf.opendocument import OpenDocumentPresentation, OpenDocumentText
    from odf.style import MasterPage, PageLayout, PageLayoutProperties, Style, TextProperties
    from odf.table import Table, TableCell, TableColumn, TableRow
    from odf.text import A, P, Span

    doc = OpenDocumentText() if kind == "odt" else OpenDocumentPresentation()
    styles = {"b": Style(name="Bold", family="text"), "i": Style(name="Italic", family="text")}
    styles["b"].addElement(TextProperties(fontweight="bold"))
    styles["i"].addElement(TextProperties(fontstyle="italic"))
    for st in styles.values():
        doc.automaticstyles.addElement(st)

    def para(i: int, caption: str):
        p = P()
        for text, k in segments(caption, i):
            if k is None:
                p.addText(text)
            elif k == "a":
                p.addElement(A(href=URL, type="simple", text=text))
            else:
                p.addElement(Span(stylename=styles[k], text=text))
        return p

    def table():
        t = Table(name="Captions")
        t.addElement(TableColumn(numbercolumnsrepeated=2))
        for r in range(3):
            row = TableRow()
            for c in range(2):
                cell = TableCell()
                cell.addElement(para(r * 2 + c, cells[r * 2 + c]))
                row.addElement(cell)
            t.addElement(row)
        return t

    body, cells, notes = layout(caps)
    if kind == "odt":
        for i, c in enumerate(body):
            doc.text.addElement(para(i, c))
        doc.text.addElement(table())
    else:
        from odf.draw import Frame, Page, TextBox
        from odf.presentation import Notes
        pl = PageLayout(name="Screen")
        pl.addElement(PageLayoutProperties(pagewidth="28cm", pageheight="21cm"))
        doc.automaticstyles.addElement(pl)
        mp = MasterPage(name="Default", pagelayoutname=pl)
        doc.masterstyles.addElement(mp)

        def frame(*children):
            f, tb = Frame(width="24cm", height="12cm", x="2cm", y="2cm"), TextBox()
            for ch in children:
                tb.addElement(ch)
            f.addElement(tb)
            return f
        for s in range(0, len(body), 3):
            page = Page(masterpagename=mp, name=f"slide{s // 3 + 1}")
            page.addElement(frame(*[para(s + j, c) for j, c in enumerate(body[s:s + 3])]))
            if s // 3 < len(notes):
                n = Notes()
                n.addElement(frame(P(text=notes[s // 3])))
                page.addElement(n)
            doc.presentation.addElement(page)
        page = Page(masterpagename=mp, name="table")
        f = Frame(width="24cm", height="12cm", x="2cm", y="2cm")
        f.addElement(table())
        page.addElement(f)
        doc.presentation.addElement(page)
    out = io.BytesIO()
    doc.write(out)
    return out.getvalue()


ODF = {"text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0",
       "style": "urn:oasis:names:tc:opendocument:xmlns:style:1.0",
       "fo": "urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0",
       "draw": "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0",
       "table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
       "presentation": "urn:oasis:names:tc:opendocument:xmlns:presentation:1.0",
       "xlink": "http://www.w3.org/1999/xlink"}


def read_odf(data: bytes) -> tuple[list[tuple[str, dict[str, int]]], dict[str, object]]:
    from lxml import etree
    from odf.opendocument import load
    load(io.BytesIO(data))   # it must reopen in its library
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        root = etree.fromstring(z.read("content.xml"), etree.XMLParser(resolve_entities=False, no_network=True))
    prop = lambda name, attr, value: bool(root.xpath(  # noqa: E731
        f"//style:style[@style:name=$n]/style:text-properties[@fo:{attr}='{value}']", namespaces=ODF, n=name))
    span = "{%s}span" % ODF["text"]
    paras = []
    for p in root.xpath("//text:p", namespaces=ODF):
        text = "".join(p.itertext())
        spans = [s for s in p.iter(span) if "".join(s.itertext()).strip()]
        name = lambda s: s.get("{%s}style-name" % ODF["text"])  # noqa: E731
        paras.append((text, {"b": sum(prop(name(s), "font-weight", "bold") for s in spans),
                             "i": sum(prop(name(s), "font-style", "italic") for s in spans),
                             "a": sum("".join(a.itertext()).strip() != ""
                                      for a in p.iter("{%s}a" % ODF["text"]))}))
    count = lambda path: len(root.xpath(path, namespaces=ODF))  # noqa: E731
    return paras, {"paragraphs": len(paras), "pages": count("//draw:page"), "frames": count("//draw:frame"),
                   "notes": count("//presentation:notes"), "cells": count("//table:table-cell"),
                   "links": sorted(set(root.xpath("//text:a/@xlink:href", namespaces=ODF)))}


def xhtml_body(caps: list[str]) -> str:
    tag = {"b": "b", "i": "i"}
    out = []
    for i, c in enumerate(caps):
        parts = []
        for text, k in segments(c, i):
            text = text.replace("&", "&amp;").replace("<", "&lt;")
            parts.append(text if k is None else f'<a href="{URL}">{text}</a>' if k == "a"
                         else f"<{tag[k]}>{text}</{tag[k]}>")
        out.append(f"<p>{''.join(parts)}</p>")
    return "\n".join(out)


def make_html(caps: list[str]) -> bytes:
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Captions</title></head>\n"
            f"<body>\n<h1>Captions</h1>\n{xhtml_body(caps)}\n</body></html>\n").encode()


def chapter(caps: list[str], n: int) -> bytes:
    return ('<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE html>\n'
            '<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops" lang="en">'
            f"<head><title>Chapter {n}</title></head>\n<body>\n{xhtml_body(caps)}\n</body></html>\n").encode()


def make_epub(caps: list[str]) -> bytes:
    half = len(caps) // 2
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml",
                   '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:'
                   'container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/'
                   'oebps-package+xml"/></rootfiles></container>')
        z.writestr("OEBPS/content.opf",
                   '<?xml version="1.0" encoding="utf-8"?><package xmlns="http://www.idpf.org/2007/opf" '
                   'version="3.0" unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">'
                   '<dc:identifier id="id">urn:uuid:bench</dc:identifier><dc:title>Captions</dc:title>'
                   '<dc:language>en</dc:language><meta property="dcterms:modified">2026-01-01T00:00:00Z</meta>'
                   '</metadata><manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" '
                   'properties="nav"/><item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>'
                   '<item id="c2" href="c2.xhtml" media-type="application/xhtml+xml"/></manifest>'
                   '<spine><itemref idref="c1"/><itemref idref="c2"/></spine></package>')
        z.writestr("OEBPS/nav.xhtml",
                   '<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE html>\n<html xmlns="http://www.w3.org/1999/xhtml" '
                   'xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Contents</title></head><body>'
                   '<nav epub:type="toc"><ol><li><a href="c1.xhtml">A first chapter</a></li>'
                   '<li><a href="c2.xhtml">A second chapter</a></li></ol></nav></body></html>')
        z.writestr("OEBPS/c1.xhtml", chapter(caps[:half], 1))
        z.writestr("OEBPS/c2.xhtml", chapter(caps[half:], 2))
    return out.getvalue()


def read_markup(root) -> list[tuple[str, dict[str, int]]]:
    paras = []
    for p in root.iter("{*}p", "p"):
        marks = {k: sum("".join(e.itertext()).strip() != "" for e in p.iter("{*}" + k, k)) for k in KINDS}
        paras.append(("".join(p.itertext()), marks))
    return paras


def read_html(data: bytes) -> tuple[list[tuple[str, dict[str, int]]], dict[str, object]]:
    import lxml.html
    root = lxml.html.document_fromstring(data)
    paras = read_markup(root)
    return paras, {"elements": sorted(e.tag for e in root.iter() if isinstance(e.tag, str)),
                   "links": sorted(set(root.xpath("//a/@href")))}


def read_epub(data: bytes) -> tuple[list[tuple[str, dict[str, int]]], dict[str, object]]:
    from lxml import etree
    parser = etree.XMLParser(resolve_entities=False, no_network=True)
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        first = z.infolist()[0]
        paras, elements = [], []
        for n in ("OEBPS/c1.xhtml", "OEBPS/c2.xhtml"):
            root = etree.fromstring(z.read(n), parser)
            paras += read_markup(root)
            elements += [etree.QName(e).localname for e in root.iter() if isinstance(e.tag, str)]
        etree.fromstring(z.read("OEBPS/content.opf"), parser)
        etree.fromstring(z.read("OEBPS/nav.xhtml"), parser)
        return paras, {"members": sorted(z.namelist()), "elements": sorted(elements),
                       "mimetype first, stored": (first.filename, first.compress_type) == ("mimetype", 0)}


FORMATTED = {".docx": (make_docx, read_docx), ".pptx": (make_pptx, read_pptx),
             ".odt": (lambda c: make_odf(c, "odt"), read_odf), ".odp": (lambda c: make_odf(c, "odp"), read_odf),
             ".epub": (make_epub, read_epub), ".html": (make_html, read_html)}


def check_formatted(ext: str, src: bytes, out: bytes, whole: dict[str, str]) -> dict[str, object]:
    """Formatting runs kept: a source run of a kind is kept when the same
    paragraph's output has a non-empty run of that kind (at most as many as
    the source has). A sentence is whole when its paragraph reads as the
    plain sentence's own translation."""
    read = FORMATTED[ext][1]
    a, sa = read(src)
    try:
        b, sb = read(out)
    except Exception as e:  # noqa: BLE001 - an output that does not reopen fails its structure check
        print(f"{ext}: output does not reopen: {e}", file=sys.stderr)
        return {"tags": f"0/{sum(sum(m.values()) for _, m in a)}", "whole": f"0/{len(whole)}", "structure": False}
    norm = lambda s: " ".join(s.split())  # noqa: E731
    total = sum(sum(m.values()) for _, m in a)
    pairs = list(zip(a, b)) if len(a) == len(b) else []
    kept = sum(min(mb.get(k, 0), n) for (_, ma), (_, mb) in pairs for k, n in ma.items())
    sentences = [(norm(ta), norm(tb)) for (ta, ma), (tb, _) in pairs if any(ma.values())]
    n_whole = sum(1 for x, y in sentences if norm(whole.get(x, "")) == y)
    n_formatted = sum(1 for t, m in a if any(m.values()))
    structure = sa == sb and all(tb.strip() for (ta, _), (tb, _) in pairs if ta.strip()) and bool(pairs)
    if sa != sb:
        print(f"{ext}: structure differs: " + ", ".join(k for k in sa if sa[k] != sb.get(k)), file=sys.stderr)
    return {"tags": f"{kept}/{total}", "whole": f"{n_whole}/{n_formatted}", "structure": structure}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--captions", type=int, default=120)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--paragraphs", type=int, default=36,
                    help="captions in each formatted document (the last six go into a table)")
    args = ap.parse_args()

    python = VENV / "bin" / "python"
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(VENV)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "-q", "argos-translate-files"], check=True)

    import vantrel
    from vantrel import formats

    caps = captions(args.captions)
    srt, split, tags = make_srt(caps)
    txt = make_txt(caps)
    formatted_caps = caps[:args.paragraphs]
    t = vantrel.load("en", "de")
    whole_sentences = dict(zip(split, t.translate_batch(split)))
    paras = [p.strip() for p in txt.split("\n\n") if p.strip()]
    whole_paras = dict(zip(paras, t.translate_batch(paras)))
    whole_formatted = dict(zip(formatted_caps, t.translate_batch(formatted_caps)))

    files: dict[str, bytes] = {"subtitles.srt": srt.encode(), "plain.txt": txt.encode()}
    for ext, (make, _) in FORMATTED.items():
        files["captions" + ext] = make(formatted_caps)

    def check(name: str, src: bytes, out: bytes) -> dict[str, object]:
        if name.endswith(".srt"):
            return check_srt(src.decode(), out.decode(), split, tags, whole_sentences)
        if name.endswith(".txt"):
            return check_txt(src.decode(), out.decode(), whole_paras)
        return check_formatted(Path(name).suffix, src, out, whole_formatted)

    rows = []
    with tempfile.TemporaryDirectory() as d:
        for name, data in files.items():
            Path(d, name).write_bytes(data)
        env = dict(os.environ, ROUNDS=str(args.rounds),
                   PYTHONPATH=os.pathsep.join(p for p in sys.path if p and "site-packages" not in p))
        peer = json.loads(subprocess.run([str(python), "-c", PEER, *[str(Path(d, n)) for n in files]],
                                         capture_output=True, text=True, check=True, env=env).stdout)
        for name, data in files.items():
            best, ours = 1e9, None
            try:
                for _ in range(args.rounds):
                    start = time.perf_counter()
                    ours = formats.translate_bytes(t, data, name, "en", "de")
                    best = min(best, time.perf_counter() - start)
            except formats.FormatError as e:
                print(f"{name}: vantrel: {e}", file=sys.stderr)
            theirs_path, theirs_s = peer[str(Path(d, name))]
            theirs = Path(theirs_path).read_bytes()
            if os.environ.get("KEEP"):
                Path(os.environ["KEEP"]).mkdir(exist_ok=True)
                Path(os.environ["KEEP"], name).write_bytes(data)
                Path(os.environ["KEEP"], "argos-" + name).write_bytes(theirs)
                if ours is not None:
                    Path(os.environ["KEEP"], "vantrel-" + name).write_bytes(ours)
            for who, out, secs in (("vantrel", ours, best), ("argos-translate-files", theirs, theirs_s)):
                if out is None:
                    rows.append((name, who, "-", "-", "not read", "-"))
                    continue
                c = check(name, data, out)
                rows.append((name, who, c["tags"], c["whole"], "yes" if c["structure"] else "no", f"{secs:.2f}"))
    print("| document | through | formatting kept | sentences (paragraphs) whole | structure kept | seconds |")
    print("|---|---|--:|--:|---|--:|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
