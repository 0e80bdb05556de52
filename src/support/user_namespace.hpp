#pragma once

// Where the calling process's user namespace lies. Its /proc/self/uid_map tells ids only one
// namespace up, so it names the ids the host knows only in a namespace made directly in the
// initial one; the kernel gives no way to walk up, so the depth is learnt by how many namespaces
// a child can still make below this one before the kernel's deepest level refuses the next.

#include <optional>

namespace kelvo_support::user_namespace {

enum class Level {
  // The initial namespace, or a kernel without user namespaces: every id is the host's.
  Initial,
  // Made in the initial namespace: its uid map names the host's ids.
  Child,
  // Below another namespace, or a probe cut short by a limit on namespaces: the map names ids of
  // a namespace other than the host's.
  Nested,
  // The probe could not tell (not allowed to make namespaces, or a kernel of another depth).
  Unknown,
};

// The deepest level the kernel lets a user namespace be made at, the initial one being level 0.
inline constexpr int kDeepestLevel = 33;

// What a probe met: how many namespaces it made one below another, and the errno of the refusal
// that stopped it (0 when it stopped without one).
struct Probe {
  int made = 0;
  int refusal = 0;
};

// The level below the initial namespace that `probe`, run in a namespace other than the initial
// one, shows: only a depth-limit refusal (ENOSPC, or EUSERS on kernels before 4.9) tells a depth,
// and only one exactly one below the initial namespace shows Child, since a limit can only cut
// the count short.
Level level_of(const Probe& probe);

// The calling process's own level. Blocking: a child is forked for the probe, which is run only
// outside the initial namespace.
Level level();

// The probe itself, in a forked child; none where the child could not be started or reaped.
std::optional<Probe> probe_below();

}  // namespace kelvo_support::user_namespace
