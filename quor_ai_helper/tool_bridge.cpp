#include "quor_ai_helper/tool_bridge.h"

#include <utility>
#include <vector>

namespace bridge {

std::string ToolBridge::call(const std::string& name, const JSONValue& args, std::stop_token stop) {
  std::future<std::string> answer;
  {
    std::lock_guard<std::mutex> hold(serial_);
    if (stop.stop_requested()) return std::string(wire::cancelledToolResult);
    // Appended rather than `"c" + to_string(...)`, which GCC 12 at -O3 flags
    // with a false -Wrestrict and so stops a Release build.
    std::string id = "c";
    id += std::to_string(++counter_);
    // The slot is registered before the host can see the id, so its answer
    // always finds it.
    answer = waiting_[id].get_future();
    output_.send({{std::string(wire::t), JSONValue(wire::toolCallEvent)},
                  {std::string(wire::id), JSONValue(id)},
                  {std::string(wire::name), JSONValue(name)},
                  {std::string(wire::args), args}});
  }
  return answer.get();
}

void ToolBridge::resolve(const std::string& id, const std::string& content) {
  std::lock_guard<std::mutex> hold(serial_);
  auto slot = waiting_.find(id);
  if (slot == waiting_.end()) return;
  // Taken out before it is filled, so no slot is ever filled twice.
  std::promise<std::string> promise = std::move(slot->second);
  waiting_.erase(slot);
  promise.set_value(content);
}

void ToolBridge::cancelAll() {
  std::lock_guard<std::mutex> hold(serial_);
  std::map<std::string, std::promise<std::string>> released;
  released.swap(waiting_);
  for (auto& [id, promise] : released) promise.set_value(std::string(wire::cancelledToolResult));
}

}  // namespace bridge
