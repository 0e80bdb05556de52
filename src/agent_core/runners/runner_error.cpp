#include "agent_core/runners/runner_error.hpp"

#include <array>
#include <cstddef>

namespace kelvo_agent_core::runner {
namespace {

struct Text {
  std::string_view name;
  std::string_view sentence;
};

constexpr std::array<Text, 22> kTexts{{
    {"UnsupportedContractVersion", "the assignment contract version is unsupported"},
    {"NodeScopeMismatch", "the assignment is scoped to another node"},
    {"UncertifiedRunner", "the runner implementation digest is not certified"},
    {"IncompatiblePolicy", "the assignment policy is incompatible with this node"},
    {"ArtifactTooLarge", "the input artifact exceeds the development limit"},
    {"ArtifactSizeMismatch", "the input artifact size does not match the assignment"},
    {"ArtifactDigestMismatch", "the input artifact digest does not match the grant"},
    {"ModuleBindingInvalid",
     "the wasm module binding on the grant is missing, malformed, or out of bounds"},
    {"LlmBindingInvalid", "the llm binding on the grant is missing, malformed, or out of bounds"},
    {"NativeSpecBindingInvalid",
     "the native spec binding on the grant is missing, malformed, or out of bounds"},
    {"NativeConsentWithdrawn", "the native tier consent is off on this node"},
    {"EngineBindingInvalid",
     "the engine binding on the grant is missing, malformed, or out of bounds"},
    {"EngineConsentWithdrawn", "the engine serving consent is off on this node"},
    {"CollectionBindingInvalid",
     "the collection binding on the grant is missing, malformed, or out of bounds"},
    {"TeachConsentWithdrawn", "the teach consent is off on this node"},
    {"EmbedServeBindingInvalid",
     "the served-embedding binding on the grant is missing, malformed, or out of bounds"},
    {"EmbedServeNotAdvertised", "this node does not advertise the served-embedding runner"},
    {"WorkerTierRefusesRunner", "the worker tier refuses this runner"},
    {"WorkerShardExceedsRuntime", "the shard's runtime exceeds the worker tier's cap"},
    {"WorkerShardExceedsMemory", "the shard's memory exceeds the worker tier's cap"},
    {"WorkerShardExceedsInput", "the shard's input exceeds the worker tier's cap"},
    {"WorkerShardExceedsModule", "the shard's module exceeds the worker tier's cap"},
}};

}  // namespace

std::string_view message(RunnerError error) {
  return kTexts.at(static_cast<std::size_t>(error)).sentence;
}

std::string_view debug_name(RunnerError error) {
  return kTexts.at(static_cast<std::size_t>(error)).name;
}

}  // namespace kelvo_agent_core::runner
