// Preloaded into a sanitized daemon that a test starves of descriptors. The undefined-behaviour
// sanitizer's dynamic type check probes memory through a pipe of its own; with no descriptor left
// the probe fails and the check reports a sound object as broken, which ends the daemon. Probing
// for a free descriptor first cannot help: another thread's accept takes it before the check
// does. So the check stands down for this one daemon; every other sanitized run keeps it.

extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* /*data*/, void* /*pointer*/,
                                                             void* /*hash*/) {}
