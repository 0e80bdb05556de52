#pragma once

// Renders a conversation into the one prompt text of a language-model run, in the chat template
// of the model family that answers it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_agent_core::chat_prompt {

enum class ChatRole : std::uint8_t { System, User, Assistant };

// "system", "user" or "assistant".
std::string_view role_word(ChatRole role);

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

enum class PromptFormat : std::uint8_t {
  Chatml,
  Llama3,
  Phi3,
  Gemma,
  Mistral,
  Plain,
  ChatmlNothink,
  Gemma4,
  Glm,
};

// Exact, case-sensitive; every unknown label is Plain.
PromptFormat from_label(std::string_view label);

std::string render_chat_prompt(PromptFormat format, const std::vector<ChatMessage>& messages);

// For templates without a system role: every system text goes in front of the first user turn.
std::vector<ChatMessage> fold_system_into_first_user(const std::vector<ChatMessage>& messages);

}  // namespace kelvo_agent_core::chat_prompt
