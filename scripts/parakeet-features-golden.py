#!/usr/bin/python3
"""Parakeet's log-mel features computed with numpy, for the feature tests.

Usage: parakeet-features-golden.py <in.f32> <out.f32>: 16 kHz float32 samples in, the 128 x T
normalised features out (row-major, float32)."""
import sys

import numpy as np

x = np.fromfile(sys.argv[1], dtype=np.float32)
n = len(x)
y = np.empty_like(x)
if n:
    y[0] = x[0]
    y[1:] = x[1:] - np.float32(0.97) * x[:-1]
padded = np.concatenate([np.zeros(256, np.float32), y, np.zeros(256, np.float32)])
frames = n // 160 + 1
k = np.arange(400, dtype=np.float32)
window = (np.float32(0.5) - np.float32(0.5) * np.cos(np.float32(2 * np.pi) * k / np.float32(399))).astype(np.float32)
power = np.empty((257, frames), np.float64)
for m in range(frames):
    buf = np.zeros(512, np.float64)
    buf[:400] = padded[160 * m:160 * m + 400] * window
    bins = np.fft.rfft(buf)
    power[:, m] = bins.real ** 2 + bins.imag ** 2

mels = np.arange(129) * 45.245640471924965 / 129
f = np.where(mels < 14.999999999999998, mels * 66.66666666666667,
             1000 * np.exp((mels - 14.999999999999998) * 0.06875177742094912))
f = np.append(f, 7999.999999999998)
g = np.arange(257) * 16000 / 512
d = np.diff(f)
weight = np.zeros((128, 257))
for b in range(128):
    lower = (g - f[b]) / d[b]
    upper = (f[b + 2] - g) / d[b + 1]
    weight[b] = np.maximum(0, np.minimum(lower, upper)) * 2 / (f[b + 2] - f[b])
mel = np.log(weight.astype(np.float32).astype(np.float64) @ power + 2.0 ** -24)
mean = mel.mean(axis=1, keepdims=True)
var = ((mel - mean) ** 2).sum(axis=1, keepdims=True) / max(frames - 1, 1)
out = (mel - mean) / (np.sqrt(var) + 0.00001)
out.astype(np.float32).tofile(sys.argv[2])
