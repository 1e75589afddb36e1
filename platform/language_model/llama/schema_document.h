// One JSON Schema document (draft 2020-12 and the older drafts' tuples) read
// as the grammar writer needs it: the keywords of the schemas that apply to
// one value gathered into a Shape, through "$ref", "allOf" and the array and
// object keywords. Keywords it cannot express are refused; any other member
// it does not read is an annotation. Used by the writer, the admits and the
// member-order walk. Thread-safety: belongs to one thread (it counts its work).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/language_model/llama/schema_references.h"
#include "platform/language_model/llama/schema_shape.h"

namespace platform::lm::llama {

class SchemaDocument {
 public:
  // The document of a schema's JSON text. Refuses text that is not JSON or
  // nests deeper than deepestText (looked at before parsing).
  explicit SchemaDocument(std::string_view jsonText);
  SchemaDocument(const SchemaDocument&) = delete;
  SchemaDocument& operator=(const SchemaDocument&) = delete;

  // The whole document as one schema.
  Sub root() const { return {&root_, {}, &root_}; }

  // Gathers `schema` into `shape`; a "false", or a reference entered more
  // often on one path than the reference limit, makes the shape admit
  // nothing. Refuses what the writer cannot express, and documents too
  // large to gather.
  void gather(Shape& shape, const Sub& schema);

  // How often one path may enter a reference: maximumReferenceDepth unless
  // set otherwise (the admits follow a recursion a little further).
  void setReferenceLimit(size_t limit) { referenceLimit_ = limit; }

 private:
  void gatherArray(Shape& shape, const nlohmann::json& node, const ReferenceCounts& references,
                   const nlohmann::json* resource);
  void gatherObject(Shape& shape, const nlohmann::json& node, const ReferenceCounts& references,
                    const nlohmann::json* resource);

  const nlohmann::json root_;
  const SchemaReferences references_;
  bool declaresDraft2020_ = false;
  size_t referenceLimit_;
  size_t work_ = 0;
};

}  // namespace platform::lm::llama
