/*
 * Works out from a gathered Shape in what order object members are written and whether unnamed
 * members are forbidden.
 */
#include "platform/language_model/llama/schema_shape.h"

#include <algorithm>

namespace platform::lm::llama {

std::vector<std::string> memberOrder(const Shape& shape) {
  std::vector<std::string> order;
  auto place = [&](const std::string& name) {
    // A name keeps its first place: order [b], required [a, b] and properties {a, b, c} give b, a,
    // c.
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  };
  for (const std::string& name : shape.order) place(name);
  for (const std::string& name : shape.required) place(name);
  for (const auto& [name, schemas] : shape.properties) place(name);
  return order;
}

bool closedObject(const Shape& shape) {
  return std::any_of(shape.additional.begin(), shape.additional.end(),
                     [](const Sub& schema) { return *schema.schema == nlohmann::json(false); });
}

}  // namespace platform::lm::llama
