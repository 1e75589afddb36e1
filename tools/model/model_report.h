// What `quor-model status` prints about the installed model: where it was
// looked for and found, what the file says about itself, the context a
// session gets, and whether llama.cpp loads it.
// Thread-safety: pure but for reading the file system.
#pragma once

#include <string>

#include "platform/language_model/llama/model_location.h"

namespace quor::model {

struct Report {
  std::string output;
  int exitStatus;  // 0 when a usable model is installed, 1 otherwise
};

Report statusReport(const platform::lm::llama::DataFolders& folders);
// `quor-model cache`: where the model-state cache is and how large; exit
// status 1 when there is no cache folder (neither XDG_CACHE_HOME nor HOME).
Report cacheReport(const platform::lm::llama::DataFolders& folders);
// `quor-model cache clear`: removes every entry; exit status 1 when some
// could not be removed or there is no cache folder.
Report clearCache(const platform::lm::llama::DataFolders& folders);

// "1.6 M", "7.24 B": a parameter count as people say it.
std::string parameterText(uint64_t parameters);
// "3.1 MiB", "4.07 GiB".
std::string sizeText(uint64_t bytes);

}  // namespace quor::model
