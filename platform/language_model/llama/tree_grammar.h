// The grammar writer for trees of DynamicGenerationSchema nodes (the schemas
// a host assembles in code): objects with their properties in order, choices
// of strings, strings, booleans, numbers, integers within their guides,
// arrays of a length. Used by SchemaGrammar. Thread-safety: writes into the
// caller's rules.
#pragma once

#include <cstddef>
#include <string>

#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/json_value_rules.h"

namespace platform::lm::llama {

// The rule of one value of `schema`, `depth` nodes below the root. Refuses
// (GenerationSchemaError) trees deeper than maximumSchemaDepth, empty
// choices and ranges that hold nothing.
std::string treeRule(JsonValueRules& values, const DynamicGenerationSchema& schema, size_t depth);

}  // namespace platform::lm::llama
