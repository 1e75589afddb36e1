// The input of the fuzz targets that read schemas, which share one corpus: a
// title, a NUL byte, then the schema's JSON text (no NUL: the whole input is
// the schema and the title is "Answer"). Titles are names the host sent as
// JSON strings, so an input whose title is not UTF-8 is no input.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct SchemaInput {
  std::string_view title;
  std::string_view text;
};

// Views into `data`; nothing when the title is not UTF-8.
inline std::optional<SchemaInput> splitSchemaInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  SchemaInput input{"Answer", bytes};
  if (const size_t split = bytes.find('\0'); split != std::string_view::npos) {
    input.title = bytes.substr(0, split);
    input.text = bytes.substr(split + 1);
  }
  if (!simdjson::validate_utf8(input.title.data(), input.title.size())) return std::nullopt;
  return input;
}
