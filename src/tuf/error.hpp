#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo_tuf {

// The kinds a caller tells apart; every other failure is Other and only displayed.
enum class ErrorKind : std::uint8_t {
  Expired,       // role
  OlderVersion,  // role, trusted_version, offered_version
  ClockBehind,   // the clock stands before the latest known time
  Transport,     // url, cause
  Other,         // message
};

// Role words: "root", "timestamp", "snapshot", "targets" and "delegated-targets".
struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string role;
  std::uint64_t trusted_version = 0;
  std::uint64_t offered_version = 0;
  std::string url;
  std::string message;  // the cause for Transport, the whole text for Other

  static Error expired(std::string_view role);
  static Error older_version(std::string_view role, std::uint64_t trusted, std::uint64_t offered);
  static Error clock_behind();
  static Error transport(std::string_view url, std::string_view cause);
  static Error other(std::string_view message);
  // A fixed sentence followed by ": " and a detail such as a role or a file name.
  static Error other(std::string_view sentence, std::string_view detail);

  std::string to_string() const;
};

}  // namespace kelvo_tuf
