#include "agent/theater/handoff_messages.hpp"

#include <array>
#include <boost/json/serialize.hpp>

#include "support/json_record.hpp"

namespace kelvo_agent::theater_handoff {

constexpr auto json_words(PlaybackState) {
  using W = kelvo_support::json::Word<PlaybackState>;
  return std::array{W{"opened", PlaybackState::Opened}, W{"playing", PlaybackState::Playing},
                    W{"paused", PlaybackState::Paused}};
}

namespace {

namespace json = kelvo_support::json;
using kelvo_support::Uuid;

struct ClockWire {
  PlaybackState state = PlaybackState::Opened;
  std::uint64_t time_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string file_generation_id;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<ClockWire>(
        "SourceClock", UnknownKeys::Refuse, required("state", &ClockWire::state),
        required("timeMs", &ClockWire::time_ms), required("width", &ClockWire::width),
        required("height", &ClockWire::height),
        required("fileGenerationId", &ClockWire::file_generation_id));
  }
  SourceClock value() const {
    return SourceClock{state, time_ms, width, height, file_generation_id};
  }
};

struct PrepareWire {
  std::string schema_version;
  std::string file_sha256;
  std::uint64_t size_bytes = 0;
  std::string mime;
  Uuid destination_device_id;
  std::string destination_label;
  Uuid thread_id;
  ClockWire source_clock;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using W = PrepareWire;
    return record<W>(
        "PrepareRequest", UnknownKeys::Refuse, required("schemaVersion", &W::schema_version),
        required("fileSha256", &W::file_sha256), required("sizeBytes", &W::size_bytes),
        required("mime", &W::mime), required("destinationDeviceId", &W::destination_device_id),
        required("destinationLabel", &W::destination_label), required("threadId", &W::thread_id),
        required("sourceClock", &W::source_clock));
  }
};

struct FinishWire {
  std::string schema_version;
  Uuid request_id;
  std::string file_sha256;
  std::uint64_t size_bytes = 0;
  std::string mime;
  ClockWire source_clock;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using W = FinishWire;
    return record<W>("FinishRequest", UnknownKeys::Refuse,
                     required("schemaVersion", &W::schema_version),
                     required("requestId", &W::request_id), required("fileSha256", &W::file_sha256),
                     required("sizeBytes", &W::size_bytes), required("mime", &W::mime),
                     required("sourceClock", &W::source_clock));
  }
};

struct RedeemWire {
  std::string schema_version;
  Uuid request_id;
  std::string ticket;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using W = RedeemWire;
    return record<W>("RedeemRequest", UnknownKeys::Refuse,
                     required("schemaVersion", &W::schema_version),
                     required("requestId", &W::request_id), required("ticket", &W::ticket));
  }
};

template <class W>
std::expected<W, std::string> read_wire(std::string_view text) {
  auto read = json::read<W>(text);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

std::string_view playback_word(PlaybackState state) {
  switch (state) {
    case PlaybackState::Playing:
      return "playing";
    case PlaybackState::Paused:
      return "paused";
    case PlaybackState::Opened:
      break;
  }
  return "opened";
}

}  // namespace

std::expected<PrepareRequest, std::string> read_prepare(const boost::json::object& body) {
  auto wire = read_wire<PrepareWire>(boost::json::serialize(body));
  if (!wire) return std::unexpected(std::move(wire.error()));
  return PrepareRequest{std::move(wire->schema_version),
                        std::move(wire->file_sha256),
                        wire->size_bytes,
                        std::move(wire->mime),
                        wire->destination_device_id,
                        std::move(wire->destination_label),
                        wire->thread_id,
                        wire->source_clock.value()};
}

std::expected<FinishRequest, std::string> read_finish(const boost::json::object& body) {
  auto wire = read_wire<FinishWire>(boost::json::serialize(body));
  if (!wire) return std::unexpected(std::move(wire.error()));
  return FinishRequest{std::move(wire->schema_version), wire->request_id,
                       std::move(wire->file_sha256),    wire->size_bytes,
                       std::move(wire->mime),           wire->source_clock.value()};
}

std::expected<RedeemRequest, std::string> read_redeem(std::string_view text) {
  auto wire = read_wire<RedeemWire>(text);
  if (!wire) return std::unexpected(std::move(wire.error()));
  return RedeemRequest{std::move(wire->schema_version), wire->request_id, std::move(wire->ticket)};
}

boost::json::object write_source_clock(const SourceClock& clock) {
  return boost::json::object{{"state", playback_word(clock.state)},
                             {"timeMs", clock.time_ms},
                             {"width", clock.width},
                             {"height", clock.height},
                             {"fileGenerationId", clock.file_generation_id}};
}

boost::json::object write_upload(const UploadProgress& progress) {
  return boost::json::object{{"schemaVersion", kUploadTag},
                             {"status", "uploading"},
                             {"requestId", progress.request_id.to_string()},
                             {"nextOffset", progress.next_offset},
                             {"totalBytes", progress.total_bytes}};
}

}  // namespace kelvo_agent::theater_handoff
