"""Word alignments for guided-alignment training, from the project's own
aligner: IBM model 1 over SentencePiece pieces (shortlist.ibm1), read with a
preference for the diagonal.

For each target piece the aligned source piece is the one that maximises

    p(t_i | s_j) * exp(-DIAGONAL * |i / m - j / n|)

over the n source pieces (m target pieces), or none when the empty word
explains t_i better than any real piece. Model 1 alone has no notion of
position, so a word that occurs twice in a sentence would otherwise align to
its first occurrence twice; the diagonal term breaks such ties the way the
sentence order suggests, as fast_align's prior does.
"""

from __future__ import annotations

import numpy as np

from shortlist import ibm1

DIAGONAL = 4.0


def viterbi(sources: list[list[int]], targets: list[list[int]], vocab: int,
            rounds: int = 5) -> list[np.ndarray]:
    """For each pair, an int array over the target pieces: the index of the
    aligned source piece, or -1 for none. Sources here are without </s>."""
    keys, prob = ibm1(sources, targets, vocab, rounds)
    width = vocab + 1
    out = []
    for s, t in zip(sources, targets):
        n, m = len(s), len(t)
        if m == 0:
            out.append(np.zeros(0, dtype=np.int32))
            continue
        if n == 0:
            out.append(np.full(m, -1, dtype=np.int32))
            continue
        sa = np.array(s + [vocab], dtype=np.int64)
        ta = np.array(t, dtype=np.int64)
        k = (sa[None, :] * width + ta[:, None])
        p = prob[np.searchsorted(keys, k)]  # every pair co-occurs, so it is in keys
        i = (np.arange(m) + 0.5)[:, None] / m
        j = (np.arange(n) + 0.5)[None, :] / n
        scored = p[:, :n] * np.exp(-DIAGONAL * np.abs(i - j))
        best = scored.argmax(axis=1).astype(np.int32)
        # The empty word wins where it beats the best real piece outright.
        best[p[:, n] > scored[np.arange(m), best]] = -1
        out.append(best)
    return out


def agreement(predicted: list[np.ndarray], reference: list[np.ndarray]) -> float:
    """The share of aligned reference pieces whose predicted source is the same."""
    hit = total = 0
    for p, r in zip(predicted, reference):
        mask = r >= 0
        hit += int((p[mask] == r[mask]).sum())
        total += int(mask.sum())
    return hit / max(total, 1)
