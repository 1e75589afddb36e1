// Where a "$ref" of one JSON Schema document leads: the document itself, the
// root's "$id", or a plain-name "$id" below it, then a JSON pointer in the
// URI fragment. Anything outside the document, anchors and "$id"s that do
// not resolve beside their neighbours are refused, never guessed.
// Used by SchemaDocument. Thread-safety: read-only after construction.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

namespace platform::lm::llama {

// A "$id" that resolves beside its neighbours whatever the base: no scheme,
// path, query or fragment.
bool isPlainName(const nlohmann::json& id);

class SchemaReferences {
 public:
  // REQUIRES: `root` outlives this.
  explicit SchemaReferences(const nlohmann::json& root);

  // The schema `reference` (a "$ref" value met inside `resource`) names, and
  // the resource that "#" names there. Refuses what it cannot resolve.
  std::pair<const nlohmann::json*, const nlohmann::json*> resolve(const nlohmann::json& reference,
                                                                  const nlohmann::json* resource) const;

 private:
  void findIdentifiers(const nlohmann::json& node, size_t depth);

  const nlohmann::json& root_;
  std::map<std::string, const nlohmann::json*> identified_;  // schemas by their plain-name "$id"
  std::set<std::string> repeatedIdentifiers_;
};

}  // namespace platform::lm::llama
