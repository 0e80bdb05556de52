/* Multiplies two 256 x 256 matrices of doubles twelve times; the output is a checksum. */
#include <stddef.h>
#include <stdint.h>

#define N 256
static double a[N * N], b[N * N], c[N * N];
static uint8_t out[8];

static int64_t run(void) {
  uint32_t x = 7;
  for (size_t i = 0; i < N * N; ++i) {
    x = x * 1103515245u + 12345u;
    a[i] = (double)(x >> 16) / 65536.0;
    x = x * 1103515245u + 12345u;
    b[i] = (double)(x >> 16) / 65536.0 - 0.5;
  }
  double sum = 0;
  for (int round = 0; round < 12; ++round) {
    for (size_t i = 0; i < N; ++i) {
      for (size_t j = 0; j < N; ++j) c[i * N + j] = 0;
      for (size_t k = 0; k < N; ++k) {
        double aik = a[i * N + k];
        for (size_t j = 0; j < N; ++j) c[i * N + j] += aik * b[k * N + j];
      }
    }
    for (size_t i = 0; i < N * N; ++i) sum += c[i];
    a[round] += sum * 1e-9;
  }
  uint64_t bits;
  __builtin_memcpy(&bits, &sum, 8);
  for (int i = 0; i < 8; ++i) out[i] = (uint8_t)(bits >> (8 * i));
  return (int64_t)(((uint64_t)(uintptr_t)out << 32) | 8u);
}

#include "guest_abi.h"
