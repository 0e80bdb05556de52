#pragma once

// The seed of the node's X25519 serving key pair, kept in a private file and minted on first use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "agent_core/sealed_run/sealed_run.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"

namespace kelvo_agent::serving_key {

inline constexpr std::string_view kServingKeyTag = "kelvo.serving-key/1";
inline constexpr std::string_view kServingKeyName = "serving-key.json";
inline constexpr std::size_t kServingKeyBound = 4096;

struct ServingKeyFile {
  std::string schema_version{kServingKeyTag};
  std::string seed_base64;
  std::uint64_t counter = 0;
  std::string minted_at;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ServingKeyFile;
    return record<R>("ServingKeyFile", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     required("seedBase64", &R::seed_base64), required("counter", &R::counter),
                     required("mintedAt", &R::minted_at));
  }
};

struct ServingKey {
  kelvo_agent_core::sealed_run::SealedRunKeyPair key_pair;
  std::uint64_t counter = 0;
  std::string minted_at;
};

// The error's text is shown as it is.
struct ServingKeyError {
  std::string text;
};

std::expected<ServingKey, ServingKeyError> load_or_mint(
    const std::filesystem::path& state_dir, const std::function<kelvo_support::Timestamp()>& now =
                                                [] { return kelvo_support::Timestamp::now(); });

}  // namespace kelvo_agent::serving_key
