// The member order of a value as the grammar of its schema writes it, for
// arguments the chat format parses after the fact: the argument check puts
// them in this order before the grammar matcher judges them. It follows the
// schema the same way the writer does ("$ref", "allOf", tuple positions),
// and memberOrder decides the order for both. Thread-safety: pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/language_model/language_model.h"

namespace platform::lm::llama {

// `valueText` (JSON) as compact JSON with every object's members in the
// order the grammar of `schema` writes them: through "$ref", "allOf", tuple
// positions and, of "anyOf"/"oneOf", the first alternative the value may fit.
// Members the schema does not name keep their place after those it does.
// std::nullopt when `valueText` is not JSON or the schema cannot be written.
std::optional<std::string> inGrammarOrder(const GenerationSchema& schema, std::string_view valueText);

}  // namespace platform::lm::llama
