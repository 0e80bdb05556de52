#pragma once

// Models of the owner's local inference engines, as published to the pool and as named by
// grants and engine-answered results. The engine's digest is only its claim: nothing checks it
// against the weights.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_record.hpp"

namespace kelvo_agent_core::protocol {

inline constexpr std::string_view kUnverifiedInferenceLocation = "unverified";

// The inference location that nothing is known about.
std::string unverified_inference_location();

// Where the engine runs a model: "unverified" (the default) or "known-external". A type of its
// own so that an absent key reads as "unverified" rather than as empty text.
struct InferenceLocation {
  std::string text = unverified_inference_location();

  friend bool operator==(const InferenceLocation&, const InferenceLocation&) = default;
};

struct EngineLicense {
  std::string source;
  std::string excerpt;
  std::string text_sha256;  // 64 lowercase hex digits, no prefix
  bool truncated = false;

  friend bool operator==(const EngineLicense&, const EngineLicense&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = EngineLicense;
    return record<R>("EngineLicense", UnknownKeys::Ignore, required("source", &R::source),
                     required("excerpt", &R::excerpt), required("textSha256", &R::text_sha256),
                     required("truncated", &R::truncated));
  }
};

}  // namespace kelvo_agent_core::protocol

template <>
struct kelvo_support::json::Form<kelvo_agent_core::protocol::InferenceLocation> {
  static ReadStatus read(Value v, kelvo_agent_core::protocol::InferenceLocation& out) {
    return Form<std::string>::read(v, out.text);
  }
  static void write(Writer& w, const kelvo_agent_core::protocol::InferenceLocation& in) {
    w.string(in.text);
  }
};

namespace kelvo_agent_core::protocol {

struct EngineModel {
  std::string engine;  // "ollama" or "lm-studio" when this node writes it
  std::string key;     // the engine's own name for the model
  InferenceLocation inference_location;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> family;
  std::optional<std::string> parameter_size;
  std::optional<std::string> quantization;
  std::optional<std::string> engine_digest;
  std::optional<EngineLicense> license;

  friend bool operator==(const EngineModel&, const EngineModel&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = EngineModel;
    return record<R>("EngineModel", UnknownKeys::Ignore,                      //
                     required("engine", &R::engine),                          //
                     required("key", &R::key),                                //
                     defaulted("inferenceLocation", &R::inference_location),  //
                     optional("sizeBytes", &R::size_bytes, WhenNone::Omit),   //
                     optional("family", &R::family, WhenNone::Omit),          //
                     optional("parameterSize", &R::parameter_size, WhenNone::Omit),
                     optional("quantization", &R::quantization, WhenNone::Omit),  //
                     optional("engineDigest", &R::engine_digest, WhenNone::Omit),
                     optional("license", &R::license, WhenNone::Omit));
  }
};

// Names one engine model. Unknown keys are refused, so a grant naming the model with anything
// more cannot be read. The readers check forms only; the engine runner judges the values.
struct EngineModelReference {
  std::string engine;
  std::string key;
  std::optional<std::string> engine_digest;

  friend bool operator==(const EngineModelReference&, const EngineModelReference&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = EngineModelReference;
    return record<R>("EngineModelReference", UnknownKeys::Refuse, required("engine", &R::engine),
                     required("key", &R::key),
                     optional("engineDigest", &R::engine_digest, WhenNone::Omit));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::EngineLicense);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::EngineModel);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::EngineModelReference);
