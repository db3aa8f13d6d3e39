"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the
test fixture writers. The seeds are committed; rerun this only to change them:

    PYTHONPATH=tests python3 fuzz/make_corpus.py

It also writes the must-fail inputs (fuzz/must_fail/<target>/<name> with
<name>.expect, the outcome the input must give; a final "*" matches a prefix).
Findings of the fuzzer are added there by hand, minimised.

Seeds stay small (a few KB) so the fuzzer mutates what matters: a tiny but
complete model, vocabularies of a dozen pieces, short texts.
"""
import hashlib
import json
import os
import struct
import sys

import zstandard

from fixtures import marian, models, shortlist, spm

HERE = os.path.dirname(os.path.abspath(__file__))


def u32(n):
    return struct.pack("<I", n)


def section(b):
    return u32(len(b)) + b


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def write_must_fail(target, name, data, expect):
    d = os.path.join(HERE, "must_fail", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
    with open(os.path.join(d, name + ".expect"), "w") as f:
        f.write(expect + "\n")


def tiny_model(**kw):
    args = dict(dim_emb=8, heads=2, enc_depth=1, dec_depth=1, dim_ffn=8, vocab=16)
    args.update(kw)
    return models.make_model(**args).to_bytes()


def tiny_vocab(with_bytes=False, rules=None):
    pieces = spm.special_pieces() + [
        ("\u2581", -2.0), ("\u2581a", -1.0), ("\u2581the", -1.5), ("b", -3.0), ("c", -3.0),
        ("\u2581Haus", -2.5), ("\u00e9", -4.0), ("s", -3.5), ("<user>", 0.0, spm.USER_DEFINED),
        ("t", -3.2), ("e", -3.1), ("\u2581ein", -2.2), ("n", -3.3),
    ]
    if with_bytes:
        pieces += [p for p in spm.byte_pieces() if p[0] in ("<0xC3>", "<0xA9>", "<0x41>")]
    return spm.model_bytes(pieces, rules=rules, add_dummy_prefix=True)


def main():
    # The container alone: a whole model and a few odd but valid layouts.
    write("container_reads_within_bounds", "model", tiny_model(enc_depth=0, dec_depth=0))
    items = [
        marian.config_item({"dim-emb": 8}),
        marian.float32_item("v", [1.0, 2.0, 3.0]),
        marian.int8_item("w", [[1, -2], [3, 4]], 2.0),
    ]
    write("container_reads_within_bounds", "items", marian.container_bytes(items))
    write("container_reads_within_bounds", "aligned",
          marian.container_bytes(items, align=64, trailing=b"tail"))
    write("container_reads_within_bounds", "empty", marian.container_bytes([]))

    vocab = tiny_vocab()
    model = tiny_model()
    text = "the Haus a bc\u00e9".encode()
    sl = models.make_shortlist(1, 16, first=4, per_id=3).to_bytes()
    # flags: bit 0 shared vocabulary, bit 1 shortlist, bit 2 long text.
    write("engine_faults_cleanly", "shared",
          bytes([1]) + section(model) + section(vocab) + text)
    write("engine_faults_cleanly", "shortlist_long",
          bytes([1 | 2 | 4]) + section(model) + section(vocab) + section(sl) +
          "ein Haus. the a!  b c?".encode())
    write("engine_faults_cleanly", "separate",
          bytes([0]) + section(tiny_model(shared_emb=False, output_qa="int8", ln_bias=False)) +
          section(vocab) + section(tiny_vocab(with_bytes=True)) + text)

    rules = {"\uff21": "A", "\u00e9": "e\u0301"}
    for i, (v, t) in enumerate([
        (tiny_vocab(), "the Haus  a"),
        (tiny_vocab(with_bytes=True, rules=rules), "\uff21 caf\u00e9 \u4e2d"),
        (spm.model_bytes(spm.special_pieces() + spm.byte_pieces()[:8], add_dummy_prefix=False,
                         remove_extra_whitespaces=False, escape_whitespaces=False), "  x\u0001"),
    ]):
        ids = b"".join(u32(n) for n in (0, 1, 2, 3, 4, 11, 12, 500))
        write("spm_text_round_trip_is_safe", f"vocab{i}", section(v) + section(t.encode()) + ids)

    for i, (flags, vocab_size, src, lists, first) in enumerate([
        (0, 64, [1, 2, 3], {1: [10, 11], 2: [12], 3: [40, 10]}, 4),
        (1, 0, [5, 9], [[1], [2, 3], [], [7], [8, 9, 10]], 0),
        (0, 20, [0, 1], {0: [19], 1: [3]}, 17),
    ]):
        head = bytes([flags]) + struct.pack("<H", vocab_size) + bytes([len(src)])
        head += b"".join(struct.pack("<H", s) for s in src)
        write("shortlist_candidates_are_sorted_and_bounded", f"case{i}",
              head + shortlist.shortlist_bytes(lists, first=first))

    def rec(src, trg, file_type="model", version="3.0", **extra):
        r = {"name": f"{file_type}.{src}{trg}.bin", "fileType": file_type,
             "sourceLanguage": src, "targetLanguage": trg, "version": version,
             "attachment": {"location": f"files/{src}{trg}/{file_type}-{version}.zst"}}
        r.update(extra)
        return r

    bodies = [
        {"data": [rec("en", "de"), rec("de", "en", version="3.1.2"),
                  rec("en", "de", "lex", architecture="tiny", decompressedHash="ab" * 32),
                  rec("en", "fr", version="2.0"), {"name": 3}, 7]},
        {"data": []},
        {"data": [rec("es", "en", "vocab", version="+3.x")], "extra": {"a": [1, 2]}},
    ]
    for i, b in enumerate(bodies):
        write("records_parse_is_safe", f"body{i}", bytes([i]) + json.dumps(b).encode())
    write("records_parse_is_safe", "broken", bytes([0]) + b'{"data": [')

    content = b"vantrel attachment " * 20
    frame = zstandard.ZstdCompressor(level=3).compress(content)
    write("zstd_attachment_is_verified", "frame", bytes([1]) + frame)
    write("zstd_attachment_is_verified", "frame_wrong_digest", bytes([2]) + frame)
    write("zstd_attachment_is_verified", "two_frames",
          bytes([3]) + frame + zstandard.ZstdCompressor().compress(b"x"))
    nosize = zstandard.ZstdCompressor(write_content_size=False, write_checksum=True)
    write("zstd_attachment_is_verified", "checksum", bytes([1]) + nosize.compress(content[:50]))
    write("zstd_attachment_is_verified", "empty", bytes([1]) + zstandard.ZstdCompressor().compress(b""))

    for i, t in enumerate([
        "A man rides a bike. Two dogs play!  Is it raining?\n\nYes.",
        "Mr. Smith went to Washington D.C. yesterday\u2026 He said \u201chi.\u201d",
        "\u4e00\u4e2a\u4eba\u3002\u4e24\u53ea\u72d7\uff01 \u0645\u0631\u062d\u0628\u0627\u061f \u00a0 end",
        "  \t\u3000 ",
    ]):
        write("sentences_cover_the_text", f"text{i}", t.encode())

    must_fail()


def container(count, headers=b"", rest=b"", version=1):
    return struct.pack("<QQ", version, count) + headers + rest


def must_fail():
    t = "container_reads_within_bounds"
    truncated = "trace ended mid-record (truncated)"
    write_must_fail(t, "empty", b"", truncated)
    write_must_fail(t, "version_2", container(0, version=2), "unsupported trace version 2")
    write_must_fail(t, "version_low_bits", container(0, version=(7 << 32) | 3),
                    "unsupported trace version 3")
    # A count no buffer can hold headers for: refused before reserving.
    write_must_fail(t, "huge_count", container(1 << 60, bytes(64)), truncated)
    one = struct.pack("<QQQQ", 1, 0x0404, 1, 1 << 62) + b"x" + struct.pack("<i", 1) + bytes(8)
    write_must_fail(t, "data_past_end", container(1, one), truncated)
    shape_huge = struct.pack("<QQQQ", 1, 0x0404, 1 << 61, 0) + b"x"
    write_must_fail(t, "shape_past_end", container(1, shape_huge), truncated)
    unknown = struct.pack("<QQQQ", 1, 0x999, 0, 0) + b"x" + bytes(8)
    write_must_fail(t, "unknown_type", container(1, unknown), "unknown marian type value 0x999")

    t = "engine_faults_cleanly"
    vocab = tiny_vocab()
    heads3 = models.make_model(dim_emb=8, heads=2, enc_depth=1, dec_depth=1, dim_ffn=8, vocab=16)
    heads3.config = heads3.config.replace("transformer-heads: 2", "transformer-heads: 3")
    write_must_fail(t, "heads_not_dividing", bytes([1]) + section(heads3.to_bytes()) +
                    section(vocab) + b"a", "dim-emb 8 is not divisible by transformer-heads 3")
    write_must_fail(t, "no_model", bytes([1]) + section(b"") + section(vocab), truncated)
    # Every source id lists target 99 of a 16-piece vocabulary.
    bad = shortlist.shortlist_bytes([[99]] * 16, first=0)
    write_must_fail(t, "shortlist_past_vocabulary",
                    bytes([1 | 2]) + section(tiny_model()) + section(vocab) + section(bad) + b"a",
                    "shortlist: candidate 99 is past the 16 output ids")

    t = "shortlist_candidates_are_sorted_and_bounded"

    def sl_input(vocab_size, src, file, flags=0):
        return (bytes([flags]) + struct.pack("<H", vocab_size) + bytes([len(src)]) +
                b"".join(struct.pack("<H", s) for s in src) + file)

    write_must_fail(t, "short_header", sl_input(0, [], bytes(47)),
                    "fault: shortlist shorter than its header")
    write_must_fail(t, "offsets_past_end",
                    sl_input(0, [], shortlist.raw_shortlist_bytes(0, [0], [], w=1 << 60)),
                    "fault: shortlist too short for its offset table")
    write_must_fail(t, "ids_past_end",
                    sl_input(0, [], shortlist.raw_shortlist_bytes(0, [0, 1], [3], s=1 << 40)),
                    "fault: shortlist too short for its id table")
    write_must_fail(t, "offsets_out_of_order",
                    sl_input(0, [0], shortlist.raw_shortlist_bytes(0, [5, 2], [1] * 5)),
                    "fault: shortlist offsets of source id 0 out of order (5, 2, 5 ids)")
    write_must_fail(t, "candidate_past_vocabulary",
                    sl_input(64, [1], shortlist.shortlist_bytes({1: [70]}, first=2)),
                    "fault: shortlist candidate 70 out of range (vocabulary 64)")
    write_must_fail(t, "first_past_vocabulary",
                    sl_input(64, [], shortlist.shortlist_bytes({}, first=1 << 31)),
                    "fault: shortlist candidate 2147483647 out of range (vocabulary 64)")

    t = "records_parse_is_safe"
    write_must_fail(t, "not_an_object", bytes([0]) + b'"data"', "records response is not an object")
    write_must_fail(t, "data_not_array", bytes([0]) + b'{"data": {}}',
                    "records response has no `data` array")
    write_must_fail(t, "cut_short", bytes([0]) + b'{"data": [', "invalid JSON: *")

    t = "zstd_attachment_is_verified"
    content = b"vantrel attachment " * 20
    frame = zstandard.ZstdCompressor(level=3).compress(content)
    write_must_fail(t, "empty", bytes([0]), "zstd init: *")
    write_must_fail(t, "not_zstd", bytes([0]) + b"PK\x03\x04 not a zstd frame", "zstd init: *")
    write_must_fail(t, "cut_short", bytes([0]) + frame[: len(frame) // 2], "zstd decode: *")
    digest = hashlib.sha256(content).hexdigest()
    wrong = ("1" if digest[0] == "0" else "0") + digest[1:]
    write_must_fail(t, "wrong_digest", bytes([2]) + frame,
                    f"hash mismatch after decompress: got {digest}, expected {wrong}")
    # Decompression bombs: 80 MiB of zeros in a few KB, with and without the
    # size in the header; refused, not decoded into memory.
    for declared in (False, True):
        cctx = zstandard.ZstdCompressor(level=19, write_content_size=declared)
        obj = cctx.compressobj(size=(80 << 20) if declared else -1)
        bomb = b"".join(obj.compress(bytes(1 << 20)) for _ in range(80)) + obj.flush()
        limit = (64 << 20) + 64 * len(bomb)
        write_must_fail(t, "bomb_declared" if declared else "bomb", bytes([0]) + bomb,
                        f"zstd decode: frame decodes to more than {limit} bytes "
                        "(64 MiB plus 64 per compressed byte)")


if __name__ == "__main__":
    sys.exit(main())
