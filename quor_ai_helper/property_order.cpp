#include "quor_ai_helper/property_order.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_set>

namespace bridge {
namespace {

struct IndexedName {
  std::string_view canonical;
  const std::string* key;
};

bool operator<(const IndexedName& a, const IndexedName& b) {
  // UTF-8 byte order is code-point order.
  return a.canonical != b.canonical ? a.canonical < b.canonical : *a.key < *b.key;
}

// The canonical form of `text`: the text itself when it is ASCII (its own
// canonical form, and nearly every schema's names are), otherwise a form kept
// in `store`, whose elements never move.
std::string_view canonicalView(const std::string& text, std::deque<std::string>& store) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text;
  }
  return store.emplace_back(canonicalForm(text));
}

}  // namespace

PropertyOrder propertyOrder(const JSONValue* required, const JSONValue::Object& properties) {
  // Every name is normalized once, so a long required list costs lookups,
  // not pairwise comparisons.
  std::deque<std::string> store;
  std::vector<IndexedName> index;
  index.reserve(properties.size());
  for (const auto& [key, value] : properties) index.push_back({canonicalView(key, store), &key});
  std::sort(index.begin(), index.end());

  PropertyOrder order;
  std::unordered_set<std::string_view> requiredNames;
  if (const JSONValue::Array* elements = required ? required->asArray() : nullptr) {
    for (const JSONValue& element : *elements) {
      const std::string* name = element.asString();
      if (!name) continue;
      std::string_view canonical = canonicalView(*name, store);
      auto found = std::lower_bound(index.begin(), index.end(), canonical,
                                    [](const IndexedName& entry, std::string_view wanted) {
                                      return entry.canonical < wanted;
                                    });
      if (found != index.end() && found->canonical == canonical) {
        // The host named the property here, so this is the spelling it expects.
        order.names.push_back(*name);
        order.keys.push_back(*found->key);
      }
      requiredNames.insert(canonical);
    }
  }
  order.requiredCount = order.names.size();
  for (const IndexedName& entry : index) {
    if (requiredNames.contains(entry.canonical)) continue;
    order.names.push_back(*entry.key);
    order.keys.push_back(*entry.key);
  }
  return order;
}

}  // namespace bridge
