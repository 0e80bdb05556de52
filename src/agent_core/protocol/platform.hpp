#pragma once

// The words that name a machine's platform, shared by the capability vector and workload
// policies. A refusal lists the words in declaration order.

#include <array>

#include "support/json_record.hpp"

namespace kelvo_agent_core::protocol {

enum class OperatingSystem { Linux, Windows, Macos };
enum class Architecture { X86_64, Aarch64 };
enum class AcceleratorVendor { Nvidia, Amd, Intel, Apple, Other };

constexpr auto json_words(OperatingSystem) {
  using W = kelvo_support::json::Word<OperatingSystem>;
  return std::array{W{"linux", OperatingSystem::Linux}, W{"windows", OperatingSystem::Windows},
                    W{"macos", OperatingSystem::Macos}};
}

constexpr auto json_words(Architecture) {
  using W = kelvo_support::json::Word<Architecture>;
  return std::array{W{"x86_64", Architecture::X86_64}, W{"aarch64", Architecture::Aarch64}};
}

constexpr auto json_words(AcceleratorVendor) {
  using W = kelvo_support::json::Word<AcceleratorVendor>;
  return std::array{W{"nvidia", AcceleratorVendor::Nvidia}, W{"amd", AcceleratorVendor::Amd},
                    W{"intel", AcceleratorVendor::Intel}, W{"apple", AcceleratorVendor::Apple},
                    W{"other", AcceleratorVendor::Other}};
}

}  // namespace kelvo_agent_core::protocol
