// What a GGUF model file says about itself, read from its metadata alone (no
// weights are loaded, so this stays fast whatever the model's size): its
// architecture, size, trained context and chat template, and whether
// llama.cpp can load it as a language model. Used by the model's availability
// and by quor-model. The file stays open with its header's reading, so that
// the weights loaded later come from the very file the header was read from.
// Thread-safety: inspectModelFile is safe from any thread; the open file of a
// ModelFile (and of its copies) is read by one load at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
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
  // The file whose header this is, open for reading: LoadedModel::load maps
  // its weights from it, not from whatever the path names by then. Empty
  // when the file could not be opened.
  std::shared_ptr<std::FILE> opened;

  bool loadable() const { return !problem.has_value(); }
  // The trained context capped at kMaximumContextTokens.
  int64_t contextTokens() const;
};

// Opens the file and reads its header. Never throws: a file that cannot be
// read or is no GGUF file gives a ModelFile with a problem.
ModelFile inspectModelFile(const std::filesystem::path& path);

}  // namespace platform::lm::llama
