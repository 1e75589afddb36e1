#include "quor_ai_helper/property_order.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace bridge {
namespace {

struct IndexedName {
  std::string canonical;
  const std::string* key;
};

bool operator<(const IndexedName& a, const IndexedName& b) {
  // UTF-8 byte order is code-point order.
  return a.canonical != b.canonical ? a.canonical < b.canonical : *a.key < *b.key;
}

}  // namespace

PropertyOrder propertyOrder(const JSONValue* required, const JSONValue::Object& properties) {
  // Normalize every key once, so a long required list costs lookups, not
  // pairwise comparisons.
  std::vector<IndexedName> index;
  index.reserve(properties.size());
  for (const auto& [key, value] : properties) index.push_back({canonicalForm(key), &key});
  std::sort(index.begin(), index.end());

  PropertyOrder order;
  std::unordered_set<std::string> requiredCanonical;
  if (const JSONValue::Array* elements = required ? required->asArray() : nullptr) {
    for (const JSONValue& element : *elements) {
      const std::string* name = element.asString();
      if (!name) continue;
      std::string canonical = canonicalForm(*name);
      auto found = std::lower_bound(index.begin(), index.end(), canonical,
                                    [](const IndexedName& entry, const std::string& wanted) {
                                      return entry.canonical < wanted;
                                    });
      if (found != index.end() && found->canonical == canonical) order.names.push_back(*found->key);
      requiredCanonical.insert(std::move(canonical));
    }
  }
  order.requiredCount = order.names.size();
  for (const IndexedName& entry : index) {
    if (!requiredCanonical.contains(entry.canonical)) order.names.push_back(*entry.key);
  }
  return order;
}

}  // namespace bridge
