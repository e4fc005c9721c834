/* The log-mel spectrogram: 25 ms Hann frames every 10 ms, a 201-bin power spectrum, 128 Slaney
 * mel filters over 0..8000 Hz, log10 with an 8-decade floor below the maximum, then (v + 4) / 4.
 * The DFT is taken as matrix products over blocks of frames, so memory stays bounded by the
 * block whatever the length. */
#include "qwen_mel.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "qwen_platform.h"

#define SAMPLE_RATE 16000
#define WINDOW 400
#define HOP 160
#define MARGIN 200
#define BINS 201
#define MELS 128
#define LOG_FLOOR 1e-10f
#define DYNAMIC_RANGE 8.0f
#define BLOCK 256

static const double TWO_PI = 6.283185307179586;

/* The filter bank [MELS][BINS], area-normalised Slaney filters. */
static void mel_filters(float* fb) {
  double f[MELS + 2];
  for (int j = 0; j < MELS + 2; j++) {
    double m = j * 45.24564 / 129.0;
    f[j] = m < 15.0 ? (200.0 / 3.0) * m : 1000.0 * exp((m - 15.0) * 0.068751775);
  }
  for (int k = 0; k < MELS; k++) {
    double d0 = f[k + 1] - f[k], d1 = f[k + 2] - f[k + 1];
    if (d0 == 0) d0 = 1e-6;
    if (d1 == 0) d1 = 1e-6;
    double norm = 2.0 / (f[k + 2] - f[k]);
    for (int b = 0; b < BINS; b++) {
      double fb_hz = 40.0 * b;
      double lo = (fb_hz - f[k]) / d0, hi = (f[k + 2] - fb_hz) / d1;
      double w = lo < hi ? lo : hi;
      fb[k * BINS + b] = (float)((w > 0 ? w : 0) * norm);
    }
  }
}

float* qwen_mel_spectrogram(const float* samples, int n, int* out_frames) {
  if (n < HOP) {
    fprintf(stderr, "qwen_mel_spectrogram: audio too short (%d samples)\n", n);
    return 0;
  }
  int frames = n / HOP;
  float* padded = malloc(sizeof(float) * ((size_t)n + 2 * MARGIN));
  float* dft = malloc(sizeof(float) * WINDOW * 2 * BINS); /* [WINDOW][cos | sin] */
  float* fb = malloc(sizeof(float) * MELS * BINS);        /* [MELS][BINS] */
  float* block = malloc(sizeof(float) * BLOCK * WINDOW);  /* windowed frames */
  float* spec = malloc(sizeof(float) * BLOCK * 2 * BINS); /* re | im, then power */
  float* power = malloc(sizeof(float) * BLOCK * BINS);
  float* logmel = malloc(sizeof(float) * (size_t)frames * MELS); /* [frames][MELS] */
  float* out = malloc(sizeof(float) * (size_t)frames * MELS);
  if (!padded || !dft || !fb || !block || !spec || !power || !logmel || !out) {
    free(out);
    out = 0;
    goto done;
  }

  /* Reflected margins; a reflection past the signal contributes 0. */
  for (int i = 0; i < MARGIN; i++) {
    int src = MARGIN - i;
    padded[i] = src < n ? samples[src] : 0.0f;
  }
  for (int i = 0; i < n; i++) padded[MARGIN + i] = samples[i];
  for (int j = 0; j < MARGIN; j++) {
    int src = n - 2 - j;
    padded[n + MARGIN + j] = src >= 0 ? samples[src] : 0.0f;
  }

  float window[WINDOW];
  for (int i = 0; i < WINDOW; i++) window[i] = (float)(0.5 * (1.0 - cos(TWO_PI * i / WINDOW)));
  for (int i = 0; i < WINDOW; i++) {
    for (int b = 0; b < BINS; b++) {
      double a = TWO_PI * ((b * i) % WINDOW) / WINDOW;
      dft[i * 2 * BINS + b] = (float)cos(a);
      dft[i * 2 * BINS + BINS + b] = (float)sin(a);
    }
  }
  mel_filters(fb);

  float max_v = -1e30f;
  for (int f0 = 0; f0 < frames; f0 += BLOCK) {
    int rows = frames - f0 < BLOCK ? frames - f0 : BLOCK;
    for (int r = 0; r < rows; r++) {
      const float* src = padded + (size_t)(f0 + r) * HOP;
      for (int i = 0; i < WINDOW; i++) block[r * WINDOW + i] = src[i] * window[i];
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, 2 * BINS, WINDOW, 1.0f, block, WINDOW, dft, 2 * BINS,
                0.0f, spec, 2 * BINS);
    for (int r = 0; r < rows; r++) {
      for (int b = 0; b < BINS; b++) {
        float re = spec[r * 2 * BINS + b], im = spec[r * 2 * BINS + BINS + b];
        power[r * BINS + b] = re * re + im * im;
      }
    }
    float* mel = logmel + (size_t)f0 * MELS;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, MELS, BINS, 1.0f, power, BINS, fb, BINS, 0.0f, mel,
                MELS);
    for (int i = 0; i < rows * MELS; i++) {
      float v = log10f(mel[i] > LOG_FLOOR ? mel[i] : LOG_FLOOR);
      mel[i] = v;
      if (v > max_v) max_v = v;
    }
  }

  float lo = max_v - DYNAMIC_RANGE;
  for (int t = 0; t < frames; t++) {
    for (int k = 0; k < MELS; k++) {
      float v = logmel[(size_t)t * MELS + k];
      out[(size_t)k * frames + t] = ((v > lo ? v : lo) + 4.0f) / 4.0f;
    }
  }
  *out_frames = frames;

done:
  free(padded);
  free(dft);
  free(fb);
  free(block);
  free(spec);
  free(power);
  free(logmel);
  return out;
}
