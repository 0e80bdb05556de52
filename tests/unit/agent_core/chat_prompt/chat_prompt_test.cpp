#include "agent_core/chat_prompt/chat_prompt.hpp"

#include <gtest/gtest.h>

namespace {

using kelvo_agent_core::chat_prompt::ChatMessage;
using kelvo_agent_core::chat_prompt::ChatRole;
using kelvo_agent_core::chat_prompt::from_label;
using kelvo_agent_core::chat_prompt::PromptFormat;
using kelvo_agent_core::chat_prompt::render_chat_prompt;

struct TemplateCase {
  const char* label;
  const char* rendered;
};

TEST(ChatPrompt, EveryTemplateRendersOneConversationByteForByte) {
  // Blanks around the texts show which templates trim a turn and which keep it as given.
  const std::vector<ChatMessage> conversation{
      {ChatRole::System, "be brief"}, {ChatRole::User, " hi \n"}, {ChatRole::Assistant, "\nhello\t"}};
  const TemplateCase cases[] = {
      {"chatml",
       "<|im_start|>system\nbe brief<|im_end|>\n<|im_start|>user\n hi \n<|im_end|>\n"
       "<|im_start|>assistant\n\nhello\t<|im_end|>\n<|im_start|>assistant\n"},
      {"llama3",
       "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nbe brief<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\n\n hi \n<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\n\nhello\t<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"phi3",
       "<|system|>\nbe brief<|end|>\n<|user|>\n hi \n<|end|>\n<|assistant|>\n\nhello\t<|end|>\n"
       "<|assistant|>\n"},
      {"gemma",
       "<start_of_turn>user\nbe brief\n\n hi \n<end_of_turn>\n<start_of_turn>model\n\nhello\t"
       "<end_of_turn>\n<start_of_turn>model\n"},
      {"mistral", "<s>[INST] be brief\n\n hi \n [/INST]\nhello\t</s>"},
      {"plain", "System: be brief\n\nUser:  hi \n\n\nAssistant: \nhello\t\n\nAssistant:"},
      {"chatml-nothink",
       "<|im_start|>system\nbe brief<|im_end|>\n<|im_start|>user\n hi \n<|im_end|>\n"
       "<|im_start|>assistant\n\nhello\t<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"gemma4",
       "<|turn>system\nbe brief<turn|>\n<|turn>user\nhi<turn|>\n<|turn>model\nhello<turn|>\n"
       "<|turn>model\n<|channel>thought\n<channel|>"},
      {"glm",
       "[gMASK]<sop><|system|>Reasoning Effort: Max<|system|>be brief<|user|> hi \n"
       "<|assistant|><think></think>hello<|assistant|><think></think>"},
  };
  for (const TemplateCase& c : cases) {
    EXPECT_EQ(render_chat_prompt(from_label(c.label), conversation), c.rendered) << c.label;
  }
}

TEST(ChatPrompt, FoldingAndEmptyConversations) {
  EXPECT_EQ(render_chat_prompt(PromptFormat::Chatml, {}), "<|im_start|>assistant\n");
  EXPECT_EQ(render_chat_prompt(PromptFormat::Plain, {}), "Assistant:");
  EXPECT_EQ(render_chat_prompt(PromptFormat::Mistral, {}), "<s>");
  EXPECT_EQ(from_label("ChatML"), PromptFormat::Plain);
  EXPECT_EQ(from_label(""), PromptFormat::Plain);

  // Two system turns fold into the first user turn only; later user turns stay as they were.
  const std::vector<ChatMessage> two_systems{{ChatRole::System, "a"},
                                             {ChatRole::User, "q1"},
                                             {ChatRole::System, "b"},
                                             {ChatRole::User, "q2"}};
  EXPECT_EQ(render_chat_prompt(PromptFormat::Gemma, two_systems),
            "<start_of_turn>user\na\n\nb\n\nq1<end_of_turn>\n<start_of_turn>user\nq2<end_of_turn>\n"
            "<start_of_turn>model\n");
  // With no user turn the system text becomes one, in front.
  const std::vector<ChatMessage> no_user{{ChatRole::Assistant, "x"}, {ChatRole::System, "s"}};
  EXPECT_EQ(render_chat_prompt(PromptFormat::Mistral, no_user), "<s>[INST] s [/INST]x</s>");
}

}  // namespace
