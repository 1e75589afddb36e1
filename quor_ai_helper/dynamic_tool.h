// DynamicTool: one of the host's tools as the model sees it. When the model
// calls it, the call goes to the host through the ToolBridge and the host's
// answer becomes the tool's output. Built by the turn runner, one per tool
// definition; called by the framework during generation.
// Thread-safety: immutable after construction; call may run on any thread,
// several at once.
#pragma once

#include <stop_token>
#include <string>

#include "platform/language_model/language_model.h"
#include "quor_ai_helper/tool_bridge.h"

namespace bridge {

class DynamicTool final : public platform::lm::Tool {
 public:
  // `turn` is the turn's stop token: a call the model makes after the turn
  // was cancelled is answered "cancelled" instead of reaching the host.
  DynamicTool(std::string name, std::string description, platform::lm::GenerationSchema parameters,
              ToolBridge& bridge, std::stop_token turn);

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  platform::lm::GenerationSchema parameters() const override { return parameters_; }
  // The host's answer, or "cancelled". Arguments that are not one JSON text
  // reach the host as an empty object. Never throws.
  std::string call(const platform::lm::GeneratedContent& arguments) override;

 private:
  std::string name_;
  std::string description_;
  platform::lm::GenerationSchema parameters_;
  ToolBridge& bridge_;
  std::stop_token turn_;
};

}  // namespace bridge
