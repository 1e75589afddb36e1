/*
 * Resolves a "$ref" to a place in the JSON document by pointer, copying no schema. Construction
 * walks the tree once and maps plain-name "$id"s to their nodes, noting names met twice. resolve
 * then splits a reference at "#": the part before it picks the resource, and resolveFragment
 * follows the part after it down from there. Failures go to refuseSchema, and the code after those
 * calls relies on it not returning. The pointers given out lead into the root document, which must
 * not change while they are in use.
 */
#include "platform/language_model/llama/schema_references.h"

#include <string_view>

#include "platform/language_model/llama/schema_bounds.h"

namespace platform::lm::llama {
namespace {

using json = nlohmann::json;

// Percent-decodes a URI fragment.
std::string decodeFragment(std::string_view fragment) {
  std::string decoded;
  for (size_t at = 0; at < fragment.size(); ++at) {
    if (fragment[at] != '%') {
      decoded += fragment[at];
      continue;
    }
    // Gives -1 past the end as well as for a non-digit, so a cut-off escape such as "%4" is
    // refused. "%2F" gives 2 and 15, hence 2 * 16 + 15 = 47, a slash.
    auto hex = [&](size_t i) -> int {
      if (i >= fragment.size()) return -1;
      const char c = fragment[i];
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = hex(at + 1);
    const int low = hex(at + 2);
    if (high < 0 || low < 0) refuseSchema("a reference with a broken escape");
    decoded += static_cast<char>(high * 16 + low);
    at += 2;
  }
  return decoded;
}

// The location the fragment of reference `text` (after its "#") names inside
// `resource`: nothing, or a JSON pointer.
const json& resolveFragment(const json& resource, const std::string& text, std::string_view fragment) {
  const std::string pointer = decodeFragment(fragment);
  if (!pointer.empty() && pointer[0] != '/') {
    refuseSchema(concat({"the reference \"", text, "\", which names an anchor"}));
  }
  const json* at = &resource;
  size_t position = 0;
  while (position < pointer.size()) {
    // position rests on the slash before the token. For "/a/b" it goes 0, 2, 4, giving "a" and
    // "b"; a trailing slash gives an empty last token.
    const size_t next = pointer.find('/', position + 1);
    std::string token = pointer.substr(position + 1, next == std::string::npos ? std::string::npos : next - position - 1);
    position = next == std::string::npos ? pointer.size() : next;
    std::string unescaped;
    for (size_t i = 0; i < token.size(); ++i) {
      // A single pass keeps an unescaped character from being read again: "~01" becomes "~1", not
      // a slash.
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        unescaped += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else if (token[i] == '~') {
        refuseSchema(concat({"the reference \"", text, "\", which is not a JSON pointer"}));
      } else {
        unescaped += token[i];
      }
    }
    if (at->is_object()) {
      auto member = at->find(unescaped);
      if (member == at->end()) refuseSchema(concat({"the reference \"", text, "\", which names nothing"}));
      at = &*member;
    } else if (at->is_array()) {
      // At most nine digits keep std::stoul in range, and a leading zero is refused: "10" is an
      // index, "010" is not.
      const bool digits = !unescaped.empty() && unescaped.size() < 10 &&
                          unescaped.find_first_not_of("0123456789") == std::string::npos &&
                          (unescaped == "0" || unescaped[0] != '0');
      if (!digits || std::stoul(unescaped) >= at->size()) {
        refuseSchema(concat({"the reference \"", text, "\", which names nothing"}));
      }
      at = &(*at)[std::stoul(unescaped)];
    } else {
      refuseSchema(concat({"the reference \"", text, "\", which names nothing"}));
    }
  }
  return *at;
}

}  // namespace

bool isPlainName(const json& id) {
  return id.is_string() && !id.get<std::string>().empty() &&
         id.get<std::string>().find_first_of(":/?#%") == std::string::npos;
}

SchemaReferences::SchemaReferences(const json& root) : root_(root) { findIdentifiers(root_, 0); }

void SchemaReferences::findIdentifiers(const json& node, size_t depth) {
  if (depth > deepestText) return;
  if (node.is_object()) {
    // The root's own "$id" is left out because resolve compares it directly, plain name or not.
    if (auto id = node.find("$id"); id != node.end() && &node != &root_ && isPlainName(*id)) {
      if (!identified_.emplace(id->get<std::string>(), &node).second) repeatedIdentifiers_.insert(id->get<std::string>());
    }
    for (const auto& [key, value] : node.items()) {
      // Names and values inside these are data, not schemas.
      if (key != "enum" && key != "const" && key != "default" && key != "examples") findIdentifiers(value, depth + 1);
    }
  } else if (node.is_array()) {
    for (const json& value : node) findIdentifiers(value, depth + 1);
  }
}

std::pair<const json*, const json*> SchemaReferences::resolve(const json& reference, const json* resource) const {
  if (!reference.is_string()) refuseSchema("a \"$ref\" that is not a text");
  const std::string text = reference.get<std::string>();
  const size_t hash = text.find('#');
  const std::string base = text.substr(0, hash);
  const std::string_view fragment = hash == std::string::npos ? std::string_view() : std::string_view(text).substr(hash + 1);
  // An empty base, as in "#/a", stays in the caller's resource, which must then not be null. The
  // root's "$id" is tried first; a name shared by several nodes below it is refused.
  if (!base.empty()) {
    const auto rootId = root_.find("$id");
    if (rootId != root_.end() && *rootId == base) {
      resource = &root_;
    } else if (auto found = identified_.find(base); found != identified_.end() && !repeatedIdentifiers_.count(base)) {
      resource = found->second;
    } else {
      refuseSchema(concat({"the reference \"", text, "\", which leaves the document"}));
    }
  }
  return {&resolveFragment(*resource, text, fragment), resource};
}

}  // namespace platform::lm::llama
