#include "platform/language_model/llama/llama_device.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <thread>

#include "platform/language_model/llama/answer_turn.h"
#include "platform/language_model/llama/llama_runtime.h"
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
// every user, until the file read is another (a model installed in its
// place); a model that fails to load is tried again next time.
class ModelLoader {
 public:
  std::shared_ptr<const LoadedModel> load(const ModelFile& file) {
    std::lock_guard lock(mutex_);
    if (!loaded_ || loaded_->file().opened != file.opened || loaded_->file().path != file.path) {
      loaded_.reset();  // the old weights go before the new ones come
      loaded_ = LoadedModel::load(file, {}, LoadedModel::FirstContext::whileLoading);
    }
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
    if (::stat(path.c_str(), &status) != 0) {
      std::lock_guard lock(mutex_);
      cached_.reset();  // nor is the file gone kept open
      return inspectModelFile(path);
    }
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
  // the rest of the conversation: counted in the bridge's order
  // (instructions, prompt, tools), the whole conversation is rendered once,
  // and that rendering is the one its session reads (renderConversation).
  // Templates join tools and instructions with text of their own, and write
  // a default system message where there are no instructions, so the tools'
  // count is what the whole adds to the other two counts. Tools counted
  // otherwise count what they add to the rendering, with an empty prompt, of
  // the instructions this model last counted.
  int64_t tokenCount(const Instructions& instructions) const override {
    int64_t counted = 0;
    if (!instructions.text.empty()) {
      const auto model = loaded();
      counted = count(*model, conversation(instructions.text, ""), {}) - count(*model, conversation("", ""), {});
    }
    std::lock_guard lock(countedMutex_);
    counted_ = Counted{instructions.text, counted, std::nullopt};
    return counted;
  }
  int64_t tokenCount(const Prompt& prompt) const override {
    const auto model = loaded();
    const int64_t counted = count(*model, {{"user", prompt.text, {}, {}, {}}}, {});
    std::lock_guard lock(countedMutex_);
    counted_.prompt = std::make_pair(prompt.text, counted);
    return counted;
  }
  int64_t tokenCount(const Tools& tools) const override {
    if (tools.empty()) return 0;
    const auto model = loaded();
    Counted counted;
    {
      std::lock_guard lock(countedMutex_);
      counted = counted_;
    }
    if (counted.prompt) {
      const RenderedChat whole =
          model->renderConversation(conversation(counted.instructions, counted.prompt->first), tools, /*keep=*/true);
      const auto tokens = static_cast<int64_t>(model->tokenize(whole.segments, /*atStart=*/true).size());
      return tokens - counted.instructionTokens - counted.prompt->second;
    }
    return count(*model, conversation(counted.instructions, ""), tools) -
           count(*model, conversation(counted.instructions, ""), {});
  }

  std::shared_ptr<const LoadedModel> loaded() const {
    if (!usable()) throw noModel();
    return loader_->load(*file_);
  }

 private:
  bool usable() const { return file_ && file_->loadable(); }

  // The conversation as the session reads it: the instructions as its
  // system message (none without instructions), then the prompt.
  static std::vector<ChatMessage> conversation(const std::string& instructions, const std::string& prompt) {
    std::vector<ChatMessage> messages;
    if (!instructions.empty()) messages.push_back({"system", instructions, {}, {}, {}});
    messages.push_back({"user", prompt, {}, {}, {}});
    return messages;
  }

  static int64_t count(const LoadedModel& model, const std::vector<ChatMessage>& messages, const Tools& tools) {
    const RenderedChat rendered = model.chatFormat().render(messages, tools, /*openAssistantTurn=*/true);
    return static_cast<int64_t>(model.tokenize(rendered.segments, /*atStart=*/true).size());
  }

  std::optional<ModelFile> file_;
  std::shared_ptr<ModelLoader> loader_;
  // What this model counted last: the instructions and their count, then
  // the prompt and its count.
  struct Counted {
    std::string instructions;
    int64_t instructionTokens = 0;
    std::optional<std::pair<std::string, int64_t>> prompt;
  };
  mutable std::mutex countedMutex_;
  mutable Counted counted_;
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
  // exactly (decided now, without writing it); that grammar is kept with the
  // schema, written when its first answer starts.
  GenerationSchema decodeSchema(const std::string& jsonText) override {
    return checkedSchema(GenerationSchema::DecodedFromJSON{jsonText});
  }
  GenerationSchema assembleSchema(const DynamicGenerationSchema& root,
                                  const std::vector<DynamicGenerationSchema>& dependencies) override {
    return checkedSchema(GenerationSchema::Assembled{root}, dependencies);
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
  // llama.cpp's backend is set up while the first command is read and the
  // installed model's header is read; the first load waits for what is
  // left. Last, so that it is joined before anything else goes.
  std::jthread runtime_ = prepareLlamaRuntime();
};

}  // namespace

std::unique_ptr<LanguageModelPlatform> makeLlamaDevice(DataFolders folders) {
  return std::make_unique<LlamaDevice>(std::move(folders));
}

std::unique_ptr<LanguageModelPlatform> makeLlamaDevice() { return makeLlamaDevice(DataFolders::fromEnvironment()); }

}  // namespace platform::lm::llama
