// ToolBridge: where the turn's tool calls wait for the host's answers. A call
// sends a tool_call event under a fresh id ("c1", "c2", ...) and waits on a
// one-shot slot that resolve (the host's tool_result) or cancelAll fills.
// Thread-safety: serialized; every operation may be called from any thread,
// and a waiting call does not hold the bridge, so resolve and cancelAll pass.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "quor_ai_helper/json_value.h"
#include "quor_ai_helper/protocol.h"

namespace bridge {

class ToolBridge {
 public:
  explicit ToolBridge(Output& output) : output_(output) {}
  ToolBridge(const ToolBridge&) = delete;
  ToolBridge& operator=(const ToolBridge&) = delete;

  // Sends a tool_call event and waits for the host's answer: the text of its
  // tool_result, or "cancelled" when cancelAll releases the call. A call made
  // once `stop` is requested (the turn was cancelled, so cancelAll has run or
  // is about to) returns "cancelled" at once without reaching the host.
  std::string call(const std::string& name, const JSONValue& args, std::stop_token stop = {});
  // Answers the call waiting under `id`; nothing when none waits there.
  void resolve(const std::string& id, const std::string& content);
  // Answers every waiting call with "cancelled".
  void cancelAll();

 private:
  std::mutex serial_;  // held by one operation at a time, never while a call waits
  Output& output_;
  std::map<std::string, std::promise<std::string>> waiting_;
  int64_t counter_ = 0;
};

}  // namespace bridge
