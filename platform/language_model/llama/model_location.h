// Where the machine's on-device model is installed: the file quor/model.gguf
// under the user's data folder ($XDG_DATA_HOME, by default ~/.local/share),
// else under the first of the system data folders ($XDG_DATA_DIRS, by default
// /usr/local/share:/usr/share) that holds one. Only the platform layer reads
// these variables, as the operating system's framework would.
// Thread-safety: the functions are pure but for reading the environment and
// the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::lm::llama {

// The environment the lookup depends on; a variable that is unset or empty
// is std::nullopt.
struct DataFolders {
  std::optional<std::string> dataHome;  // XDG_DATA_HOME
  std::optional<std::string> home;      // HOME
  std::optional<std::string> dataDirs;  // XDG_DATA_DIRS
  std::optional<std::string> cacheHome = std::nullopt;  // XDG_CACHE_HOME
  static DataFolders fromEnvironment();
};

// Every place a model may be, in the order they are tried. Relative folders
// are ignored, as the XDG rules say.
std::vector<std::filesystem::path> modelCandidates(const DataFolders& folders);

// The first candidate that exists (a symbolic link to a file counts), or
// std::nullopt when there is none.
std::optional<std::filesystem::path> findInstalledModel(const DataFolders& folders);

// Where `quor-model install` puts a model: the user's own candidate.
std::optional<std::filesystem::path> userModelPath(const DataFolders& folders);

// The folder of the model-state cache: quor/states under the user's cache
// folder ($XDG_CACHE_HOME, by default ~/.cache); std::nullopt without either.
std::optional<std::filesystem::path> stateCacheFolder(const DataFolders& folders);

}  // namespace platform::lm::llama
