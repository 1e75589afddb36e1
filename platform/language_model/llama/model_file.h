// What a GGUF model file says about itself, read from its metadata alone (no
// weights are loaded, so this stays fast whatever the model's size): its
// architecture, size, trained context and chat template, and whether
// llama.cpp can load it as a language model. Used by the model's availability
// and by quor-model.
// Thread-safety: inspectModelFile is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::lm::llama {

// The context a session gets: the model's trained context, but no more than
// this, which keeps the memory of a turn within what a laptop has to spare.
inline constexpr int64_t kMaximumContextTokens = 8192;

struct ModelFile {
  std::filesystem::path path;
  uint64_t fileBytes = 0;
  std::string architecture;          // empty when the file says none
  std::optional<std::string> name;   // general.name
  uint64_t parameterCount = 0;       // elements of all tensors
  int64_t trainedContextTokens = 0;  // 0 when the file says none
  std::optional<std::string> chatTemplate;
  // Why llama.cpp would not load this file as a language model, in a few
  // words for a person; std::nullopt when it looks loadable.
  std::optional<std::string> problem;

  bool loadable() const { return !problem.has_value(); }
  // The trained context capped at kMaximumContextTokens.
  int64_t contextTokens() const;
};

// Reads the file's header. Never throws: a file that cannot be read or is no
// GGUF file gives a ModelFile with a problem.
ModelFile inspectModelFile(const std::filesystem::path& path);

}  // namespace platform::lm::llama
