"""The demonstration translation model in PyTorch: exactly the architecture
the engine runs, so a trained model exports to the container without any
change of arithmetic.

Every parameter is stored under the tensor name the engine reads, and every
weight matrix in the engine's orientation: a matrix of n outputs and k inputs
is [n, k] here, row j being output j (the exporter writes those rows as they
are, with the stored shape [k, n]).

Architecture: one shared embedding "Wemb" (source, target and the tied output
projection with its bias), embeddings scaled by sqrt(d) plus sinusoidal
positions, post-norm encoder layers (self-attention, feed-forward), decoder
layers of an SSRU (candidate without bias, forget gate with bias, ReLU), an
attention over the encoder output and a feed-forward block, each followed by
residual and layer normalisation (eps 1e-6). Decoding starts from the
end-of-sentence id at position 0.
"""

from __future__ import annotations

import gzip
import math
import random
from dataclasses import asdict, dataclass

import torch
import torch.nn.functional as F
from torch import nn

LN_EPS = 1e-6
EOS = 2  # "</s>" in vocabularies trained by Google's trainer with its defaults
# The head of the last decoder layer's attention over the encoder that
# guided-alignment training teaches to follow word alignments; the engine
# reads its alignment from the same head.
ALIGN_HEAD = 0


@dataclass
class Shape:
    dim_emb: int = 256
    heads: int = 8
    enc_depth: int = 4
    dec_depth: int = 2
    dim_ffn: int = 1024
    vocab: int = 8000
    # Trained with guided alignment (ALIGN_HEAD of the last decoder layer):
    # the config then tells the engine to read its alignment from that head.
    guided: bool = False

    def config_text(self) -> str:
        guided = (("guided-alignment", "ibm1"), ("transformer-guided-alignment-layer", "last"))
        return "".join(f"{k}: {v}\n" for k, v in (
            ("type", "transformer"),
            ("dim-emb", self.dim_emb),
            ("transformer-heads", self.heads),
            ("enc-depth", self.enc_depth),
            ("dec-depth", self.dec_depth),
            ("transformer-dim-ffn", self.dim_ffn),
            ("dim-vocabs", self.vocab),
            ("transformer-decoder-autoreg", "rnn"),
            ("dec-cell", "ssru"),
            ("transformer-postprocess", "dan"),
            ("tied-embeddings-all", "true"),
            *(guided if self.guided else ()),
        ))


def positions(n: int, d: int, start: int = 0) -> torch.Tensor:
    """The engine's sinusoidal table: sin in the first half of the columns,
    cos (a quarter-turn phase) in the second, frequencies 1e-4^(i/(h-1))."""
    h = d // 2
    i = torch.arange(d, dtype=torch.float32)
    freq = torch.pow(torch.tensor(1e-4, dtype=torch.float32), (i % h) / (h - 1.0))
    phase = (i // h) * torch.tensor(1.5707964, dtype=torch.float32)
    p = torch.arange(start, start + n, dtype=torch.float32)[:, None]
    return torch.sin(p * freq + phase)


class Model(nn.Module):
    def __init__(self, shape: Shape, dropout: float = 0.1):
        super().__init__()
        self.shape = shape
        self.dropout = dropout
        d, ffn, v = shape.dim_emb, shape.dim_ffn, shape.vocab
        p: dict[str, nn.Parameter] = {}

        def linear(name, k, n, bias=None):
            w = torch.empty(n, k)
            nn.init.xavier_uniform_(w)
            p[name] = nn.Parameter(w)
            if bias:
                p[bias] = nn.Parameter(torch.zeros(n))

        def norm(prefix):
            p[prefix + "_ln_scale"] = nn.Parameter(torch.ones(d))
            p[prefix + "_ln_bias"] = nn.Parameter(torch.zeros(d))

        def attention(prefix):
            for w, b in (("_Wq", "_bq"), ("_Wk", "_bk"), ("_Wv", "_bv"), ("_Wo", "_bo")):
                linear(prefix + w, d, d, prefix + b)
            norm(prefix + "_Wo")

        def feed_forward(prefix):
            linear(prefix + "_W1", d, ffn, prefix + "_b1")
            linear(prefix + "_W2", ffn, d, prefix + "_b2")
            norm(prefix + "_ffn")

        p["Wemb"] = nn.Parameter(torch.randn(v, d) * d ** -0.5)
        p["decoder_ff_logit_out_b"] = nn.Parameter(torch.zeros(v))
        for l in range(1, shape.enc_depth + 1):
            attention(f"encoder_l{l}_self")
            feed_forward(f"encoder_l{l}_ffn")
        for l in range(1, shape.dec_depth + 1):
            pre = f"decoder_l{l}"
            linear(pre + "_rnn_W", d, d)
            linear(pre + "_rnn_Wf", d, d, pre + "_rnn_bf")
            norm(pre + "_rnn_ffn")
            attention(pre + "_context")
            feed_forward(pre + "_ffn")
        self.p = nn.ParameterDict(p)
        # Guided alignment: while capture_alignment is set, the forward pass
        # keeps the attention probabilities of ALIGN_HEAD of the last decoder
        # layer's attention over the encoder in align_probs ([B, T, S]).
        self.capture_alignment = False
        self.align_probs: torch.Tensor | None = None
        # Calibration: when set, the largest |input| of every affine transform
        # per call, listed by weight name (the exporter's activation multipliers).
        self.observe: dict[str, list[float]] | None = None

    # --- blocks ---------------------------------------------------------------

    def affine(self, name, x, bias=None):
        if self.observe is not None:
            self.observe.setdefault(name, []).append(float(x.detach().abs().max()))
        return F.linear(x, self.p[name], self.p[bias] if bias else None)

    def drop(self, x):
        return F.dropout(x, self.dropout, self.training)

    def postnorm(self, y, residual, prefix):
        d = self.shape.dim_emb
        return F.layer_norm(self.drop(y) + residual, (d,), self.p[prefix + "_ln_scale"],
                            self.p[prefix + "_ln_bias"], LN_EPS)

    def embed(self, ids, start=0):
        d = self.shape.dim_emb
        x = self.p["Wemb"][ids] * math.sqrt(d) + positions(ids.shape[1], d, start)
        return self.drop(x)

    def kv(self, prefix, mem):
        return (self.affine(prefix + "_Wk", mem, prefix + "_bk"),
                self.affine(prefix + "_Wv", mem, prefix + "_bv"))

    def multihead(self, prefix, q, kv, key_mask):
        """key_mask: [B, S] True where the key is real (None: all are)."""
        b, t, d = q.shape
        h = self.shape.heads
        q = self.affine(prefix + "_Wq", q, prefix + "_bq")
        k, v = kv
        split = lambda z: z.view(b, -1, h, d // h).transpose(1, 2)
        mask = key_mask[:, None, None, :] if key_mask is not None else None
        if self.capture_alignment and prefix == f"decoder_l{self.shape.dec_depth}_context":
            dh = d // h
            qh = q[..., ALIGN_HEAD * dh:(ALIGN_HEAD + 1) * dh]
            kh = k[..., ALIGN_HEAD * dh:(ALIGN_HEAD + 1) * dh]
            scores = qh @ kh.transpose(1, 2) / math.sqrt(dh)
            if key_mask is not None:
                scores = scores.masked_fill(~key_mask[:, None, :], float("-inf"))
            self.align_probs = torch.softmax(scores, dim=-1)
        # The attention itself in float32 even under bfloat16 autocast: on
        # the CPU, PyTorch's attention in bfloat16 is many times slower (its
        # backward above all) than in float32.
        with torch.autocast("cpu", enabled=False):
            ctx = F.scaled_dot_product_attention(split(q).float(), split(k).float(), split(v).float(),
                                                 attn_mask=mask)
        ctx = ctx.transpose(1, 2).reshape(b, t, d)
        return self.affine(prefix + "_Wo", ctx, prefix + "_bo")

    def ffn(self, prefix, x):
        hdn = self.drop(F.relu(self.affine(prefix + "_W1", x, prefix + "_b1")))
        return self.postnorm(self.affine(prefix + "_W2", hdn, prefix + "_b2"), x, prefix + "_ffn")

    # --- passes ---------------------------------------------------------------

    def encode(self, src, src_mask):
        x = self.embed(src)
        for l in range(1, self.shape.enc_depth + 1):
            pre = f"encoder_l{l}"
            a = self.multihead(pre + "_self", x, self.kv(pre + "_self", x), src_mask)
            x = self.postnorm(a, x, pre + "_self_Wo")
            x = self.ffn(pre + "_ffn", x)
        return x

    def context(self, mem):
        return [self.kv(f"decoder_l{l}_context", mem) for l in range(1, self.shape.dec_depth + 1)]

    def decode(self, tgt_in, ctx, src_mask, states=None, start=0):
        """Decoder over target inputs [B, T] (T steps at positions start...);
        `states` (one [B, d] per layer) carries the SSRU between calls and is
        updated in place."""
        x = self.embed(tgt_in, start)
        b, t, d = x.shape
        for l in range(1, self.shape.dec_depth + 1):
            pre = f"decoder_l{l}"
            a = self.affine(pre + "_rnn_W", x)
            g = torch.sigmoid(self.affine(pre + "_rnn_Wf", x, pre + "_rnn_bf"))
            c = states[l - 1] if states is not None else x.new_zeros(b, d)
            outs = []
            for i in range(t):
                c = c * g[:, i] + a[:, i] * (1.0 - g[:, i])
                outs.append(c)
            if states is not None:
                states[l - 1] = c
            r = F.relu(torch.stack(outs, 1))
            x = self.postnorm(r, x, pre + "_rnn_ffn")
            x = self.postnorm(self.multihead(pre + "_context", x, ctx[l - 1], src_mask), x,
                              pre + "_context_Wo")
            x = self.ffn(pre + "_ffn", x)
        return x

    def logits(self, h):
        if self.observe is not None:
            self.observe.setdefault("none", []).append(float(h.detach().abs().max()))
        return F.linear(h, self.p["Wemb"], self.p["decoder_ff_logit_out_b"])

    def forward(self, src, src_mask, tgt_in):
        mem = self.encode(src, src_mask)
        return self.logits(self.decode(tgt_in, self.context(mem), src_mask))

    @torch.inference_mode()
    def greedy(self, sources: list[list[int]]) -> list[list[int]]:
        """The engine's greedy search for a batch: sources end with EOS; at most
        min(ceil(2 * len) + 4, 256) steps; EOS ends a sentence and is dropped."""
        src, mask = pad(sources)
        b = len(sources)
        limits = [min(2 * len(s) + 4, 256) for s in sources]
        ctx = self.context(self.encode(src, mask))
        states = [src.new_zeros(b, self.shape.dim_emb, dtype=torch.float32)
                  for _ in range(self.shape.dec_depth)]
        tok = torch.full((b, 1), EOS, dtype=torch.long)
        out = [[] for _ in range(b)]
        done = [False] * b
        for i in range(max(limits)):
            h = self.decode(tok, ctx, mask, states, start=i)
            nxt = self.logits(h[:, 0]).argmax(-1)
            for j in range(b):
                if done[j]:
                    continue
                if i >= limits[j] or int(nxt[j]) == EOS:
                    done[j] = True
                else:
                    out[j].append(int(nxt[j]))
            if all(done):
                break
            tok = nxt[:, None]
        return out


def pad(seqs: list[list[int]], value: int = 0):
    n = max(len(s) for s in seqs)
    ids = torch.full((len(seqs), n), value, dtype=torch.long)
    mask = torch.zeros(len(seqs), n, dtype=torch.bool)
    for i, s in enumerate(seqs):
        ids[i, :len(s)] = torch.tensor(s, dtype=torch.long)
        mask[i, :len(s)] = True
    return ids, mask


def read_lines(path) -> list[str]:
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f]


def batches(pairs, max_tokens: int, rng: random.Random):
    """Batches of pairs of similar length, at most max_tokens (longest side
    times count) each, in a shuffled order."""
    order = sorted(range(len(pairs)),
                   key=lambda i: (len(pairs[i][0]) + rng.random(), len(pairs[i][1])))
    out, cur, longest = [], [], 0
    for i in order:
        n = max(len(pairs[i][0]), len(pairs[i][1]) + 1)
        if cur and max(longest, n) * (len(cur) + 1) > max_tokens:
            out.append(cur)
            cur, longest = [], 0
        cur.append(i)
        longest = max(longest, n)
    if cur:
        out.append(cur)
    rng.shuffle(out)
    return out


def save(path, model: Model, **extra):
    torch.save({"shape": asdict(model.shape), "state": model.state_dict(), **extra}, path)


def load(path) -> Model:
    ck = torch.load(path, map_location="cpu", weights_only=False)
    m = Model(Shape(**ck["shape"]), dropout=0.0)
    m.load_state_dict(ck["state"])
    m.eval()
    return m


def from_container(blob: bytes) -> Model:
    """The float model of an exported container (the files the engine reads,
    decompressed): int8 matrices become their bytes / multiplier, the rest
    is as stored. A starting point when the float checkpoints are gone: the
    rounding costs a little, which further training recovers."""
    import struct

    import numpy as np

    version, count = struct.unpack_from("<QQ", blob)
    if version != 1:
        raise ValueError(f"not a model container (version {version})")
    at = 16
    heads = [struct.unpack_from("<QQQQ", blob, at + 32 * i) for i in range(count)]
    at += 32 * count
    names = []
    for name_len, *_ in heads:
        names.append(blob[at:at + name_len].rstrip(b"\0").decode())
        at += name_len
    for _, _, ndim, _ in heads:
        at += 4 * ndim
    (pad,) = struct.unpack_from("<Q", blob, at)
    at += 8 + pad
    items = {}
    for name, (_, dtype, _, size) in zip(names, heads):
        items[name] = (dtype, blob[at:at + size])
        at += size
    config = dict(line.split(": ", 1) for line in items.pop("special:model.yml")[1].decode()
                  .rstrip("\0").splitlines() if ": " in line)
    shape = Shape(int(config["dim-emb"]), int(config["transformer-heads"]), int(config["enc-depth"]),
                  int(config["dec-depth"]), int(config["transformer-dim-ffn"]), int(config["dim-vocabs"]),
                  guided="guided-alignment" in config)
    model = Model(shape, dropout=0.0)
    state = {}
    for name, p in model.p.items():
        dtype, data = items[name]
        if dtype & 0xFF00 in (0x0100, 0x4100):     # int8: bytes, then the multiplier
            (qm,) = struct.unpack("<f", data[-4:])
            w = np.frombuffer(data[:-4], dtype=np.int8).astype(np.float32) / np.float32(qm)
        else:
            w = np.frombuffer(data, dtype="<f4")
        state[name] = torch.from_numpy(w.reshape(tuple(p.shape)).copy())
    model.p.load_state_dict(state)
    model.eval()
    return model
