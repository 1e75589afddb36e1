// makeGenerationSchema: turns a host's JSON Schema (a response schema or a
// tool's parameters) into the platform's GenerationSchema, through the
// platform's decoder when it accepts the normalized document, else node by
// node (dynamicSchema). Used by the turn runner.
// Thread-safety: touches only its arguments; call from any thread.
#pragma once

#include <string>

#include "platform/language_model/language_model.h"
#include "quor_ai_helper/json_value.h"
#include "quor_ai_helper/schema_error.h"

namespace bridge {

// Throws SchemaError when the fallback meets a node that is not an object, or
// the platform's error when it refuses to assemble the fallback's tree. A
// refusal by the decoder (or a schema that cannot be encoded) is never
// reported: it selects the fallback, which reads `schema` as received.
platform::lm::GenerationSchema makeGenerationSchema(platform::lm::LanguageModelPlatform& platform,
                                                    const std::string& name, const JSONValue& schema);

// The node-by-node route: one self-contained tree named after `name`, built
// from the few members it understands, everything else ignored. Throws
// SchemaError for the first node, in build order, that is not an object.
// Recursion follows "properties" and "items" only, one JSON level or more per
// call, so a value the reader produced never nests it deeper than
// JSONValue::maximumDepth.
platform::lm::DynamicGenerationSchema dynamicSchema(const std::string& name, const JSONValue& node);

}  // namespace bridge
