#!/usr/bin/python3
"""Writes a tiny whisper model in the ggml file format that whisper.cpp's loader reads.

  tiny-ggml-whisper.py OUT.bin [--seed N]

Random weights (fixed seed), one encoder and one decoder layer, 64 wide, the full multilingual
vocabulary size (51865), 80 mel bins, f16 matrices (ftype 1). It runs the real loading, state,
language-detection and decoding code; what it transcribes is noise. Needs python3-numpy.
"""
import argparse
import struct

import numpy as np

GGML_MAGIC = 0x67676D6C
N_VOCAB = 51865  # multilingual: 99 language tokens
N_AUDIO_CTX = 1500  # 30 s of mel frames after the stride-2 convolution
N_TEXT_CTX = 448
N_STATE = 64
N_HEAD = 2
N_LAYER = 1
N_MELS = 80
N_FFT = 201  # mel filter width (400-point FFT)
FTYPE = 1  # f16 weight matrices
N_TEXT_TOKENS = 50257  # tokens written; the loader names the special tokens after them


def vocabulary():
    # Printable ASCII (the decoder looks up " ") as single-byte tokens so any prompt tokenizes,
    # then plain-word tokens.
    for i in range(N_TEXT_TOKENS):
        if i < 256:
            yield bytes([i]) if 32 <= i < 127 else b""
        else:
            yield b" w%d" % i


def tensors(rng):
    """(name, shape in ggml order ne0..neN, f16?) for every tensor the loader creates."""
    s, m = N_STATE, 4 * N_STATE
    out = [
        ("encoder.positional_embedding", (s, N_AUDIO_CTX), False),
        ("encoder.conv1.weight", (3, N_MELS, s), True),
        ("encoder.conv1.bias", (1, s), False),
        ("encoder.conv2.weight", (3, s, s), True),
        ("encoder.conv2.bias", (1, s), False),
        ("encoder.ln_post.weight", (s,), False),
        ("encoder.ln_post.bias", (s,), False),
    ]

    def block(prefix, attns):
        rows = [
            (prefix + "mlp_ln.weight", (s,), False),
            (prefix + "mlp_ln.bias", (s,), False),
            (prefix + "mlp.0.weight", (s, m), True),
            (prefix + "mlp.0.bias", (m,), False),
            (prefix + "mlp.2.weight", (m, s), True),
            (prefix + "mlp.2.bias", (s,), False),
        ]
        for a in attns:
            rows += [
                (prefix + a + "_ln.weight", (s,), False),
                (prefix + a + "_ln.bias", (s,), False),
                (prefix + a + ".query.weight", (s, s), True),
                (prefix + a + ".query.bias", (s,), False),
                (prefix + a + ".key.weight", (s, s), True),
                (prefix + a + ".value.weight", (s, s), True),
                (prefix + a + ".value.bias", (s,), False),
                (prefix + a + ".out.weight", (s, s), True),
                (prefix + a + ".out.bias", (s,), False),
            ]
        return rows

    for i in range(N_LAYER):
        out += block("encoder.blocks.%d." % i, ["attn"])
    out += [
        ("decoder.positional_embedding", (s, N_TEXT_CTX), False),
        ("decoder.token_embedding.weight", (s, N_VOCAB), True),
        ("decoder.ln.weight", (s,), False),
        ("decoder.ln.bias", (s,), False),
    ]
    for i in range(N_LAYER):
        out += block("decoder.blocks.%d." % i, ["attn", "cross_attn"])
    for name, shape, half in out:
        count = int(np.prod(shape))
        if name.endswith("ln.weight") or name.endswith("ln_post.weight"):
            data = np.ones(count, dtype=np.float32)  # layer norms near identity keep values finite
        else:
            data = rng.normal(0.0, 0.02, count).astype(np.float32)
        yield name, shape, data.astype(np.float16) if half else data


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    with open(args.out + ".part", "wb") as f:
        f.write(struct.pack("<I", GGML_MAGIC))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER, N_TEXT_CTX, N_STATE, N_HEAD,
                            N_LAYER, N_MELS, FTYPE))
        f.write(struct.pack("<2i", N_MELS, N_FFT))
        f.write(rng.uniform(0.0, 0.02, N_MELS * N_FFT).astype("<f4").tobytes())
        f.write(struct.pack("<i", N_TEXT_TOKENS))
        for tok in vocabulary():
            f.write(struct.pack("<I", len(tok)))
            f.write(tok)
        for name, shape, data in tensors(rng):
            raw = name.encode()
            f.write(struct.pack("<3i", len(shape), len(raw), 1 if data.dtype == np.float16 else 0))
            f.write(struct.pack("<%di" % len(shape), *shape))
            f.write(raw)
            f.write(data.astype(data.dtype.newbyteorder("<")).tobytes())
    import os

    os.replace(args.out + ".part", args.out)


if __name__ == "__main__":
    main()
