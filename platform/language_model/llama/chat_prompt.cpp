/*
 * Renders a conversation through llama.cpp's built-in templates and splits the result into
 * template markup and message text. Rendering runs twice over in idea: numbered markers take the
 * place of the contents, the template lays out that skeleton, and the real texts are then put back
 * between the pieces of markup. When the markers do not come back once each and in order, the real
 * messages are rendered directly into a single markup segment. Both the family lookup and the
 * rendering call ensureLlamaRuntime before they use llama.cpp, and they share one test for whether
 * a template is recognised.
 */
#include "platform/language_model/llama/chat_prompt.h"

#include <stdexcept>
#include <vector>

#include "llama-chat.h"
#include "llama.h"
#include "platform/language_model/llama/llama_runtime.h"

namespace platform::lm::llama {
namespace {

constexpr const char* kFallbackTemplate = "chatml";
// Stands in for a message's text while the template renders, so that the
// text can be told from the markup afterwards. Control characters no
// template writes and no template trims.
constexpr std::string_view kPlaceholderOpen = "\x1e\x1fquor-message-";
constexpr std::string_view kPlaceholderClose = "\x1f\x1e";

bool recognised(const std::optional<std::string>& chatTemplate) {
  return chatTemplate && llm_chat_detect_template(*chatTemplate) != LLM_CHAT_TEMPLATE_UNKNOWN;
}

std::string applyTemplate(const std::optional<std::string>& chatTemplate, const std::vector<ChatMessage>& messages,
                          bool openAssistantTurn) {
  const char* templateText = recognised(chatTemplate) ? chatTemplate->c_str() : kFallbackTemplate;
  std::vector<llama_chat_message> chat;
  chat.reserve(messages.size());
  size_t contentBytes = 0;
  for (const ChatMessage& message : messages) {
    // These pointers borrow from `messages`, which must stay alive and unchanged until the
    // rendering below is done.
    chat.push_back({message.role.c_str(), message.content.c_str()});
    contentBytes += message.content.size();
  }
  // The size is only a first guess: 100 bytes of content give a buffer of 456. If the template
  // reports 600, the second pass gets exactly 600 bytes and fits.
  std::string rendered(contentBytes * 2 + 256, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The length is passed as an int32_t, so a larger buffer has to be refused before the cast.
    if (rendered.size() > INT32_MAX) throw std::length_error("the conversation is too long to render");
    const int32_t length = llama_chat_apply_template(templateText, chat.data(), chat.size(), openAssistantTurn,
                                                     rendered.data(), static_cast<int32_t>(rendered.size()));
    if (length < 0) throw std::runtime_error("the chat template cannot render this conversation");
    if (static_cast<size_t>(length) <= rendered.size()) {
      rendered.resize(static_cast<size_t>(length));
      return rendered;
    }
    rendered.assign(static_cast<size_t>(length), '\0');
  }
  throw std::runtime_error("the chat template cannot render this conversation");
}

std::string placeholder(size_t index) {
  // The closing mark ends the number, so the marker for message 1 is not found inside the one for
  // message 10.
  return std::string(kPlaceholderOpen) + std::to_string(index) + std::string(kPlaceholderClose);
}

}  // namespace

std::optional<std::string> chatTemplateFamily(const std::optional<std::string>& chatTemplate) {
  ensureLlamaRuntime();
  if (!recognised(chatTemplate)) return std::nullopt;
  const llm_chat_template detected = llm_chat_detect_template(*chatTemplate);
  // The first call, without a buffer, only returns the number of names; the second fills them in.
  std::vector<const char*> names(static_cast<size_t>(llama_chat_builtin_templates(nullptr, 0)));
  llama_chat_builtin_templates(names.data(), names.size());
  for (const char* name : names) {
    if (llm_chat_template_from_str(name) == detected) return std::string(name);
  }
  return std::nullopt;
}

std::vector<ChatSegment> renderChat(const std::optional<std::string>& chatTemplate,
                                    const std::vector<ChatMessage>& messages, bool openAssistantTurn) {
  ensureLlamaRuntime();
  std::vector<ChatMessage> stand_ins = messages;
  // Only the content is replaced; the role still reaches the template, which may choose its markup
  // by it.
  for (size_t i = 0; i < stand_ins.size(); ++i) stand_ins[i].content = placeholder(i);
  const std::string skeleton = applyTemplate(chatTemplate, stand_ins, openAssistantTurn);

  // Each message's text must appear exactly once, in order; a template that
  // drops or repeats one (some fold the system message into the first user
  // turn, some drop it) is rendered with the texts in place and read as
  // markup, as llama.cpp's own tools read every prompt.
  std::vector<ChatSegment> segments;
  size_t position = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string marker = placeholder(i);
    const size_t found = skeleton.find(marker, position);
    // The search starts after the previous marker, so one that was moved ahead of it also counts
    // as missing.
    if (found == std::string::npos || skeleton.find(marker, found + marker.size()) != std::string::npos) {
      return {{applyTemplate(chatTemplate, messages, openAssistantTurn), true}};
    }
    if (found > position) segments.push_back({skeleton.substr(position, found - position), true});
    // An empty message adds no segment, but its marker is still skipped, leaving the markup on
    // either side as two segments.
    if (!messages[i].content.empty()) segments.push_back({messages[i].content, false});
    position = found + marker.size();
  }
  if (position < skeleton.size()) segments.push_back({skeleton.substr(position), true});
  return segments;
}

std::string renderChatText(const std::optional<std::string>& chatTemplate, const std::vector<ChatMessage>& messages,
                           bool openAssistantTurn) {
  std::string text;
  for (const ChatSegment& segment : renderChat(chatTemplate, messages, openAssistantTurn)) text += segment.text;
  return text;
}

}  // namespace platform::lm::llama
