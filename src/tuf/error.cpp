#include "tuf/error.hpp"

namespace kelvo_tuf {

Error Error::expired(std::string_view role) {
  Error e;
  e.kind = ErrorKind::Expired;
  e.role = role;
  return e;
}

Error Error::older_version(std::string_view role, std::uint64_t trusted, std::uint64_t offered) {
  Error e;
  e.kind = ErrorKind::OlderVersion;
  e.role = role;
  e.trusted_version = trusted;
  e.offered_version = offered;
  return e;
}

Error Error::clock_behind() {
  Error e;
  e.kind = ErrorKind::ClockBehind;
  return e;
}

Error Error::transport(std::string_view url, std::string_view cause) {
  Error e;
  e.kind = ErrorKind::Transport;
  e.url = url;
  e.message = cause;
  return e;
}

Error Error::other(std::string_view message) {
  Error e;
  e.message = message;
  return e;
}

Error Error::other(std::string_view sentence, std::string_view detail) {
  Error e;
  e.message = std::string(sentence) + ": " + std::string(detail);
  return e;
}

std::string Error::to_string() const {
  switch (kind) {
    case ErrorKind::Expired:
      return role + " metadata has expired";
    case ErrorKind::OlderVersion:
      return role + " metadata version " + std::to_string(offered_version) +
             " is older than the trusted version " + std::to_string(trusted_version);
    case ErrorKind::ClockBehind:
      return "the system time is earlier than the latest known time";
    case ErrorKind::Transport:
      return url + ": " + message;
    case ErrorKind::Other:
      return message;
  }
  return message;
}

}  // namespace kelvo_tuf
