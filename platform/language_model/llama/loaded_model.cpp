#include "platform/language_model/llama/loaded_model.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include <xxhash.h>

#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/llama_runtime.h"
#include "platform/language_model/llama/state_cache.h"

namespace platform::lm::llama {
namespace {

// Below this many parameters a token takes well under a millisecond on one
// core, and handing the work to more threads costs more than it saves.
constexpr uint64_t kOneThreadParameterLimit = 16'000'000;
// Segments at least this long are remembered once tokenized, this many.
constexpr size_t kRememberedBytes = 1024;
constexpr size_t kRememberedSegments = 8;
// Large enough that a prompt is read at full speed, small enough that a
// cancelled turn stops soon and the compute buffers stay modest.
constexpr int64_t kBatchTokens = 512;

GenerationError tooLong() {
  return GenerationError(GenerationError::Case::exceededContextWindowSize, "the input is too long for the model");
}

}  // namespace

std::shared_ptr<const LoadedModel> LoadedModel::load(const ModelFile& file, const LoadProgress& progress,
                                                     FirstContext firstContext) {
  if (!file.loadable()) {
    throw GenerationError(GenerationError::Case::assetsUnavailable, "the model cannot be loaded: " + *file.problem);
  }
  // The file is opened once, when its header is read: its identity is read
  // from the same open file that llama.cpp then maps, so a file put in its
  // place meanwhile can lend neither its weights nor its identity.
  std::shared_ptr<std::FILE> open = file.opened;
  if (!open) open.reset(std::fopen(file.path.c_str(), "rbe"), [](std::FILE* opened) {
    if (opened != nullptr) std::fclose(opened);
  });
  if (!open || std::fseek(open.get(), 0, SEEK_SET) != 0) {
    throw GenerationError(GenerationError::Case::assetsUnavailable, "the model cannot be opened");
  }
  // The identity is read while llama.cpp sets up and maps the weights: both
  // only read the open file, the digest at offsets of its own (pread), so
  // neither moves the other's position.
  const int descriptor = ::fileno(open.get());
  std::future<std::optional<StateKey>> reading;
  try {
    reading = std::async(std::launch::async, modelFileIdentity, descriptor);
  } catch (const std::system_error&) {
  }
  ensureLlamaRuntime();
  llama_model_params parameters = llama_model_default_params();
  parameters.n_gpu_layers = 0;
  if (progress) {
    parameters.progress_callback = [](float done, void* callback) {
      return (*static_cast<const LoadProgress*>(callback))(done);
    };
    parameters.progress_callback_user_data = const_cast<LoadProgress*>(&progress);
  }
  llama_model* model = llama_model_load_from_file_ptr(open.get(), parameters);
  const std::optional<StateKey> identity = reading.valid() ? reading.get() : modelFileIdentity(descriptor);
  if (model == nullptr) {
    throw GenerationError(GenerationError::Case::assetsUnavailable, "the model cannot be loaded");
  }
  return std::shared_ptr<const LoadedModel>(new LoadedModel(file, std::move(open), identity, model, firstContext));
}

LoadedModel::LoadedModel(ModelFile file, std::shared_ptr<std::FILE> open, std::optional<StateKey> identity,
                         llama_model* model, FirstContext firstContext)
    : file_(std::move(file)),
      open_(std::move(open)),
      identity_(identity),
      model_(model),
      vocab_(llama_model_get_vocab(model)) {
  const int most = llama_model_n_params(model) < kOneThreadParameterLimit ? 1 : physicalCoresAvailable();
  const int machineCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  threadTuner_ = std::make_unique<ThreadTuner>(most, machineCores);
  if (firstContext == FirstContext::whileLoading) {
    // Most of a context's making is clearing its memory, which needs
    // nothing of the chat format: the two overlap. Without a thread to
    // spare, the first session makes its context itself.
    try {
      earlyMaker_ = std::thread([this, parameters = contextParameters()] {
        try {
          early_ = llama_init_from_model(model_, parameters);
        } catch (...) {
          // Left to the first session, which tries again and reports it.
        }
      });
    } catch (const std::system_error&) {
    }
  }
  try {
    chatFormat_ = ChatFormat::forModel(model);
  } catch (...) {
    // No destructor runs for an object whose construction threw.
    discardEarlyContext();
    llama_model_free(model_);
    throw;
  }
}

LoadedModel::~LoadedModel() {
  discardEarlyContext();
  llama_model_free(model_);  // then the file closes
}

void LoadedModel::discardEarlyContext() const {
  std::lock_guard lock(earlyMutex_);
  if (earlyMaker_.joinable()) earlyMaker_.join();
  llama_free(early_);
  early_ = nullptr;
  earlyTaken_ = true;
}

llama_context_params LoadedModel::contextParameters() const {
  const int64_t contextTokens = file_.contextTokens();
  const auto batchTokens = static_cast<uint32_t>(std::min(kBatchTokens, contextTokens));
  llama_context_params parameters = llama_context_default_params();
  parameters.n_ctx = static_cast<uint32_t>(contextTokens);
  parameters.n_batch = batchTokens;
  parameters.n_ubatch = batchTokens;
  parameters.n_seq_max = 1;
  parameters.n_threads = threadTuner_->threads();
  parameters.n_threads_batch = parameters.n_threads;
  parameters.no_perf = true;
  return parameters;
}

llama_context* LoadedModel::makeContext() const {
  {
    std::lock_guard lock(earlyMutex_);
    if (earlyMaker_.joinable()) earlyMaker_.join();
    if (!earlyTaken_) {
      earlyTaken_ = true;
      if (early_ != nullptr) return std::exchange(early_, nullptr);
    }
  }
  return llama_init_from_model(model_, contextParameters());
}

RenderedChat LoadedModel::renderConversation(const std::vector<ChatMessage>& messages, const Tools& tools,
                                             bool keep) const {
  {
    const std::lock_guard lock(keptMutex_);
    if (kept_ && kept_->tools == tools && kept_->messages == messages) {
      RenderedChat rendered = std::move(kept_->rendered);
      kept_.reset();
      return rendered;
    }
    kept_.reset();  // kept for a read that did not come
  }
  RenderedChat rendered = chatFormat().render(messages, tools, /*openAssistantTurn=*/true);
  if (keep) {
    const std::lock_guard lock(keptMutex_);
    kept_ = KeptRendering{messages, tools, rendered};
  }
  return rendered;
}

void LoadedModel::appendTokens(std::string_view text, bool parseSpecial, std::vector<llama_token>& tokens) const {
  if (text.empty()) return;
  if (text.size() >= INT32_MAX / 2) throw tooLong();
  const size_t start = tokens.size();
  // A token covers at least one byte, so the text's length always suffices;
  // the first try guesses lower to spare memory on long texts.
  size_t room = text.size() / 2 + 16;
  for (;;) {
    tokens.resize(start + room);
    const int32_t count = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), tokens.data() + start,
                                         static_cast<int32_t>(room), /*add_special=*/false, parseSpecial);
    if (count >= 0) {
      tokens.resize(start + static_cast<size_t>(count));
      return;
    }
    if (count == INT32_MIN) throw tooLong();
    room = static_cast<size_t>(-static_cast<int64_t>(count));
  }
}

std::vector<llama_token> LoadedModel::tokenize(const std::vector<ChatSegment>& segments, bool atStart) const {
  std::vector<llama_token> tokens;
  if (atStart && llama_vocab_get_add_bos(vocab_)) tokens.push_back(llama_vocab_bos(vocab_));
  for (const ChatSegment& segment : segments) {
    if (segment.text.size() < kRememberedBytes) {
      appendTokens(segment.text, segment.isMarkup, tokens);
      continue;
    }
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_withSeed(segment.text.data(), segment.text.size(),
                                                               segment.isMarkup ? 1 : 0));
    std::array<uint8_t, 16> digest;
    std::memcpy(digest.data(), canonical.digest, digest.size());
    {
      const std::lock_guard lock(rememberedMutex_);
      const auto found = std::find_if(remembered_.begin(), remembered_.end(), [&](const Remembered& known) {
        return known.bytes == segment.text.size() && known.digest == digest;
      });
      if (found != remembered_.end()) {
        tokens.insert(tokens.end(), found->tokens.begin(), found->tokens.end());
        std::rotate(found, found + 1, remembered_.end());
        continue;
      }
    }
    const size_t start = tokens.size();
    appendTokens(segment.text, segment.isMarkup, tokens);
    const std::lock_guard lock(rememberedMutex_);
    if (remembered_.size() == kRememberedSegments) remembered_.erase(remembered_.begin());
    remembered_.push_back({digest, segment.text.size(),
                           std::vector<llama_token>(tokens.begin() + static_cast<std::ptrdiff_t>(start), tokens.end())});
  }
  return tokens;
}

int64_t LoadedModel::fewestTokens(size_t bytes) const {
  std::call_once(longestPieceOnce_, [this] {
    const int32_t tokens = llama_vocab_n_tokens(vocab_);
    char buffer[512];
    for (llama_token token = 0; token < tokens; ++token) {
      const int32_t length = llama_token_to_piece(vocab_, token, buffer, sizeof buffer, 0, /*special=*/true);
      longestPieceBytes_ = std::max(longestPieceBytes_, static_cast<size_t>(length < 0 ? -length : length));
    }
  });
  return static_cast<int64_t>((bytes + longestPieceBytes_ - 1) / longestPieceBytes_);
}

std::string LoadedModel::piece(llama_token token) const {
  std::string bytes(16, '\0');
  for (;;) {
    const int32_t length = llama_token_to_piece(vocab_, token, bytes.data(), static_cast<int32_t>(bytes.size()),
                                                /*lstrip=*/0, /*special=*/false);
    if (length >= 0) {
      bytes.resize(static_cast<size_t>(length));
      return bytes;
    }
    bytes.resize(static_cast<size_t>(-static_cast<int64_t>(length)));
  }
}

}  // namespace platform::lm::llama
