"""The fixture writers lay out bytes the way the readers expect; every model
and shortlist test builds on them, so one hand-computed file pins each."""

import struct

import numpy as np
import pytest

from fixtures import marian, shortlist


def test_container_layout_of_a_tiny_model():
    items = [
        marian.int8_item("W", [[1, -2]], multiplier=2.0),
        marian.scalar_item(b"q\xff", 0.5),
    ]
    got = marian.container_bytes(items, padding=b"\xaa\xbb")
    want = (
        struct.pack("<QQ", 1, 2)
        # W\0: int8, 2 dims, 2 bytes + multiplier; q\xff (raw): float32, 1 dim
        + struct.pack("<QQQQ", 2, 0x0101, 2, 6)
        + struct.pack("<QQQQ", 2, 0x0404, 1, 4)
        + b"W\0" + b"q\xff"
        + struct.pack("<iii", 1, 2, 1)
        + struct.pack("<Q", 2) + b"\xaa\xbb"
        + bytes([1, 0xFE]) + struct.pack("<f", 2.0)
        + struct.pack("<f", 0.5)
    )
    assert got == want


def test_alignment_puts_data_on_the_boundary_and_config_is_raw_text():
    cfg = marian.config_item({"dim-emb": 16, "dec-depth": 1})
    assert (cfg.name, cfg.dtype, cfg.shape) == ("special:model.yml", 0x0101, (25,))
    assert cfg.data == b"dim-emb: 16\ndec-depth: 1\n"
    blob = marian.container_bytes([cfg], align=64)
    assert blob.endswith(cfg.data)
    assert (len(blob) - len(cfg.data)) % 64 == 0


@pytest.mark.parametrize("dtype", ["int8", "intgemm8"])
def test_random_int8_items_follow_the_convention(dtype):
    it = marian.random_int8_item(np.random.default_rng(1), "x", (3, 4), 32.0, dtype=dtype)
    assert it.dtype == marian.DTYPES[dtype] and it.shape == (3, 4)
    assert len(it.data) == 12 + 4
    assert struct.unpack("<f", it.data[12:]) == (32.0,)
    assert -127 <= min(np.frombuffer(it.data[:12], np.int8))


def test_quantize_rounds_half_to_even_and_clamps():
    got = marian.quantize([0.25, 0.75, -0.25, 100.0, -100.0], 2.0)
    assert got.tolist() == [0, 2, 0, 127, -127]


def test_shortlist_layout():
    got = shortlist.shortlist_bytes({1: [9, 4]}, first=3)
    want = (
        bytes(16) + struct.pack("<Q", 3) + bytes(8)
        + struct.pack("<QQ", 3, 2)
        + struct.pack("<3Q", 0, 0, 2)
        + struct.pack("<2I", 9, 4)
    )
    assert got == want
