/* The exports around a guest's run(), included at the end of each guest. Built with
   EXPORT_BENCH, a guest exports only a parameterless "bench" (for engines that cannot pass an
   input); otherwise it speaks the batch guest ABI and ignores its input. */
#ifndef GUEST_ABI_H
#define GUEST_ABI_H

#ifdef EXPORT_BENCH
__attribute__((export_name("bench"))) int64_t bench(void) { return run(); }
#else
static uint8_t input_buffer[64];

__attribute__((export_name("kelvo_alloc"))) int32_t kelvo_alloc(int32_t len) {
  return len <= (int32_t)sizeof input_buffer ? (int32_t)(uintptr_t)input_buffer : 0;
}

__attribute__((export_name("kelvo_run"))) int64_t kelvo_run(int32_t offset, int32_t len) {
  (void)offset;
  (void)len;
  return run();
}
#endif

#endif
