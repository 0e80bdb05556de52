#include "agent/app_gateway/loopback_peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "support/unique_fd.hpp"

namespace kelvo_agent::app_gateway {
namespace {

bool on_loopback(const sockaddr_in& address) {
  return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

struct PeerDiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

}  // namespace

std::optional<bool> loopback_peer_closed(int fd) {
  sockaddr_in own{};
  sockaddr_in peer{};
  socklen_t own_length = sizeof own;
  socklen_t peer_length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    // Reset, or otherwise no longer connected: there is no peer left.
    if (errno == ENOTCONN) return true;
    return std::nullopt;
  }
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0 ||
      own.sin_family != AF_INET || peer.sin_family != AF_INET || !on_loopback(peer)) {
    return std::nullopt;
  }
  const kelvo_support::UniqueFd diag(
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return std::nullopt;

  // The peer's end: its own address is this socket's peer, and its peer is this socket.
  PeerDiagRequest asked{};
  asked.header.nlmsg_len = sizeof asked;
  asked.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  asked.header.nlmsg_flags = NLM_F_REQUEST;
  asked.header.nlmsg_seq = 1;
  asked.request.sdiag_family = AF_INET;
  asked.request.sdiag_protocol = IPPROTO_TCP;
  asked.request.idiag_states = ~0U;
  asked.request.id.idiag_sport = peer.sin_port;
  asked.request.id.idiag_dport = own.sin_port;
  asked.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  asked.request.id.idiag_dst[0] = own.sin_addr.s_addr;
  asked.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  asked.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &asked, sizeof asked, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof asked)) {
    return std::nullopt;
  }
  // The kernel answers a lookup within the send: the answer is there already.
  alignas(nlmsghdr) std::array<char, 1024> answer{};
  const auto got = ::recv(diag.get(), answer.data(), answer.size(), MSG_DONTWAIT);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  nlmsghdr header{};
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.nlmsg_len > static_cast<std::size_t>(got)) return std::nullopt;
  if (header.nlmsg_type == NLMSG_ERROR) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
    nlmsgerr error{};
    std::memcpy(&error, answer.data() + NLMSG_HDRLEN, sizeof error);
    // No such socket: the peer's end is gone altogether.
    if (error.error == -ENOENT) return true;
    return std::nullopt;
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  inet_diag_msg found{};
  std::memcpy(&found, answer.data() + NLMSG_HDRLEN, sizeof found);
  // An end no program holds has no inode: closed, and waiting out its time in the kernel.
  return found.idiag_inode == 0;
}

}  // namespace kelvo_agent::app_gateway
