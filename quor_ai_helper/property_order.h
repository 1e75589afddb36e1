// The order in which an object schema lists its properties: the required
// names first, as the host listed them, then the others sorted. Shared by the
// schema normalizer ("x-order") and the node-by-node schema builder, so the
// two routes of a generation schema agree on it.
// Thread-safety: a pure function; call from any thread.
#pragma once

#include <string>
#include <vector>

#include "quor_ai_helper/json_value.h"

namespace bridge {

struct PropertyOrder {
  // The names in order, each spelled as the schema lists it: a required one
  // as it is written in "required", any other as its key in `properties`.
  std::vector<std::string> names;
  // For each entry of `names`, the key of its property in `properties`; the
  // two differ only when they are canonically equivalent spellings.
  std::vector<std::string> keys;
  // How many leading entries of `names` came from the required list.
  size_t requiredCount = 0;
};

// `required`: the schema's "required" member or nullptr. Names compare under
// canonical equivalence. Each string element of `required` that names a
// property contributes that property once per occurrence, in array order,
// under the element's own spelling; the remaining properties follow,
// ascending by the code points of their canonical forms (byte order breaks
// ties between equivalent spellings).
PropertyOrder propertyOrder(const JSONValue* required, const JSONValue::Object& properties);

}  // namespace bridge
