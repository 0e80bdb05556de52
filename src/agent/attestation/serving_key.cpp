#include "agent/attestation/serving_key.hpp"

#include <algorithm>
#include <system_error>

#include "agent/attestation/key_files.hpp"
#include "support/base64.hpp"
#include "support/text.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::serving_key {
namespace {

namespace fs = std::filesystem;
namespace json = kelvo_support::json;
namespace base64 = kelvo_support::base64;
using kelvo_agent_core::sealed_run::SealedRunKeyPair;

std::unexpected<ServingKeyError> fail(std::string text) {
  return std::unexpected(ServingKeyError{std::move(text)});
}

std::expected<ServingKey, ServingKeyError> mint(const fs::path& state_dir,
                                                const kelvo_support::Timestamp& now) {
  auto seed = kelvo_agent_core::sealed_run::generate_seed();
  if (!seed) return fail("the serving key seed could not be drawn");
  auto key_pair = SealedRunKeyPair::from_seed(seed->span());
  if (!key_pair) return fail(std::string(kelvo_agent_core::sealed_run::code(key_pair.error())));
  ServingKeyFile file;
  file.seed_base64 = base64::encode_standard(seed->span());
  file.counter = static_cast<std::uint64_t>(std::max<std::int64_t>(now.unix_seconds(), 1));
  file.minted_at = now.to_utc().to_rfc3339();
  std::string content = key_files::pretty(json::write(file));
  kelvo_support::wipe_string(file.seed_base64);
  // Created new: of two racing minters the loser fails and loads the winner's file next time.
  const int written = key_files::write_private(state_dir, kServingKeyName, content, false);
  kelvo_support::wipe_string(content);
  if (written != 0) return fail(key_files::os_text(written));
  return ServingKey{std::move(*key_pair), file.counter, std::move(file.minted_at)};
}

}  // namespace

std::expected<ServingKey, ServingKeyError> load_or_mint(
    const fs::path& state_dir, const std::function<kelvo_support::Timestamp()>& now) {
  auto bytes = key_files::read_private(state_dir, kServingKeyName, kServingKeyBound);
  if (!bytes) {
    switch (bytes.error().refusal) {
      case key_files::ReadRefusal::Missing:
        return mint(state_dir, now());
      case key_files::ReadRefusal::Os:
        return fail(key_files::os_text(bytes.error().sys_errno));
      case key_files::ReadRefusal::NotPrivate:
      case key_files::ReadRefusal::ForeignOwner:
        return fail("the serving key file must be private (0600)");
      default:
        return fail("the serving key must be a bounded regular file");
    }
  }
  if (bytes->empty()) return fail("the serving key must be a bounded regular file");
  auto file = json::read<ServingKeyFile>(*bytes);
  kelvo_support::wipe_string(*bytes);
  if (!file) return fail(file.error().to_string());
  if (file->schema_version != kServingKeyTag) return fail("unsupported serving key version");
  auto seed = base64::decode_standard(kelvo_support::text::trim(file->seed_base64));
  kelvo_support::wipe_string(file->seed_base64);
  if (!seed) return fail("the serving key seed is not valid base64");
  kelvo_support::SecretBytes held(std::move(*seed));
  if (held.size() != kelvo_agent_core::sealed_run::kSeedSize) {
    return fail("the serving key seed is not 32 bytes");
  }
  auto key_pair = SealedRunKeyPair::from_seed(held.span());
  if (!key_pair) return fail(std::string(kelvo_agent_core::sealed_run::code(key_pair.error())));
  return ServingKey{std::move(*key_pair), file->counter, std::move(file->minted_at)};
}

}  // namespace kelvo_agent::serving_key
