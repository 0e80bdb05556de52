#pragma once

// How a process ends that leaves work running on a thread nothing can stop (a write stuck on a
// hung mount): at once, as a kill would end it, with no destructor run under that thread.

namespace kelvo_agent {

// Marks that threads were left running: the entry then ends the process at once when the
// command returns, without waiting for its runtime or running static destructors.
void leave_threads_running();
bool threads_left_running();

// Flushes the standard streams and ends the process with `status`, running no destructor.
[[noreturn]] void end_process_now(int status);

}  // namespace kelvo_agent
