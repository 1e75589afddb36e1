#include "platform/language_model/llama/llama_device.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "platform/language_model/llama/answer_turn.h"
#include "platform/language_model/llama/llama_session.h"
#include "platform/language_model/llama/loaded_model.h"
#include "platform/language_model/llama/model_file.h"
#include "platform/language_model/llama/schema_grammar.h"
#include "platform/language_model/llama/state_cache.h"

namespace platform::lm::llama {
namespace {

GenerationError noModel() {
  return GenerationError(GenerationError::Case::assetsUnavailable, "no usable on-device model is installed");
}

// Loads the installed model once per process and hands the same copy to
// every user; a model that fails to load is tried again next time.
class ModelLoader {
 public:
  std::shared_ptr<const LoadedModel> load(const ModelFile& file) {
    std::lock_guard lock(mutex_);
    if (!loaded_ || loaded_->file().path != file.path) loaded_ = LoadedModel::load(file);
    return loaded_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const LoadedModel> loaded_;
};

// What the installed file's header says, read again only when the file
// changes (another file, size or modification time), so that a status costs
// a stat call rather than a parse of the whole header and vocabulary.
class ModelFileCache {
 public:
  ModelFile inspect(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return inspectModelFile(path);
    const Identity identity{path.string(), status.st_dev, status.st_ino, status.st_size,
                            status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    std::lock_guard lock(mutex_);
    if (!cached_ || cachedIdentity_ != identity) {
      cached_ = inspectModelFile(path);
      cachedIdentity_ = identity;
    }
    return *cached_;
  }

 private:
  struct Identity {
    std::string path;
    dev_t device;
    ino_t inode;
    off_t size;
    time_t modifiedSeconds;
    long modifiedNanoseconds;
    bool operator==(const Identity&) const = default;
  };
  std::mutex mutex_;
  std::optional<ModelFile> cached_;
  Identity cachedIdentity_{};
};

// The installed model as it was when this object was made.
class LlamaModel final : public SystemLanguageModel {
 public:
  LlamaModel(std::optional<ModelFile> file, std::shared_ptr<ModelLoader> loader)
      : file_(std::move(file)), loader_(std::move(loader)) {}

  Availability availability() const override {
    if (usable()) return {true, UnavailableReason::other};
    return {false, UnavailableReason::modelNotReady};
  }
  int64_t contextSize() const override { return usable() ? file_->contextTokens() : kContextTokensWithoutModel; }

  // The three counts add up to the tokens of the conversation the session
  // reads (instructions, tools and prompt rendered together): the prompt's
  // count is the whole rendering of the prompt alone, the instructions' count
  // what they add to a rendering of an empty prompt, and the tools' count
  // what they add to that rendering with the instructions this model last
  // counted: templates join tools and instructions with text of their own,
  // and write a default system message where there are no instructions.
  int64_t tokenCount(const Instructions& instructions) const override {
    {
      std::lock_guard lock(countedInstructionsMutex_);
      countedInstructions_ = instructions.text;
    }
    if (instructions.text.empty()) return 0;
    const auto model = loaded();
    return count(*model, withInstructions(instructions.text), {}) - count(*model, withInstructions(""), {});
  }
  int64_t tokenCount(const Prompt& prompt) const override {
    const auto model = loaded();
    return count(*model, {{"user", prompt.text, {}, {}, {}}}, {});
  }
  int64_t tokenCount(const Tools& tools) const override {
    if (tools.empty()) return 0;
    const auto model = loaded();
    std::string instructions;
    {
      std::lock_guard lock(countedInstructionsMutex_);
      instructions = countedInstructions_;
    }
    return count(*model, withInstructions(instructions), tools) - count(*model, withInstructions(instructions), {});
  }

  std::shared_ptr<const LoadedModel> loaded() const {
    if (!usable()) throw noModel();
    return loader_->load(*file_);
  }

 private:
  bool usable() const { return file_ && file_->loadable(); }

  // The instructions as the session's system message, before an empty prompt.
  static std::vector<ChatMessage> withInstructions(const std::string& instructions) {
    std::vector<ChatMessage> messages;
    if (!instructions.empty()) messages.push_back({"system", instructions, {}, {}, {}});
    messages.push_back({"user", "", {}, {}, {}});
    return messages;
  }

  static int64_t count(const LoadedModel& model, const std::vector<ChatMessage>& messages, const Tools& tools) {
    const RenderedChat rendered = model.chatFormat().render(messages, tools, /*openAssistantTurn=*/true);
    return static_cast<int64_t>(model.tokenize(rendered.segments, /*atStart=*/true).size());
  }

  std::optional<ModelFile> file_;
  std::shared_ptr<ModelLoader> loader_;
  mutable std::mutex countedInstructionsMutex_;
  mutable std::string countedInstructions_;
};

class LlamaDevice final : public LanguageModelPlatform {
 public:
  explicit LlamaDevice(DataFolders folders) : folders_(std::move(folders)) {
    if (const auto folder = stateCacheFolder(folders_)) states_ = std::make_shared<StateCache>(*folder);
  }

  OperatingSystemVersion operatingSystemVersion() const override { return kReportedSystemVersion; }
  std::shared_ptr<const SystemLanguageModel> defaultModel() override { return installedModel(); }
  std::shared_ptr<const SystemLanguageModel> makeModel(UseCase, Guardrails) override { return installedModel(); }

  // A schema is accepted only when a grammar can hold the answer to it
  // exactly; the grammar is written again when an answer is asked for.
  GenerationSchema decodeSchema(const std::string& jsonText) override {
    SchemaGrammar().addSchemaText(jsonText);
    return GenerationSchema(GenerationSchema::DecodedFromJSON{jsonText});
  }
  GenerationSchema assembleSchema(const DynamicGenerationSchema& root,
                                  const std::vector<DynamicGenerationSchema>& dependencies) override {
    SchemaGrammar().addSchemaTree(root, dependencies);
    return GenerationSchema(GenerationSchema::Assembled{root});
  }

  std::unique_ptr<LanguageModelSession> makeSession(std::shared_ptr<const SystemLanguageModel> model, Tools tools,
                                                    const Instructions& instructions) override {
    const auto* llamaModel = dynamic_cast<const LlamaModel*>(model.get());
    if (llamaModel == nullptr) throw SystemLanguageModelError("the model is not one of this platform's");
    return std::make_unique<LlamaSession>(llamaModel->loaded(), std::move(tools), instructions, states_);
  }

 private:
  // Looked up afresh each time, so a model installed while the program runs is found.
  std::shared_ptr<const LlamaModel> installedModel() const {
    std::optional<ModelFile> file;
    if (const auto path = findInstalledModel(folders_)) file = files_->inspect(*path);
    return std::make_shared<LlamaModel>(std::move(file), loader_);
  }

  DataFolders folders_;
  std::shared_ptr<ModelFileCache> files_ = std::make_shared<ModelFileCache>();
  std::shared_ptr<ModelLoader> loader_ = std::make_shared<ModelLoader>();
  std::shared_ptr<const StateCache> states_;  // none without a cache folder
};

}  // namespace

std::unique_ptr<LanguageModelPlatform> makeLlamaDevice(DataFolders folders) {
  return std::make_unique<LlamaDevice>(std::move(folders));
}

std::unique_ptr<LanguageModelPlatform> makeLlamaDevice() { return makeLlamaDevice(DataFolders::fromEnvironment()); }

}  // namespace platform::lm::llama
