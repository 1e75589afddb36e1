#include "tools/model/model_install.h"

#include <unistd.h>

#include <system_error>

#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/loaded_model.h"
#include "platform/language_model/llama/model_file.h"

namespace quor::model {
namespace {

namespace fs = std::filesystem;
namespace llama = platform::lm::llama;

InstallResult failure(const std::string& message) { return {"", message, 1}; }

// A name beside `target` for building the new entry before it replaces the old.
fs::path stagingPath(const fs::path& target) {
  return target.parent_path() / (".model.gguf.installing-" + std::to_string(::getpid()));
}

}  // namespace

InstallResult installModel(const fs::path& file, bool copy, const llama::DataFolders& folders) {
  std::error_code error;
  const fs::path source = fs::absolute(file, error);
  if (error) return failure("cannot read " + file.string() + ": " + error.message());
  if (!fs::exists(source, error)) return failure("cannot read " + file.string() + ": no such file");
  if (!fs::is_regular_file(source, error)) return failure("cannot read " + file.string() + ": not a file");
  const llama::ModelFile model = llama::inspectModelFile(source);
  if (model.problem) return failure(file.string() + " is not a model quor can use: " + *model.problem);
  try {
    llama::LoadedModel::load(model);
  } catch (const platform::lm::PlatformError& loadFailure) {
    return failure(file.string() + " is not a model quor can use: " + loadFailure.description());
  }

  const std::optional<fs::path> target = llama::userModelPath(folders);
  if (!target) return failure("no data folder: set HOME or XDG_DATA_HOME");
  // Installing the installed file itself (or linking what is linked
  // already) changes nothing; linking the place to itself would lose the model.
  if (fs::equivalent(source, *target, error) && (!copy || !fs::is_symlink(*target, error))) {
    return {file.string() + " is already the installed model (" + target->string() + ")\n", "", 0};
  }
  fs::create_directories(target->parent_path(), error);
  if (error) return failure("cannot create " + target->parent_path().string() + ": " + error.message());

  const fs::path staging = stagingPath(*target);
  fs::remove(staging, error);
  if (copy) {
    fs::copy_file(source, staging, error);
  } else {
    fs::create_symlink(source, staging, error);
  }
  if (!error) fs::rename(staging, *target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(staging, ignored);
    return failure("cannot install into " + target->string() + ": " + error.message());
  }
  return {"Installed " + target->string() + (copy ? ", a copy of " : ", a link to ") + source.string() + "\n", "", 0};
}

}  // namespace quor::model
