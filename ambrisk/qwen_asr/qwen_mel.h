/* The 128-bin log-mel spectrogram the audio encoder reads. */
#ifndef QWEN_MEL_H
#define QWEN_MEL_H

#ifdef __cplusplus
extern "C" {
#endif

/* 16 kHz mono samples to a new array of 128 x T values, bin-major (all T frames of bin 0, then
 * bin 1, ...), T = n / 160 in *out_frames. None when n < 160 (after a line on stderr) or when
 * memory runs out. The caller frees the array. */
float* qwen_mel_spectrogram(const float* samples, int n, int* out_frames);

#ifdef __cplusplus
}
#endif

#endif
