// The GBNF of JSON objects: members in a fixed order, each optional one free
// to be left out, a comma exactly between two, member counts and
// "dependentRequired" kept exactly; and objects of members of any name.
// Used by the schema writer and the tree grammar. Thread-safety: writes into
// the caller's rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/language_model/llama/json_value_rules.h"

namespace platform::lm::llama {

struct ObjectMember {
  std::string name;
  std::string valueRule;
  bool required;
};

struct MemberCounts {
  uint64_t minimum = 0;
  std::optional<uint64_t> maximum;
  std::map<std::string, std::set<std::string>> dependentRequired;  // trigger -> members it requires
};

// Objects of `members`, in that order, that meet `counts`; nothing when no
// object does. Refuses counts or dependencies that need too many rules.
std::optional<std::string> objectExpression(JsonValueRules& values, std::vector<ObjectMember> members,
                                            const MemberCounts& counts);

// Objects of up to maximumArrayElements members of any name, each value of `valueRule`.
std::string anyMembersExpression(JsonValueRules& values, const std::string& valueRule);

}  // namespace platform::lm::llama
