"""What the package writes to a terminal: text with every character a
terminal would act on spelled out, and an exception as one such line. The
tool (cli) and its worker processes (parallel) report failures alike."""
from __future__ import annotations


def shown(text: str) -> str:
    """`text` with every character a terminal would act on (escape sequences,
    carriage returns, bidirectional overrides) written as its Python escape:
    registry records and the names made from them reach the terminal, and a
    hostile registry must not retitle the window or clear the screen."""
    return "".join(c if c.isprintable() or c == " " else c.encode("unicode_escape").decode("ascii")
                   for c in text)


def one_line(e: BaseException) -> str:
    if isinstance(e, OSError) and e.strerror:
        message = f"{e.filename}: {e.strerror}" if e.filename else e.strerror
    else:
        message = str(e) or type(e).__name__
    return shown(" ".join(message.split("\n")))
