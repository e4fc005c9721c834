#!/usr/bin/python3
"""The Qwen3-ASR engine's log-mel spectrogram computed with numpy in double precision, for the
mel tests.

Usage: qwen-mel-golden.py <in.f32> <out.f32>: 16 kHz float32 samples in, the 128 x T values out
(bin-major, float32)."""
import sys

import numpy as np

x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
n = len(x)
frames = n // 160


def at(i):
    return x[i] if 0 <= i < n else 0.0


# Reflected margins of 200 samples; reflections past the signal are zeros.
padded = np.concatenate([[at(200 - i) for i in range(200)], x, [at(n - 2 - j) for j in range(200)]])
i = np.arange(400)
window = 0.5 * (1 - np.cos(2 * np.pi * i / 400))
power = np.empty((frames, 201))
for k in range(frames):
    spectrum = np.fft.rfft(padded[160 * k:160 * k + 400] * window)
    power[k] = spectrum.real ** 2 + spectrum.imag ** 2

# Slaney mel points from 0 to 8000 Hz, area-normalised triangles over the 201 bins.
mels = np.arange(130) * 45.24564 / 129
hz = np.where(mels < 15, 200.0 / 3.0 * mels, 1000 * np.exp((mels - 15) * 0.068751775))
bins = 40.0 * np.arange(201)
d = np.diff(hz)
d[d == 0] = 1e-6
filters = np.empty((128, 201))
for k in range(128):
    rising = (bins - hz[k]) / d[k]
    falling = (hz[k + 2] - bins) / d[k + 1]
    filters[k] = np.maximum(0, np.minimum(rising, falling)) * 2 / (hz[k + 2] - hz[k])

v = np.log10(np.maximum(power @ filters.T, 1e-10))
v = (np.maximum(v, v.max() - 8) + 4) / 4
v.T.astype(np.float32).tofile(sys.argv[2])
