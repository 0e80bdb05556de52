#include "agent_core/chat_prompt/chat_prompt.hpp"

#include <array>
#include <utility>

#include "support/text.hpp"

namespace kelvo_agent_core::chat_prompt {

namespace {

struct LabelRow {
  std::string_view label;
  PromptFormat format;
};

constexpr std::array kPromptLabels{
    LabelRow{"chatml", PromptFormat::Chatml},   LabelRow{"llama3", PromptFormat::Llama3},
    LabelRow{"phi3", PromptFormat::Phi3},       LabelRow{"gemma", PromptFormat::Gemma},
    LabelRow{"mistral", PromptFormat::Mistral}, LabelRow{"chatml-nothink", PromptFormat::ChatmlNothink},
    LabelRow{"gemma4", PromptFormat::Gemma4},   LabelRow{"glm", PromptFormat::Glm},
};

// Only ASCII white space: the templates that trim were trained on turns trimmed this way.
std::string_view template_trim(std::string_view text) {
  return kelvo_support::text::trim_ascii_space(text);
}

std::string_view plain_role_word(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "System";
    case ChatRole::User:
      return "User";
    case ChatRole::Assistant:
      break;
  }
  return "Assistant";
}

void append_all(std::string& out, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) out.append(piece);
}

void append_turn(std::string& out, PromptFormat format, const ChatMessage& message) {
  const std::string_view content = message.content;
  const std::string_view role = role_word(message.role);
  const bool assistant = message.role == ChatRole::Assistant;
  switch (format) {
    case PromptFormat::Chatml:
    case PromptFormat::ChatmlNothink:
      append_all(out, {"<|im_start|>", role, "\n", content, "<|im_end|>\n"});
      return;
    case PromptFormat::Llama3:
      append_all(out,
                 {"<|start_header_id|>", role, "<|end_header_id|>\n\n", content, "<|eot_id|>"});
      return;
    case PromptFormat::Phi3:
      append_all(out, {"<|", role, "|>\n", content, "<|end|>\n"});
      return;
    case PromptFormat::Gemma:
      append_all(out, {"<start_of_turn>", assistant ? "model" : "user", "\n", content,
                       "<end_of_turn>\n"});
      return;
    case PromptFormat::Mistral:
      if (assistant) {
        append_all(out, {content, "</s>"});
      } else {
        append_all(out, {"[INST] ", content, " [/INST]"});
      }
      return;
    case PromptFormat::Plain:
      append_all(out, {plain_role_word(message.role), ": ", content, "\n\n"});
      return;
    case PromptFormat::Gemma4:
      append_all(out, {"<|turn>", assistant ? "model" : role, "\n", template_trim(content),
                       "<turn|>\n"});
      return;
    case PromptFormat::Glm:
      if (assistant) {
        append_all(out, {"<|assistant|><think></think>", template_trim(content)});
      } else {
        append_all(out, {"<|", role, "|>", content});
      }
      return;
  }
}

std::string_view template_opening(PromptFormat format) {
  switch (format) {
    case PromptFormat::Llama3:
      return "<|begin_of_text|>";
    case PromptFormat::Mistral:
      return "<s>";
    case PromptFormat::Glm:
      return "[gMASK]<sop><|system|>Reasoning Effort: Max";
    default:
      return {};
  }
}

std::string_view answer_opening(PromptFormat format) {
  switch (format) {
    case PromptFormat::Chatml:
      return "<|im_start|>assistant\n";
    case PromptFormat::ChatmlNothink:
      return "<|im_start|>assistant\n<think>\n\n</think>\n\n";
    case PromptFormat::Llama3:
      return "<|start_header_id|>assistant<|end_header_id|>\n\n";
    case PromptFormat::Phi3:
      return "<|assistant|>\n";
    case PromptFormat::Gemma:
      return "<start_of_turn>model\n";
    case PromptFormat::Plain:
      return "Assistant:";
    case PromptFormat::Gemma4:
      return "<|turn>model\n<|channel>thought\n<channel|>";
    case PromptFormat::Glm:
      return "<|assistant|><think></think>";
    case PromptFormat::Mistral:
      break;
  }
  return {};
}

}  // namespace

std::string_view role_word(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "system";
    case ChatRole::User:
      return "user";
    case ChatRole::Assistant:
      break;
  }
  return "assistant";
}

PromptFormat from_label(std::string_view label) {
  for (const LabelRow& row : kPromptLabels) {
    if (row.label == label) return row.format;
  }
  return PromptFormat::Plain;
}

std::vector<ChatMessage> fold_system_into_first_user(const std::vector<ChatMessage>& messages) {
  std::string system_text;
  bool any_system = false;
  for (const ChatMessage& message : messages) {
    if (message.role != ChatRole::System) continue;
    if (any_system) system_text.append("\n\n");
    system_text.append(message.content);
    any_system = true;
  }
  if (!any_system) return messages;
  std::vector<ChatMessage> folded;
  folded.reserve(messages.size() + 1);
  bool given = false;
  for (const ChatMessage& message : messages) {
    if (message.role == ChatRole::System) continue;
    if (!given && message.role == ChatRole::User) {
      folded.push_back({ChatRole::User, system_text + "\n\n" + message.content});
      given = true;
    } else {
      folded.push_back(message);
    }
  }
  if (!given) folded.insert(folded.begin(), ChatMessage{ChatRole::User, std::move(system_text)});
  return folded;
}

std::string render_chat_prompt(PromptFormat format, const std::vector<ChatMessage>& messages) {
  std::string out(template_opening(format));
  const bool folds = format == PromptFormat::Gemma || format == PromptFormat::Mistral;
  if (folds) {
    for (const ChatMessage& message : fold_system_into_first_user(messages)) {
      append_turn(out, format, message);
    }
  } else {
    for (const ChatMessage& message : messages) append_turn(out, format, message);
  }
  out.append(answer_opening(format));
  return out;
}

}  // namespace kelvo_agent_core::chat_prompt
