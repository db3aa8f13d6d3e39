"""What stands between the network and the API: bounds on bodies and time,
one access-log line per request, and JSON errors for whatever goes wrong.

- `Guard` (ASGI middleware): refuses a body over the limit from its
  `Content-Length` before reading it (and stops reading a chunked one at the
  limit), refuses a request framed by both `Content-Length` and
  `Transfer-Encoding` (RFC 9112 §6.3: the two may disagree, and whoever
  relays the request may read the other one), answers CORS preflights, puts a
  deadline on every request, and turns any failure into a JSON error with
  CORS; a client that hangs up is one log line.
- `Protocol` (uvicorn's h11 protocol): closes connections that take longer
  than the header timeout to send a request's headers, so slow clients
  cannot hold descriptors and tasks without end."""
from __future__ import annotations

import asyncio
import json
import sys
import time
import traceback
from typing import Any, Awaitable, Callable, Mapping

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

# Paths come from clients: a log line stays one line, and no escape sequence
# reaches the terminal.
from vantrel.terminal import shown

CORS = {"Access-Control-Allow-Origin": "*"}
PREFLIGHT = {**CORS, "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
             "Access-Control-Allow-Headers": "*", "Access-Control-Max-Age": "86400"}

# Defaults of the limits `vantrel serve` takes on its command line.
BODY_LIMIT = 4 * 1024 * 1024        # bytes of one request body
HEADER_TIMEOUT = 10.0               # seconds to send a request's headers
REQUEST_TIMEOUT = 120.0             # seconds from the headers to the answer
SHUTDOWN_TIMEOUT = 30.0             # seconds requests in flight get on SIGTERM


class BodyTooLarge(Exception):
    def __init__(self, limit: int) -> None:
        super().__init__(too_large(limit))


def json_body(value: Any) -> bytes:
    # ensure_ascii: a lone surrogate a client sent, echoed in a message,
    # stays valid JSON instead of failing to encode.
    return json.dumps(value, ensure_ascii=True, allow_nan=False, separators=(",", ":")).encode("ascii")


async def send_error(send: Callable[[dict[str, Any]], Awaitable[None]], status: int, message: str,
                     close: bool = False) -> None:
    body = json_body({"error": message})
    headers = [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
               (b"access-control-allow-origin", b"*")]
    if close:
        headers.append((b"connection", b"close"))
    await send({"type": "http.response.start", "status": status, "headers": headers})
    await send({"type": "http.response.body", "body": body})


def log(line: str) -> None:
    print(line, file=sys.stderr, flush=True)


class Guard:
    def __init__(self, app: Callable[..., Awaitable[None]], body_limit: int = BODY_LIMIT,
                 request_timeout: float = REQUEST_TIMEOUT, path_limits: Mapping[str, int] | None = None) -> None:
        self.app, self.default_limit, self.request_timeout = app, body_limit, request_timeout
        self.path_limits = dict(path_limits or {})

    async def __call__(self, scope: dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        start = time.monotonic()
        limit = self.path_limits.get(scope["path"], self.default_limit)
        state = {"status": 0, "received": 0, "body_done": False}
        scope.setdefault("state", {})

        async def recording_send(message: dict[str, Any]) -> None:
            if message["type"] == "http.response.start":
                state["status"] = message["status"]
                headers = list(message.get("headers", []))
                names = {k.lower() for k, _ in headers}
                for k, v in ((b"access-control-allow-origin", b"*"), (b"x-content-type-options", b"nosniff")):
                    if k not in names:
                        headers.append((k, v))
                message["headers"] = headers
            await send(message)

        async def bounded_receive() -> dict[str, Any]:
            message: dict[str, Any] = await receive()
            if message["type"] == "http.request":
                state["received"] += len(message.get("body", b""))
                if state["received"] > limit:
                    raise BodyTooLarge(limit)
                if not message.get("more_body", False):
                    state["body_done"] = True
            return message

        headers = {k.lower(): v for k, v in scope.get("headers", [])}
        length = headers.get(b"content-length")
        try:
            if scope["method"] == "OPTIONS":
                await recording_send({"type": "http.response.start", "status": 200,
                                      "headers": [(k.lower().encode(), v.encode()) for k, v in PREFLIGHT.items()]})
                await send({"type": "http.response.body", "body": b""})
            elif length is not None and b"transfer-encoding" in headers:
                await send_error(recording_send, 400, "Invalid request: both Content-Length and "
                                                      "Transfer-Encoding frame the body", close=True)
            elif length is not None and (not length.strip().isdigit() or int(length) > limit):
                await send_error(recording_send, 413, too_large(limit), close=True)
            else:
                async with asyncio.timeout(self.request_timeout):
                    await self.app(scope, bounded_receive, recording_send)
        except BodyTooLarge:   # answered by the application's handler when it saw it first
            if not state["status"]:
                await send_error(recording_send, 413, too_large(limit), close=True)
        except TimeoutError:
            if not state["status"]:
                waiting = "the request body" if not state["body_done"] and scope["method"] == "POST" else "an answer"
                await send_error(recording_send, 408 if waiting == "the request body" else 503,
                                 f"Request timed out: {self.request_timeout:g} s passed waiting for {waiting}",
                                 close=True)
        except Exception as e:
            if is_disconnect(e):
                log(f"{scope['method']} {shown(scope['path'])}: the client hung up")
                return
            log(f"{scope['method']} {shown(scope['path'])}: internal error")
            traceback.print_exc()
            if not state["status"]:
                await send_error(recording_send, 500, "Internal error")
            return
        ms = (time.monotonic() - start) * 1000
        chars = scope["state"].get("chars", 0)
        log(f"{scope['method']} {shown(scope['path'])} {state['status']} {ms:.0f} ms {chars} chars")


def too_large(limit: int) -> str:
    return f"Request too large: the body limit is {limit} bytes"


def is_disconnect(e: BaseException) -> bool:
    from starlette.requests import ClientDisconnect
    return isinstance(e, (ClientDisconnect, ConnectionError)) or type(e).__name__ == "ClientDisconnected"


class Protocol(H11Protocol):
    """h11 with a deadline for each request's headers: armed when the
    connection opens and again when an answer is done, disarmed once a
    request's headers are in. A connection that misses it gets 408 if it
    started a request, and is closed either way."""

    header_timeout = HEADER_TIMEOUT

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        self.header_timer: asyncio.TimerHandle | None = None
        super().connection_made(transport)
        self.arm()

    def arm(self) -> None:
        if self.header_timer is None:
            self.header_timer = self.loop.call_later(self.header_timeout, self.headers_too_slow)

    def disarm(self) -> None:
        if self.header_timer is not None:
            self.header_timer.cancel()
            self.header_timer = None

    def data_received(self, data: bytes) -> None:
        super().data_received(data)
        if self.conn.their_state is h11.IDLE:
            self.arm()   # still waiting for headers: the deadline stands, however slowly they trickle
        else:
            self.disarm()

    def on_response_complete(self) -> None:
        super().on_response_complete()
        if not self.transport.is_closing() and self.conn.their_state is h11.IDLE:
            self.disarm()
            self.arm()

    def connection_lost(self, exc: Exception | None) -> None:
        self.disarm()
        super().connection_lost(exc)

    def send_400_response(self, msg: str) -> None:
        # What h11 cannot parse is answered in JSON with CORS like the rest.
        self.send_raw(400, "Bad Request", f"Invalid request: {msg}")

    def send_raw(self, status: int, reason: str, message: str) -> None:
        body = json_body({"error": message})
        self.transport.write(b"HTTP/1.1 %d %s\r\ncontent-type: application/json\r\n"
                             b"access-control-allow-origin: *\r\nx-content-type-options: nosniff\r\n"
                             b"connection: close\r\ncontent-length: %d\r\n\r\n%s"
                             % (status, reason.encode(), len(body), body))
        self.transport.close()

    def headers_too_slow(self) -> None:
        self.header_timer = None
        if self.transport.is_closing() or self.conn.their_state is not h11.IDLE:
            return
        if self.conn.trailing_data[0]:   # a request begun and not finished
            self.send_raw(408, "Request Timeout", "Request timed out: the headers took too long")
        else:
            self.transport.close()
