// normalizeSchema: rewrites a host's JSON Schema into the shape the platform's
// schema decoder is given: object schemas closed and carrying "x-order",
// "pattern" and bounds beyond 32 bits removed, the root titled.
// Used by the generation schema builder. Thread-safety: a pure function.
#pragma once

#include <optional>
#include <string>

#include "quor_ai_helper/json_value.h"

namespace bridge {

// Never fails; a value that is not an object comes back unchanged. `title`
// names the root when it has no "title" of its own. Recursion follows only
// "properties", "items", "anyOf"/"oneOf"/"allOf" and "$defs"/"definitions",
// one level of JSON nesting or more per call, so its depth never exceeds
// JSONValue::maximumDepth for a value the reader produced.
JSONValue normalizeSchema(const JSONValue& schema, std::optional<std::string> title);

}  // namespace bridge
