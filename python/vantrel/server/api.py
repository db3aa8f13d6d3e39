"""The LibreTranslate HTTP API (as of its version 1.9) and the web page.

Clients read field names, status codes and error texts, so those follow
LibreTranslate exactly: every POST takes a JSON body or form fields (and the
query string), every answer is JSON with `Access-Control-Allow-Origin: *`,
errors are `{"error": message}`."""
from __future__ import annotations

import asyncio
import contextlib
import json
import unicodedata
import urllib.parse
from dataclasses import dataclass
from pathlib import Path
from typing import Any, AsyncGenerator, AsyncIterator, Awaitable, Callable, TypeVar

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.formparsers import MultiPartException, MultiPartParser
from starlette.requests import ClientDisconnect, Request
from starlette.responses import FileResponse, Response
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

from vantrel import formats
from vantrel.formats import html
from vantrel.server import detect, files, guard
from vantrel.server.catalog import Catalog, name
from vantrel.server.guard import CORS
from vantrel.server.pool import Pool, QueueFull, RequestTooLarge, TranslationFailed

PAGE = Path(__file__).resolve().parent / "page"
DETECT_CHARS = 16_384   # characters of an HTML document or a file's text read to identify its language
# The beam's width bounds the candidates: the best and 15 others at most.
MAX_ALTERNATIVES = 15
# The page is plain files of this server's own: nothing else may be loaded
# by it or frame it.
PAGE_HEADERS = {"Cache-Control": "no-cache", "X-Content-Type-Options": "nosniff",
                "Content-Security-Policy": "default-src 'self'; connect-src 'self' blob:; object-src 'none'; "
                                           "base-uri 'none'; form-action 'self'; frame-ancestors 'self'"}
# JSON bodies larger than this are parsed off the event loop.
PARSE_OFF_LOOP = 64 * 1024
T = TypeVar("T")


@dataclass
class Settings:
    char_limit: int = -1               # characters per request; -1: no limit
    api_keys: frozenset[str] = frozenset()   # empty: no key needed
    frontend_timeout: int = 500        # ms the page waits after typing
    body_limit: int = guard.BODY_LIMIT   # bytes of a request body (multipart parts included)
    request_timeout: float = guard.REQUEST_TIMEOUT   # seconds from the headers to the answer
    file_limit: int = 10 * 1024 * 1024  # bytes per uploaded document


class ApiError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status, self.message = status, message


class JSONResponse(Response):
    """JSON that never fails to encode: a lone surrogate from a client comes
    back escaped, and a number JSON cannot hold is refused before this."""
    media_type = "application/json"

    def render(self, content: Any) -> bytes:
        return guard.json_body(content)


def error(status: int, message: str) -> JSONResponse:
    return JSONResponse({"error": message}, status_code=status, headers=CORS)


def mend(value: Any) -> Any:
    """Strings with each lone surrogate (JSON's "\\ud800", which no text
    encoding can carry) replaced by U+FFFD, as a browser's encoder does; lists
    of strings likewise."""
    if isinstance(value, str):
        try:
            value.encode("utf-8")
            return value
        except UnicodeEncodeError:
            return value.encode("utf-16", "surrogatepass").decode("utf-16", "replace")
    if isinstance(value, list):
        return [mend(v) for v in value]
    return value


# --------------------------------------------------------------------------
# parameters

def parse_json(raw: bytes) -> Any:
    try:
        return json.loads(raw or b"null")
    except RecursionError:
        raise ApiError(400, "Invalid JSON: nested too deeply") from None
    except (ValueError, UnicodeDecodeError) as e:
        raise ApiError(400, f"Invalid JSON: {e}") from None


async def parameters(request: Request, settings: Settings) -> tuple[dict[str, Any], bool]:
    """The request's parameters (query string, then the body over it) and
    whether they came as JSON."""
    params: dict[str, Any] = dict(request.query_params)
    ctype = request.headers.get("content-type", "").split(";")[0].strip().lower()
    if ctype == "application/json":
        raw = await request.body()
        body = await asyncio.to_thread(parse_json, raw) if len(raw) > PARSE_OFF_LOOP else parse_json(raw)
        if not isinstance(body, dict):
            raise ApiError(400, "Invalid JSON format")
        params.update(body)
        return {k: mend(v) for k, v in params.items()}, True
    if ctype in ("application/x-www-form-urlencoded", "multipart/form-data"):
        try:
            # Files are not parameters: refused, never spooled to disk.
            form = await request.form(max_files=0, max_fields=1000, max_part_size=settings.body_limit)
        except HTTPException as e:
            raise ApiError(400, f"Invalid request: {e.detail}") from None
        params.update({k: v for k, v in form.items() if isinstance(v, str)})
    return {k: mend(v) for k, v in params.items()}, False


def check_key(params: dict[str, Any], settings: Settings) -> None:
    key = params.get("api_key")
    if settings.api_keys and not (isinstance(key, str) and key in settings.api_keys):
        raise ApiError(403, "Invalid API key")


async def unless_gone(request: Request, work: Awaitable[T]) -> T:
    """`work`'s result, or ClientDisconnect (and `work` cancelled, so its
    queued translations are dropped) once the client hangs up."""
    async def gone() -> None:
        while (await request.receive())["type"] != "http.disconnect":
            pass

    task, watch = asyncio.ensure_future(work), asyncio.ensure_future(gone())
    try:
        await asyncio.wait({task, watch}, return_when=asyncio.FIRST_COMPLETED)
    finally:
        watch.cancel()
        if not task.done():
            task.cancel()
    if watch.done() and not watch.cancelled() and not task.done():
        raise ClientDisconnect()
    return await task


def texts_of(params: dict[str, Any], is_json: bool) -> tuple[list[str], bool]:
    """The texts of `q` and whether `q` was a list."""
    q = params.get("q")
    if q is None or q == "" or q == []:
        raise ApiError(400, "Invalid request: missing q parameter")
    if isinstance(q, list):
        if not all(isinstance(t, str) for t in q):
            raise ApiError(400, "Invalid request: q must be a string or a list of strings")
        return q, True
    if not isinstance(q, str):
        raise ApiError(400, "Invalid request: q must be a string or a list of strings")
    if not is_json:
        # Form fields arrive with the browser's CRLF line ends; nothing else
        # in them is a line end to undo.
        q = q.replace("\r\n", "\n")
    return [q], False


def emoji_only(text: str) -> bool:
    """Text made only of emoji (and white space), which no model knows.
    Stops at the first other character: a text is seldom emoji, and may be
    megabytes long."""
    seen = False
    for c in text:
        if c.isspace():
            continue
        if not (unicodedata.category(c) in ("So", "Sk", "Cf", "Mn", "Me") or 0xFE00 <= ord(c) <= 0xFE0F
                or 0x1F3FB <= ord(c) <= 0x1F3FF):
            return False
        seen = True
    return seen


# --------------------------------------------------------------------------
# the application

def make_app(catalog: Catalog, pool: Pool, settings: Settings,
             on_ready: Callable[[], None] | None = None) -> guard.Guard:

    # Codes are matched without regard to case, and named the way the
    # catalogue spells them from there on.
    spelled = {c.lower(): c for c in catalog.languages}

    def language(code: Any, what: str) -> str:
        if code is None or code == "":
            raise ApiError(400, f"Invalid request: missing {what} parameter")
        if not isinstance(code, str):
            raise ApiError(400, f"Invalid request: {what} must be a string")
        tag = code.lower()
        if what == "source" and tag == "auto":
            return tag
        if tag not in spelled:
            raise ApiError(400, f"{tag} is not supported")
        return spelled[tag]

    def check_pair(src: str, trg: str) -> None:
        if src != trg and not catalog.legs(src, trg):
            raise ApiError(400, f"{name(trg)} ({trg}) is not available as a target language "
                                f"from {name(src)} ({src})")

    async def queued(src: str, trg: str, items: list[Any], kind: str, nbest: int = 1,
                     scored: bool = False) -> list[Any]:
        try:
            return await pool.translate(src, trg, items, kind, nbest=nbest, scored=scored)
        except QueueFull:
            raise ApiError(429, "Too many requests: the translation queue is full, try again later") from None
        except RequestTooLarge as e:
            raise ApiError(413, f"Request too large: more than the translation queue holds ({e})") from None
        except TranslationFailed as e:
            raise ApiError(500, f"Cannot translate text: {e}") from None

    async def run_with_alternatives(src: str, trg: str, texts: list[str], alternatives: int, scored: bool
                                    ) -> tuple[list[str], list[list[str]], list[list[dict[str, Any]]]]:
        """Translations of texts, in order (what no model should touch, white
        space, emoji, a text already in the target language, comes back as
        it is) and, per text, up to `alternatives` other
        non-empty translations from the beam, best first, and with `scored`
        the translation's sentences with their confidences. What must not
        be translated is kept (vantrel.markup), in the alternatives too."""
        todo = [i for i, t in enumerate(texts) if t.strip() and not emoji_only(t) and src != trg]
        out = list(texts)
        alts: list[list[str]] = [[] for _ in texts]
        scores: list[list[dict[str, Any]]] = [[] for _ in texts]
        # Twice the candidates asked for, since some are empty or say what
        # the best says; the beam widens to hold them.
        nbest = min(2 * (alternatives + 1), MAX_ALTERNATIVES + 1) if alternatives else 1
        done = await queued(src, trg, [texts[i] for i in todo], "text", nbest, scored)
        for i, t in zip(todo, done):
            if isinstance(t, str):
                out[i] = t
                continue
            out[i] = t[0][0]
            alts[i] = [a for a, _ in t[1:] if a.strip() and a != out[i]][:alternatives]
            scores[i] = [{"text": s, "confidence": round(c, 3)} for s, c in t[0][1]]
        return out, alts, scores

    async def run_html(src: str, trg: str, documents: list[str]) -> list[str]:
        """HTML documents with their text translated (vantrel.formats.html):
        the blocks of all of them go to the workers as one batch, and so
        batch with other requests' documents. Reading and writing a large
        document takes a while: off the event loop."""
        if src == trg:
            return list(documents)
        loop = asyncio.get_running_loop()
        docs = await loop.run_in_executor(None, lambda: [html.HtmlDocument(d) for d in documents])
        blocks = [b for d in docs for b in d.blocks]
        done = await queued(src, trg, blocks, "blocks") if blocks else []

        def render() -> list[str]:
            out, at = [], 0
            for d in docs:
                out.append(d.render(done[at:at + len(d.blocks)]))
                at += len(d.blocks)
            return out
        return await loop.run_in_executor(None, render)

    async def translate(request: Request) -> Response:
        params, is_json = await parameters(request, settings)
        return await unless_gone(request, answer(request, params, is_json))

    async def answer(request: Request, params: dict[str, Any], is_json: bool) -> Response:
        check_key(params, settings)
        texts, is_list = texts_of(params, is_json)
        source = language(params.get("source"), "source")
        target = language(params.get("target"), "target")
        if source != "auto":
            check_pair(source, target)
        fmt = params.get("format") or "text"
        if fmt not in ("text", "html"):
            raise ApiError(400, f"{fmt} format is not supported")
        try:
            alternatives = int(params.get("alternatives") or 0)
        except (TypeError, ValueError, OverflowError):
            raise ApiError(400, "Invalid request: alternatives parameter is not a number") from None
        if not 0 <= alternatives <= MAX_ALTERNATIVES:
            raise ApiError(400, f"Invalid request: alternatives must be 0..{MAX_ALTERNATIVES}")
        # Not LibreTranslate's: the page asks for each sentence's confidence
        # (0..1, the geometric mean of its pieces' probabilities).
        scored = params.get("confidence") in (True, "true", "1", 1)
        chars = request.state.chars = sum(len(t) for t in texts)
        if settings.char_limit != -1 and chars > settings.char_limit:
            raise ApiError(400, f"Invalid request: request ({chars}) exceeds text limit ({settings.char_limit})")

        detected: list[dict[str, Any]] = []
        sources = [source] * len(texts)
        if source == "auto":
            candidates = catalog.sources()

            def rank() -> list[list[dict[str, object]]]:
                # In HTML, the language of what a reader sees, not of the tags
                # (from a bounded start of the document).
                seen = [" ".join(b.text for b in html.HtmlDocument(t[:DETECT_CHARS]).blocks) if fmt == "html"
                        else t for t in texts]
                return [detect.rank(t, candidates) for t in seen]
            ranked = await asyncio.to_thread(rank)
            detected = [(r or [{"confidence": 0.0, "language": target}])[0] for r in ranked]
            sources = [str(d["language"]) for d in detected]
            for s in sources:
                check_pair(s, target)

        translated = [""] * len(texts)
        found: list[list[str]] = [[] for _ in texts]   # alternatives (plain text only)
        confidences: list[list[dict[str, Any]]] = [[] for _ in texts]
        for src in dict.fromkeys(sources):   # one batch per source language
            idx = [i for i, s in enumerate(sources) if s == src]
            if fmt == "html":
                for i, t in zip(idx, await run_html(src, target, [texts[i] for i in idx])):
                    translated[i] = t
            else:
                out, alts, scores = await run_with_alternatives(src, target, [texts[i] for i in idx],
                                                                alternatives, scored)
                for i, t, a, c in zip(idx, out, alts, scores):
                    translated[i] = t
                    found[i] = a
                    confidences[i] = c

        body: dict[str, Any] = {"translatedText": translated if is_list else translated[0]}
        if source == "auto":
            body["detectedLanguage"] = detected if is_list else detected[0]
        if alternatives > 0:
            body["alternatives"] = found if is_list else found[0]
        if scored:
            body["confidence"] = confidences if is_list else confidences[0]
        return JSONResponse(body, headers=CORS)

    async def detect_route(request: Request) -> Response:
        params, is_json = await parameters(request, settings)
        check_key(params, settings)
        texts, _ = texts_of(params, is_json)
        chars = request.state.chars = sum(len(t) for t in texts)
        if settings.char_limit != -1 and chars > settings.char_limit:
            raise ApiError(400, f"Invalid request: request ({chars}) exceeds text limit ({settings.char_limit})")
        return JSONResponse(await asyncio.to_thread(detect.rank, texts[0], catalog.sources()), headers=CORS)

    async def languages(request: Request) -> Response:
        return JSONResponse([{"code": c, "name": name(c), "targets": catalog.targets(c)}
                             for c in catalog.languages], headers=CORS)

    async def frontend_settings(request: Request) -> Response:
        targets = sorted({t for s in catalog.sources() for t in catalog.targets(s)})
        target = "en" if "en" in targets else (targets or ["en"])[0]
        return JSONResponse({
            "charLimit": settings.char_limit,
            "frontendTimeout": settings.frontend_timeout,
            "apiKeys": bool(settings.api_keys),
            "keyRequired": bool(settings.api_keys),
            "suggestions": False,
            "filesTranslation": True,
            "supportedFilesFormat": [f".{e}" for e in formats.supported()],
            "language": {"source": {"code": "auto", "name": "Auto Detect"},
                         "target": {"code": target, "name": name(target)}},
        }, headers=CORS)

    store = files.Store()

    async def translate_file(request: Request) -> Response:
        """LibreTranslate's file translation: a multipart `file`, answered with
        the URL the translation is downloaded from once."""
        too_big = ApiError(400, f"Invalid request: file exceeds the file limit ({settings.file_limit} bytes)")
        bound = settings.file_limit + 64 * 1024   # the file and the form around it
        length = request.headers.get("content-length")
        if length and length.isdigit() and int(length) > bound:
            raise too_big
        ctype = request.headers.get("content-type", "").split(";")[0].strip().lower()
        if ctype != "multipart/form-data":
            raise ApiError(400, "Invalid request: missing file parameter")

        async def body() -> AsyncGenerator[bytes, None]:
            # A body without a length (chunked) is cut off at the bound as it
            # arrives, before it fills memory or disk.
            seen = 0
            async for chunk in request.stream():
                seen += len(chunk)
                if seen > bound:
                    raise too_big
                yield chunk

        try:
            form = await MultiPartParser(request.headers, body()).parse()
        except MultiPartException as e:
            raise ApiError(400, f"Invalid request: {e.message}") from None
        params: dict[str, Any] = dict(request.query_params)
        params.update({k: v for k, v in form.items() if isinstance(v, str)})
        upload = form.get("file")
        try:
            check_key(params, settings)
            if upload is None or isinstance(upload, str):
                raise ApiError(400, "Invalid request: missing file parameter")
            filename = Path(upload.filename or "").name
            data = await upload.read(settings.file_limit + 1)
        finally:
            await form.close()   # the upload's spooled temporary
        source = language(params.get("source"), "source")
        target = language(params.get("target"), "target")
        if source != "auto":
            check_pair(source, target)
        try:
            formats.adapter(filename)
        except formats.FormatError as e:
            raise ApiError(400, f"Invalid request: {e}") from None
        if len(data) > settings.file_limit:
            raise too_big
        loop = asyncio.get_running_loop()
        try:
            # No reader depends on the source language, so "auto" reads as any.
            doc = await loop.run_in_executor(None, formats.read, data, filename,
                                             target if source == "auto" else source, target)
        except formats.FormatError as e:
            raise ApiError(400, f"Invalid request: {filename}: {e}") from None
        if source == "auto":
            # The language of the text a reader sees, from a bounded start of it.
            seen = " ".join(b.text for b in doc.blocks)[:DETECT_CHARS]
            ranked = await asyncio.to_thread(detect.rank, seen, catalog.sources())
            source = str((ranked or [{"language": target}])[0]["language"])
            check_pair(source, target)
        chars = request.state.chars = sum(len(b.text) for b in doc.blocks)
        if settings.char_limit != -1 and chars > settings.char_limit:
            raise ApiError(400, f"Invalid request: request ({chars}) exceeds text limit ({settings.char_limit})")
        if source == target:
            out = data
        else:
            try:
                out = await pool.translate_document(source, target, filename, data, len(doc.blocks))
            except QueueFull:
                raise ApiError(429, "Too many requests: the translation queue is full, try again later") from None
            except TranslationFailed as e:
                raise ApiError(500, f"Cannot translate file: {e}") from None
        key = store.put(out, Path(formats.output_name(filename, target)).name, formats.media_type(filename))
        return JSONResponse({"translatedFileUrl": str(request.url_for("download_file", key=key))}, headers=CORS)

    async def sweep() -> None:
        """Translations nobody fetched go after their time even when no
        request comes to notice it."""
        while True:
            await asyncio.sleep(min(60.0, store.ttl))
            store.expire()

    async def download_file(request: Request) -> Response:
        taken = store.take(request.path_params["key"])
        if taken is None:
            raise ApiError(404, "Not found: the file was downloaded already, or it expired")
        data, stored = taken
        quoted = urllib.parse.quote(stored.name)
        return Response(data, media_type=stored.media_type, headers={
            **CORS, "Content-Disposition": f"attachment; filename=\"{quoted}\"; filename*=UTF-8''{quoted}"})

    async def health(request: Request) -> Response:
        return JSONResponse({"status": "ok"}, headers=CORS)

    async def page(request: Request) -> Response:
        return FileResponse(PAGE / "index.html", headers=PAGE_HEADERS)

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        await pool.start()
        # The identifier takes most of a second to load: not on a request.
        await asyncio.get_running_loop().run_in_executor(None, detect.rank, "", catalog.sources())
        if on_ready:
            on_ready()
        sweeper = asyncio.create_task(sweep())
        try:
            yield
        finally:
            sweeper.cancel()
            await pool.stop()
            store.close()

    async def api_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, ApiError)
        return error(exc.status, exc.message)

    async def http_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, HTTPException)
        return error(exc.status_code, str(exc.detail))

    async def internal_error(request: Request, exc: Exception) -> Response:
        # The guard sees the exception next, and logs it.
        if isinstance(exc, guard.BodyTooLarge):
            return error(413, str(exc))
        return error(500, "Internal error")

    app = Starlette(
        routes=[
            Route("/translate", translate, methods=["POST"]),
            Route("/detect", detect_route, methods=["POST"]),
            Route("/translate_file", translate_file, methods=["POST"]),
            Route("/download_file/{key}", download_file, methods=["GET"], name="download_file"),
            Route("/languages", languages, methods=["GET"]),
            Route("/frontend/settings", frontend_settings, methods=["GET"]),
            Route("/health", health, methods=["GET"]),
            Route("/", page, methods=["GET"]),
            Mount("/static", StaticFiles(directory=PAGE), name="static"),
        ],
        exception_handlers={ApiError: api_error, HTTPException: http_error, Exception: internal_error},
        lifespan=lifespan,
    )
    # An upload may be larger than other bodies: its own limit, and the form around it.
    uploads = {"/translate_file": max(settings.body_limit, settings.file_limit + 64 * 1024)}
    return guard.Guard(app, settings.body_limit, settings.request_timeout, uploads)
