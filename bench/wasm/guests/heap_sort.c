/* A CPU-bound guest for execution benchmarks: heap-sorts pseudo-random numbers a few times and
   returns an 8-byte checksum. */
#include <stddef.h>
#include <stdint.h>

static uint32_t data[200000];
static uint8_t out[8];

static void sift(uint32_t* a, size_t root, size_t end) {
  while (2 * root + 1 < end) {
    size_t child = 2 * root + 1;
    if (child + 1 < end && a[child] < a[child + 1]) child++;
    if (a[root] >= a[child]) return;
    uint32_t t = a[root];
    a[root] = a[child];
    a[child] = t;
    root = child;
  }
}

static int64_t run(void) {
  uint64_t h = 0;
  size_t n = sizeof data / sizeof data[0];
  for (uint32_t round = 0; round < 5; ++round) {
    uint32_t x = 12345u + round;
    for (size_t i = 0; i < n; ++i) data[i] = x = x * 1664525u + 1013904223u;
    for (size_t s = n / 2; s-- > 0;) sift(data, s, n);
    for (size_t e = n; e-- > 1;) {
      uint32_t t = data[0];
      data[0] = data[e];
      data[e] = t;
      sift(data, 0, e);
    }
    for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 0x100000001b3u;
  }
  for (int i = 0; i < 8; ++i) out[i] = (uint8_t)(h >> (8 * i));
  return (int64_t)(((uint64_t)(uintptr_t)out << 32) | 8u);
}

#include "guest_abi.h"
