#pragma once

// Whether the client end of a loopback connection is still held by a program. A client that shut
// its sending side and then closed sends nothing more the door could notice: its FIN went with the
// shutdown, and keepalive probes are answered by the kernel on its behalf until its end times
// out. Both ends are on this machine, though, so the kernel's socket diagnostics can look the
// client's end up by the connection's addresses: gone, or held by no program, it has closed.

#include <optional>

namespace kelvo_agent::app_gateway {

// For an IPv4 TCP socket whose peer is a loopback address: true when the peer's end is closed
// (or the connection is gone), false while a program still holds it; none when that cannot be
// told (not loopback, or the diagnostics unavailable). One query of the kernel; it never waits.
std::optional<bool> loopback_peer_closed(int fd);

}  // namespace kelvo_agent::app_gateway
