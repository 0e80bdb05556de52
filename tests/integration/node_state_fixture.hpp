#pragma once

// A private state directory holding what an enrolled node keeps beside its identity: the
// identity in custody, a retained alternate credential, an enrolled attestation key and a work
// journal with an offered assignment.

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/attestation/attestation_lifecycle.hpp"
#include "agent/linux_state/credential_lifecycle.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/attestation/attestation.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/agent_path.hpp"
#include "support/base64.hpp"
#include "support/fixture.hpp"
#include "support/run_process.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"

namespace kelvo_test {

namespace fs = std::filesystem;

// The node of the journal fixture, so the journal is this node's own.
inline constexpr std::string_view kNodeId = "11111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kOtherNodeId = "99999999-2222-4333-8444-555555555555";

inline void write_private(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), 0600);
}

inline std::string device_credential(char fill) {
  return std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
         "3b241101-e2bb-4255-8caf-4136c566a962." + std::string(43, fill);
}

struct NodeState {
  TempDir root;
  fs::path dir = root.path() / "state";
  fs::path state = dir / "identity.json";
  fs::path journal = dir / "work-journal.json";
  std::string credential = device_credential('a');
  std::string alternate = device_credential('b');
  std::string attestation_secret;
  std::map<std::string, std::string> env;

  // `custody` is "headless-file" or "secret-service"; `extra` carries what the latter needs.
  explicit NodeState(const std::string& custody = "headless-file",
                     const std::map<std::string, std::string>& extra = {}) {
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    env = extra;
    env["KELVO_LINUX_DEVICE_CUSTODY"] = custody;
    env["KELVO_AGENT_STATE_PATH"] = state.string();
    env["KELVO_AGENT_JOURNAL_PATH"] = journal.string();
  }

  kelvo_agent::linux_state::CustodyContext context() const {
    auto made = kelvo_agent::linux_state::CustodyContext::production();
    made.environment = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    return made;
  }

  // Leaves an error text in `failure` when a part could not be set up.
  bool populate(std::string& failure) {
    kelvo_agent::identity::IdentityRecord identity;
    identity.organization_id = *kelvo_support::Uuid::parse("aaaaaaaa-1111-4111-8111-111111111111");
    identity.pool_id = *kelvo_support::Uuid::parse("bbbbbbbb-2222-4222-8222-222222222222");
    identity.node_id = *kelvo_support::Uuid::parse(kNodeId);
    identity.credential = credential;
    identity.credential_expires_at = "2030-01-01T00:00:00Z";
    const auto custody = context();
    if (auto stored = kelvo_agent::linux_state::store(state, identity, custody); !stored) {
      failure = "store: " + std::string(kelvo_agent::linux_state::message(stored.error()));
      return false;
    }
    const auto retained = kelvo_agent::credential_lifecycle::AlternateCredential::make(
        identity.node_id, alternate, "2030-06-01T00:00:00Z", kelvo_support::Timestamp::now());
    if (auto set = kelvo_agent::linux_state::set_alternate_with(state, retained, custody); !set) {
      failure = "alternate: " + std::string(kelvo_agent::linux_state::message(set.error()));
      return false;
    }
    namespace lc = kelvo_agent::attestation_lifecycle;
    auto minted = lc::mint_software(dir, false);
    if (!minted) {
      failure = "attestation: " + minted.error().text;
      return false;
    }
    lc::AttestationPointer pointer;
    pointer.reference = *kelvo_support::Uuid::parse("44444444-4444-4444-8444-444444444444");
    pointer.tier = "software-key";
    pointer.key_digest = kelvo_agent_core::attestation::key_digest(minted->spki);
    pointer.public_key_spki = kelvo_support::base64::encode_standard(minted->spki);
    pointer.code_identity_kind = "tuf-only";
    pointer.source_sha = std::string(40, 'a');
    pointer.enrolled_at = "2026-12-14T10:00:00Z";
    if (!lc::persist_pointer(dir, pointer, false)) {
      failure = "attestation pointer";
      return false;
    }
    attestation_secret =
        boost::json::parse(slurp(dir / lc::kSecretName)).at("pkcs8").as_string().c_str();
    write_private(journal, fixture_text("journal/offered.json"));
    return true;
  }

  // Every file under the state directory whose bytes hold one of the node's secrets.
  std::vector<std::string> files_with_secrets() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string bytes = slurp(entry.path());
      for (const std::string* secret : {&credential, &alternate, &attestation_secret}) {
        if (!secret->empty() && bytes.find(*secret) != std::string::npos) {
          found.push_back(entry.path().filename().string());
        }
      }
    }
    return found;
  }
};

}  // namespace kelvo_test
