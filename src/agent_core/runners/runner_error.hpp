#pragma once

#include <string_view>

namespace kelvo_agent_core::runner {

// Why a grant, a runner binding, a runner request or an input artifact was refused.
enum class RunnerError {
  UnsupportedContractVersion,
  NodeScopeMismatch,
  UncertifiedRunner,
  IncompatiblePolicy,
  ArtifactTooLarge,
  ArtifactSizeMismatch,
  ArtifactDigestMismatch,
  ModuleBindingInvalid,
  LlmBindingInvalid,
  NativeSpecBindingInvalid,
  NativeConsentWithdrawn,
  EngineBindingInvalid,
  EngineConsentWithdrawn,
  CollectionBindingInvalid,
  TeachConsentWithdrawn,
  EmbedServeBindingInvalid,
  EmbedServeNotAdvertised,
  WorkerTierRefusesRunner,
  WorkerShardExceedsRuntime,
  WorkerShardExceedsMemory,
  WorkerShardExceedsInput,
  WorkerShardExceedsModule,
};

// The fixed sentence shown to people.
std::string_view message(RunnerError error);

// The variant's name, for debugging output.
std::string_view debug_name(RunnerError error);

}  // namespace kelvo_agent_core::runner
