#pragma once

#include <string_view>

// The expected digests of the built-in runners: what grant validation compares a computed
// digest with, and what a node advertises as certified.
namespace kelvo_agent_core::runner {

inline constexpr std::string_view kBuiltInRunnerDigest =
    "sha256:276ecf1d5fcb1b867cb39b99d04964fb2962a3e473c74df17d6f9fa8186d4bd2";
inline constexpr std::string_view kWasmBatchRunnerDigest =
    "sha256:2a267e12d06bec2b313ffd245f7b714af2dbae93d0d0fc1c4e9d48f3afa01567";
inline constexpr std::string_view kNativeBatchRunnerDigest =
    "sha256:91d7e43b1029a1ca90092cea22c0d7fd6c520c6b9b822ee15b7eff8bd4985852";
inline constexpr std::string_view kLlmEngineGenerateRunnerDigest =
    "sha256:86c0dbe74f70130fd94c4d2b3764d572c7cb882311b87d92e1f30673d23a92e0";

}  // namespace kelvo_agent_core::runner
