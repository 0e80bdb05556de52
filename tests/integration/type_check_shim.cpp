// Preloaded into a sanitized daemon that a test starves of descriptors. The undefined-behaviour
// sanitizer's dynamic type check probes memory through a pipe; with no descriptor left the probe
// fails and the check reports a sound object as broken. This stands the check down only while a
// pipe cannot be had, and otherwise hands the call to the sanitizer.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Handler = void (*)(void*, void*, void*);

bool pipe_available() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  ::close(ends[0]);
  ::close(ends[1]);
  return true;
}

}  // namespace

extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, void* pointer,
                                                             void* hash) {
  static const auto real =
      reinterpret_cast<Handler>(::dlsym(RTLD_NEXT, "__ubsan_handle_dynamic_type_cache_miss_abort"));
  if (real != nullptr && pipe_available()) real(data, pointer, hash);
}
