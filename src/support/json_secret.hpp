#pragma once

// Secret text as a record value: read as a JSON string straight into the wiping type, so the
// record never holds the secret in a plain string, and written back as that string.

#include <string>
#include <utility>

#include "support/json_record.hpp"
#include "support/secret.hpp"
#include "support/wipe.hpp"

namespace kelvo_support::json {

template <>
struct Form<SecretText> {
  static ReadStatus read(Value v, SecretText& out) {
    std::string text;
    auto status = Form<std::string>::read(v, text);
    // The constructor wipes `text` as it takes it.
    if (status) {
      out = SecretText(std::move(text));
    } else {
      kelvo_support::wipe_string(text);
    }
    return status;
  }
  static void write(Writer& w, const SecretText& secret) { w.string(secret.view()); }
};

}  // namespace kelvo_support::json
