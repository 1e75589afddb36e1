// A model file loaded into memory by llama.cpp: the weights (memory-mapped),
// the vocabulary and the chat template, loaded once per process and shared by
// the token counts and the session of the turn. Also the tokenizer.
// Thread-safety: immutable after loading; safe to share between threads.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "llama.h"
#include "platform/language_model/llama/chat_format.h"
#include "platform/language_model/llama/model_file.h"
#include "platform/language_model/llama/state_file.h"
#include "platform/language_model/llama/thread_tuning.h"

namespace platform::lm::llama {

class LoadedModel {
 public:
  // Called while the weights load with the fraction done (0 to 1); returning
  // false stops the load, which then fails.
  using LoadProgress = std::function<bool(float)>;
  // Whether the first session's context is made on a second thread as soon
  // as the weights are loaded, while the chat format reads the template and
  // the turn is counted and rendered (for a process that loads the model to
  // answer with it), or only when a session asks for it.
  enum class FirstContext { whenAsked, whileLoading };
  // The weights are mapped from the file `file` was read from (its `opened`
  // file; the path is opened only for a ModelFile without one). Throws
  // GenerationError (assetsUnavailable) when llama.cpp cannot load it or
  // `progress` stopped it.
  static std::shared_ptr<const LoadedModel> load(const ModelFile& file, const LoadProgress& progress = {},
                                                 FirstContext firstContext = FirstContext::whenAsked);
  ~LoadedModel();
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  const ModelFile& file() const { return file_; }
  // The identity of the very file the weights were mapped from (see
  // modelFileIdentity); std::nullopt when it could not be read.
  const std::optional<StateKey>& identity() const { return identity_; }
  llama_model* model() const { return model_; }
  const llama_vocab* vocab() const { return vocab_; }
  // The model's chat format: its own template, read by llama.cpp's chat layer.
  const ChatFormat& chatFormat() const { return *chatFormat_; }
  // The session's context size: the trained context, capped.
  int64_t contextTokens() const { return file_.contextTokens(); }
  // The thread count of each token: the physical cores this process may
  // use, fewer while others keep them busy (see thread_tuning.h); one for a
  // model this small, as waking more costs more than the little work there
  // is to share. Shared by the model's sessions, so a turn starts with what
  // the last one learnt.
  ThreadTuner& threadTuner() const { return *threadTuner_; }

  // The conversation rendered in the model's chat format with the answer's
  // turn open (ChatFormat::render). With `keep`, the rendering is also kept
  // until the next call for the same messages and the same tools (the same
  // tool objects) takes it instead of rendering again: the token counts
  // render the turn's whole conversation, and its session then reads that
  // rendering. One rendering is kept at a time, and only until the next
  // call.
  RenderedChat renderConversation(const std::vector<ChatMessage>& messages, const Tools& tools,
                                  bool keep = false) const;

  // The tokens of a rendered conversation; the model's beginning-of-text
  // token first when `atStart` and the model wants one. Throws
  // GenerationError (exceededContextWindowSize) for a text too long to count.
  // Each segment is tokenized on its own; the tokens of the last few long
  // segments are remembered, so that a turn's long texts (the instructions
  // with their history, a long prompt), counted first and then read, are
  // tokenized once.
  std::vector<llama_token> tokenize(const std::vector<ChatSegment>& segments, bool atStart) const;
  // No text of `bytes` bytes tokenizes to fewer tokens than this, so a text
  // far too long for the context is refused without reading it through.
  int64_t fewestTokens(size_t bytes) const;
  // The bytes a generated token stands for (empty for control tokens).
  std::string piece(llama_token token) const;
  bool endsGeneration(llama_token token) const { return llama_vocab_is_eog(vocab_, token); }

  // The parameters of a session's context: the model's context size, one
  // sequence, the thread count the tuner chooses now.
  llama_context_params contextParameters() const;
  // A new context made with contextParameters(), owned by the caller
  // (llama_free); nullptr when llama.cpp cannot make it. The first call
  // takes the context made while loading (FirstContext::whileLoading),
  // waiting for it if need be; a context that could not be made there is
  // tried again here.
  llama_context* makeContext() const;

 private:
  LoadedModel(ModelFile file, std::shared_ptr<std::FILE> open, std::optional<StateKey> identity, llama_model* model,
              FirstContext firstContext);
  // Waits for the context made while loading and frees it.
  void discardEarlyContext() const;
  void appendTokens(std::string_view text, bool parseSpecial, std::vector<llama_token>& tokens) const;

  ModelFile file_;
  std::shared_ptr<std::FILE> open_;  // the file the weights are mapped from
  std::optional<StateKey> identity_;
  llama_model* model_;
  const llama_vocab* vocab_;
  std::unique_ptr<ThreadTuner> threadTuner_;
  std::shared_ptr<const ChatFormat> chatFormat_;
  struct Remembered {
    std::array<uint8_t, 16> digest;  // of the text and how it was tokenized
    size_t bytes;
    std::vector<llama_token> tokens;
  };
  mutable std::mutex rememberedMutex_;
  mutable std::vector<Remembered> remembered_;  // the most recent last
  struct KeptRendering {
    std::vector<ChatMessage> messages;
    Tools tools;
    RenderedChat rendered;
  };
  mutable std::mutex keptMutex_;
  mutable std::optional<KeptRendering> kept_;
  // The context made while loading, until the first makeContext() takes it.
  mutable std::mutex earlyMutex_;
  mutable std::thread earlyMaker_;
  mutable llama_context* early_ = nullptr;
  mutable bool earlyTaken_ = false;
  mutable std::once_flag longestPieceOnce_;
  mutable size_t longestPieceBytes_ = 1;
};

}  // namespace platform::lm::llama
