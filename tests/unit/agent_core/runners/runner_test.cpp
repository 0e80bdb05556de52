#include "agent_core/runners/runner.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "agent_core/runners/sha256_manifest_runner.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace kelvo_agent_core::runner {
namespace {

using protocol::AssignmentGrant;
using protocol::CapabilityVector;

const kelvo_support::Uuid kNode =
    *kelvo_support::Uuid::parse("6f1c2a52-8d4e-4b7a-9c3f-2e5d1a0b9c88");
const kelvo_support::Uuid kOther =
    *kelvo_support::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kEndpoint(64, 'e');

std::string certified(RunnerKind kind) {
  return std::string(built_in_runners()[static_cast<std::size_t>(kind)].certified_runner_digest);
}

CapabilityVector node_capabilities() {
  CapabilityVector caps;
  caps.os = protocol::OperatingSystem::Linux;
  caps.architecture = protocol::Architecture::X86_64;
  caps.cpu_logical_cores = 8;
  caps.memory_bytes = 16ULL << 30;
  caps.storage_available_bytes = 100ULL << 30;
  caps.accelerators.push_back({protocol::AcceleratorVendor::Nvidia, "card", 8'589'934'592, "", ""});
  for (const auto& runner : built_in_runners()) {
    caps.certified_runner_digests.emplace_back(runner.certified_runner_digest);
  }
  return caps;
}

// A grant that passes for `kind`, carrying exactly that runner's binding.
AssignmentGrant grant_for(RunnerKind kind) {
  AssignmentGrant grant;
  grant.schema_version = "kelvo.contracts/1";
  grant.node_id = kNode;
  grant.runner_digest = certified(kind);
  grant.input_digest = kDigestA;
  grant.input_size_bytes = 512;
  grant.policy.allowed_operating_systems = {protocol::OperatingSystem::Linux};
  grant.policy.allowed_architectures = {protocol::Architecture::X86_64};
  grant.policy.runtime = protocol::RuntimeClass::NativeApproved;
  grant.policy.network_access = protocol::NetworkAccessClass::None;
  grant.policy.max_runtime_seconds = 60;
  grant.policy.resources = {2, 1ULL << 30, 1ULL << 30, std::nullopt, std::nullopt};
  protocol::ServingGroupContext group;
  group.members.push_back({0, kEndpoint, 0, 20});
  switch (kind) {
    case RunnerKind::Sha256Manifest:
      break;
    case RunnerKind::WasmBatch:
      grant.wasm_module_digest = kDigestA;
      grant.wasm_module_size_bytes = 4096;
      break;
    case RunnerKind::NativeBatch:
      grant.native_spec_digest = kDigestA;
      grant.native_spec_size_bytes = 300;
      break;
    case RunnerKind::LlmGenerate:
      grant.policy.network_access = protocol::NetworkAccessClass::LoopbackPreview;
      grant.llm_model_digest = kDigestA;
      grant.llm_model_size_bytes = 1 << 20;
      grant.serving_group = group;
      break;
    case RunnerKind::LlmEngineGenerate:
      grant.policy.network_access = protocol::NetworkAccessClass::LoopbackPreview;
      grant.llm_engine_model = protocol::EngineModelReference{"ollama", "llama3:8b", std::nullopt};
      break;
    case RunnerKind::CollectionEmbed:
      grant.policy.network_access = protocol::NetworkAccessClass::LoopbackPreview;
      grant.wasm_module_digest = kDigestA;
      grant.wasm_module_size_bytes = 4096;
      grant.llm_model_digest = kDigestA;
      grant.llm_model_size_bytes = 1 << 20;
      grant.llm_model_kind = "embedding";
      grant.input_size_bytes = 200;
      break;
    case RunnerKind::EmbedServe:
      grant.policy.network_access = protocol::NetworkAccessClass::LoopbackPreview;
      grant.llm_model_digest = kDigestA;
      grant.llm_model_size_bytes = 1 << 20;
      grant.llm_model_kind = "embedding";
      grant.serving_group = group;
      break;
  }
  return grant;
}

TEST(RunnerCatalogue, EveryRunnerPassesWithItsOwnBinding) {
  for (const auto& runner : built_in_runners()) {
    EXPECT_TRUE(validate_grant(grant_for(runner.kind), kNode, node_capabilities()))
        << runner.runner_id;
  }
}

std::string digest_text_of(std::string_view bytes) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

std::string manifest_member(std::string_view manifest, std::string_view key) {
  const std::string opening = "\"" + std::string(key) + "\":\"";
  const auto at = manifest.find(opening);
  if (at == std::string_view::npos) return {};
  const auto start = at + opening.size();
  return std::string(manifest.substr(start, manifest.find('"', start) - start));
}

// The certified digests are derived again here from the checked-in sources: each source's digest
// must be the one its manifest pins, and the manifest's digest the certified runner digest. A
// source edited without the build's regeneration breaks the chain.
TEST(RunnerCatalogue, CertifiedDigestsFollowTheSourcesOnDisk) {
  const char* source_dir = std::getenv("KELVO_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  for (const auto& runner : built_in_runners()) {
    SCOPED_TRACE(runner.runner_id);
    const auto path = manifest_member(runner.manifest, "sourcePath");
    ASSERT_FALSE(path.empty());
    std::ifstream file(std::string(source_dir) + "/" + path, std::ios::binary);
    ASSERT_TRUE(file) << path;
    std::stringstream text;
    text << file.rdbuf();
    const auto on_disk = digest_text_of(text.str());
    EXPECT_EQ(manifest_member(runner.manifest, "sourceSha256"), on_disk);
    EXPECT_EQ(runner.certified_implementation_digest, on_disk);
    EXPECT_EQ(runner.certified_runner_digest, digest_text_of(runner.manifest));
  }
  // The named accessors give the catalogue's digests, runner by runner.
  const std::array<std::pair<std::string, std::string>, 7> named{{
      {built_in_runner_digest(), built_in_runner_implementation_digest()},
      {wasm_batch_runner_digest(), wasm_batch_runner_implementation_digest()},
      {native_batch_runner_digest(), native_batch_runner_implementation_digest()},
      {llm_generate_runner_digest(), llm_generate_runner_implementation_digest()},
      {llm_engine_generate_runner_digest(), llm_engine_generate_runner_implementation_digest()},
      {collection_embed_runner_digest(), collection_embed_runner_implementation_digest()},
      {embed_serve_runner_digest(), embed_serve_runner_implementation_digest()},
  }};
  for (std::size_t i = 0; i < named.size(); ++i) {
    EXPECT_EQ(named[i].first, built_in_runners()[i].certified_runner_digest) << i;
    EXPECT_EQ(named[i].second, built_in_runners()[i].certified_implementation_digest) << i;
  }
}

struct Refusal {
  const char* name;
  RunnerKind kind;
  std::function<void(AssignmentGrant&, CapabilityVector&)> change;
  RunnerError expected;
};

TEST(ValidateGrant, RefusesEachBrokenRuleWithItsVariant) {
  using K = RunnerKind;
  using E = RunnerError;
  using G = AssignmentGrant;
  using C = CapabilityVector;
  auto drop = [](K kind) {
    return [kind](G&, C& caps) { std::erase(caps.certified_runner_digests, certified(kind)); };
  };
  const std::vector<Refusal> rows{
      {"contract", K::Sha256Manifest, [](G& g, C&) { g.schema_version = "kelvo.contracts/2"; },
       E::UnsupportedContractVersion},
      {"other node, unknown runner", K::Sha256Manifest,
       [](G& g, C&) {
         g.node_id = kOther;
         g.runner_digest = kDigestA;
       },
       E::NodeScopeMismatch},
      {"upper-case runner digest", K::WasmBatch,
       [](G& g, C&) {
         for (auto& c : g.runner_digest) c = static_cast<char>(std::toupper(c));
         g.runner_digest.replace(0, 7, "sha256:");
       },
       E::UncertifiedRunner},
      {"manifest runner with module", K::Sha256Manifest,
       [](G& g, C&) { g.wasm_module_size_bytes = 1; }, E::ModuleBindingInvalid},
      {"manifest runner on network", K::Sha256Manifest,
       [](G& g, C&) { g.policy.network_access = protocol::NetworkAccessClass::LoopbackPreview; },
       E::IncompatiblePolicy},
      {"module of 0 bytes", K::WasmBatch, [](G& g, C&) { g.wasm_module_size_bytes = 0; },
       E::ModuleBindingInvalid},
      {"module above 16 MiB", K::WasmBatch, [](G& g, C&) { g.wasm_module_size_bytes = 16'777'217; },
       E::ModuleBindingInvalid},
      {"module digest not lowercase hex", K::WasmBatch,
       [](G& g, C&) { g.wasm_module_digest = "sha256:" + std::string(64, 'Z'); },
       E::ModuleBindingInvalid},
      {"wasm with serving group", K::WasmBatch,
       [](G& g, C&) { g.serving_group = protocol::ServingGroupContext{}; }, E::IncompatiblePolicy},
      {"native consent", K::NativeBatch, drop(K::NativeBatch), E::NativeConsentWithdrawn},
      {"native spec above 64 KiB", K::NativeBatch,
       [](G& g, C&) { g.native_spec_size_bytes = 65'537; }, E::NativeSpecBindingInvalid},
      {"native spec digest upper case", K::NativeBatch,
       [](G& g, C&) { g.native_spec_digest = "sha256:" + std::string(64, 'A'); },
       E::NativeSpecBindingInvalid},
      {"native with module", K::NativeBatch, [](G& g, C&) { g.wasm_module_size_bytes = 9; },
       E::IncompatiblePolicy},
      {"llm with module", K::LlmGenerate, [](G& g, C&) { g.wasm_module_digest = kDigestA; },
       E::ModuleBindingInvalid},
      {"llm with engine model", K::LlmGenerate,
       [](G& g, C&) {
         g.llm_engine_model = protocol::EngineModelReference{"ollama", "k", {}};
       },
       E::LlmBindingInvalid},
      {"llm layer gap", K::LlmGenerate,
       [](G& g, C&) {
         g.serving_group->members.push_back({1, kEndpoint, 21, 40});
       },
       E::LlmBindingInvalid},
      {"engine consent", K::LlmEngineGenerate, drop(K::LlmEngineGenerate),
       E::EngineConsentWithdrawn},
      {"engine with module", K::LlmEngineGenerate, [](G& g, C&) { g.wasm_module_size_bytes = 3; },
       E::ModuleBindingInvalid},
      {"engine with native spec", K::LlmEngineGenerate,
       [](G& g, C&) { g.native_spec_digest = kDigestA; }, E::NativeSpecBindingInvalid},
      {"engine with model kind", K::LlmEngineGenerate, [](G& g, C&) { g.llm_model_kind = "chat"; },
       E::EngineBindingInvalid},
      {"collection consent", K::CollectionEmbed, drop(K::CollectionEmbed),
       E::TeachConsentWithdrawn},
      {"collection shard spec too large", K::CollectionEmbed,
       [](G& g, C&) { g.input_size_bytes = 1025; }, E::CollectionBindingInvalid},
      {"embed-serve not advertised", K::EmbedServe, drop(K::EmbedServe),
       E::EmbedServeNotAdvertised},
      {"embed-serve with module", K::EmbedServe, [](G& g, C&) { g.wasm_module_digest = kDigestA; },
       E::ModuleBindingInvalid},
      {"embed-serve with native spec", K::EmbedServe,
       [](G& g, C&) { g.native_spec_size_bytes = 5; }, E::NativeSpecBindingInvalid},
      {"embed-serve chat model", K::EmbedServe, [](G& g, C&) { g.llm_model_kind.reset(); },
       E::EmbedServeBindingInvalid},
      {"input digest upper case", K::Sha256Manifest,
       [](G& g, C&) { g.input_digest = "sha256:" + std::string(64, 'A'); },
       E::ArtifactDigestMismatch},
      {"input above 16 MiB", K::WasmBatch,
       [](G& g, C&) {
         g.input_size_bytes = 16'777'217;
         g.policy.resources.storage_bytes = 1ULL << 40;
       },
       E::ArtifactTooLarge},
      {"input above storage request", K::WasmBatch,
       [](G& g, C&) { g.input_size_bytes = g.policy.resources.storage_bytes + 1; },
       E::ArtifactTooLarge},
      {"runtime class", K::WasmBatch,
       [](G& g, C&) { g.policy.runtime = protocol::RuntimeClass::Microvm; }, E::IncompatiblePolicy},
      {"empty platform list", K::Sha256Manifest,
       [](G& g, C&) { g.policy.allowed_architectures.clear(); }, E::IncompatiblePolicy},
      {"more cores than the node", K::Sha256Manifest,
       [](G& g, C& c) { g.policy.resources.cpu_logical_cores = c.cpu_logical_cores + 1; },
       E::IncompatiblePolicy},
      {"storage beyond the node", K::Sha256Manifest,
       [](G& g, C& c) { c.storage_available_bytes = g.policy.resources.storage_bytes - 1; },
       E::IncompatiblePolicy},
      {"wasm asking for an accelerator", K::WasmBatch,
       [](G& g, C&) {
         g.policy.resources.accelerator_vendor = protocol::AcceleratorVendor::Nvidia;
       },
       E::IncompatiblePolicy},
      {"native accelerator memory short", K::NativeBatch,
       [](G& g, C&) {
         g.policy.resources.accelerator_vendor = protocol::AcceleratorVendor::Nvidia;
         g.policy.resources.accelerator_memory_bytes = 8'589'934'593;
       },
       E::IncompatiblePolicy},
  };
  for (const auto& row : rows) {
    auto grant = grant_for(row.kind);
    auto caps = node_capabilities();
    row.change(grant, caps);
    const auto verdict = validate_grant(grant, kNode, caps);
    ASSERT_FALSE(verdict) << row.name;
    EXPECT_EQ(verdict.error(), row.expected) << row.name << ": got " << debug_name(verdict.error());
  }
}

TEST(ValidateGrant, BoundsAreInclusive) {
  auto wasm = grant_for(RunnerKind::WasmBatch);
  wasm.wasm_module_size_bytes = 16'777'216;
  wasm.input_size_bytes = 16'777'216;
  wasm.policy.resources.storage_bytes = 16'777'216;
  EXPECT_TRUE(validate_grant(wasm, kNode, node_capabilities()));
  auto native = grant_for(RunnerKind::NativeBatch);
  native.policy.resources.accelerator_vendor = protocol::AcceleratorVendor::Nvidia;
  native.policy.resources.accelerator_memory_bytes = 8'589'934'592;
  EXPECT_TRUE(validate_grant(native, kNode, node_capabilities()));
}

TEST(ValidateGrantWithin, RestrictingTierTakesOnlyWasmWithinItsCaps) {
  const WorkerBoundary tier{600, 536'870'912, 8'388'608, 16'777'216, true};
  auto manifest = grant_for(RunnerKind::Sha256Manifest);
  EXPECT_TRUE(validate_grant_within(manifest, kNode, node_capabilities(), std::nullopt));
  EXPECT_EQ(validate_grant_within(manifest, kNode, node_capabilities(), tier).error(),
            RunnerError::WorkerTierRefusesRunner);
  manifest.schema_version = "other";
  EXPECT_EQ(validate_grant_within(manifest, kNode, node_capabilities(), tier).error(),
            RunnerError::UnsupportedContractVersion);

  struct Row {
    std::function<void(AssignmentGrant&)> change;
    std::optional<RunnerError> expected;
  };
  const std::vector<Row> rows{
      {[](AssignmentGrant& g) { g.policy.max_runtime_seconds = 600; }, std::nullopt},
      {[](AssignmentGrant& g) { g.policy.max_runtime_seconds = 601; },
       RunnerError::WorkerShardExceedsRuntime},
      {[](AssignmentGrant& g) { g.policy.resources.memory_bytes = 536'870'913; },
       RunnerError::WorkerShardExceedsMemory},
      {[](AssignmentGrant& g) { g.input_size_bytes = 8'388'609; },
       RunnerError::WorkerShardExceedsInput},
  };
  for (const auto& row : rows) {
    auto grant = grant_for(RunnerKind::WasmBatch);
    grant.policy.resources.memory_bytes = 1ULL << 28;
    row.change(grant);
    const auto verdict = validate_grant_within(grant, kNode, node_capabilities(), tier);
    if (row.expected) {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error(), *row.expected);
    } else {
      EXPECT_TRUE(verdict);
    }
  }
  auto small_tier = tier;
  small_tier.module_cap_bytes = 4095;
  auto within = grant_for(RunnerKind::WasmBatch);
  within.policy.resources.memory_bytes = 1ULL << 28;
  EXPECT_EQ(validate_grant_within(within, kNode, node_capabilities(), small_tier).error(),
            RunnerError::WorkerShardExceedsModule);
}

TEST(RunnerError, SentencesAndNames) {
  EXPECT_EQ(message(RunnerError::UncertifiedRunner),
            "the runner implementation digest is not certified");
  EXPECT_EQ(debug_name(RunnerError::WorkerShardExceedsModule), "WorkerShardExceedsModule");
  EXPECT_EQ(message(RunnerError::WorkerShardExceedsModule),
            "the shard's module exceeds the worker tier's cap");
}

// The size bound first, then the granted size, and only then the digest, compared exactly.
TEST(InputArtifact, SizeBeforeDigestAndTheDigestExactly) {
  namespace manifest = kelvo_agent_core::sha256_manifest_runner;
  const auto digest_of = [](const std::vector<std::uint8_t>& bytes) {
    return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(bytes));
  };
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const std::vector<std::uint8_t> at_bound(manifest::MAX_DEVELOPMENT_ARTIFACT_BYTES, 0x5a);
  const std::vector<std::uint8_t> past_bound(manifest::MAX_DEVELOPMENT_ARTIFACT_BYTES + 1, 0x5a);
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> small{'a', 'b', 'c'};
  const std::string small_digest = digest_of(small);
  struct Case {
    std::string name;
    const std::vector<std::uint8_t>& input;
    std::string expected_digest;
    std::uint64_t expected_size;
    std::optional<RunnerError> refused;
  };
  const Case cases[] = {
      {"16,777,217 bytes as granted", past_bound, digest_of(past_bound), past_bound.size(),
       RunnerError::ArtifactTooLarge},
      {"16,777,217 bytes granted smaller", past_bound, "x", 3, RunnerError::ArtifactTooLarge},
      {"16,777,216 bytes as granted", at_bound, digest_of(at_bound), at_bound.size(), std::nullopt},
      {"empty as granted", empty, digest_of(empty), 0, std::nullopt},
      {"its own digest but another size", small, small_digest, 4,
       RunnerError::ArtifactSizeMismatch},
      {"another size and another digest", small, "x", 2, RunnerError::ArtifactSizeMismatch},
      {"upper-case hexadecimal", small, "sha256:" + upper(small_digest.substr(7)), 3,
       RunnerError::ArtifactDigestMismatch},
      {"upper-case prefix", small, "SHA256:" + small_digest.substr(7), 3,
       RunnerError::ArtifactDigestMismatch},
      {"another input's digest", small, digest_of(empty), 3, RunnerError::ArtifactDigestMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified =
        manifest::verify_input_artifact(c.input, c.expected_digest, c.expected_size);
    const auto result =
        manifest::execute_sha256_manifest(c.input, c.expected_digest, c.expected_size);
    if (c.refused) {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), *c.refused);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.refused);
      continue;
    }
    EXPECT_EQ(verified.value(), c.expected_digest);
    EXPECT_EQ(result->input_digest, c.expected_digest);
    EXPECT_EQ(result->input_size_bytes, c.input.size());
  }
}

}  // namespace
}  // namespace kelvo_agent_core::runner
