#include "platform/language_model/llama/token_stream.h"

#include <algorithm>

#include "platform/language_model/language_model.h"

namespace platform::lm::llama {
namespace {

// Large enough that a prompt is read at full speed, small enough that a
// cancelled turn stops soon and the compute buffers stay modest.
constexpr int64_t kBatchTokens = 512;

CancellationError cancelled() { return CancellationError("the turn was cancelled"); }

}  // namespace

TokenStream::TokenStream(std::shared_ptr<const LoadedModel> model) : model_(std::move(model)) {
  contextTokens_ = model_->contextTokens();
  batchTokens_ = std::min(kBatchTokens, contextTokens_);
  llama_context_params parameters = llama_context_default_params();
  parameters.n_ctx = static_cast<uint32_t>(contextTokens_);
  parameters.n_batch = static_cast<uint32_t>(batchTokens_);
  parameters.n_ubatch = static_cast<uint32_t>(batchTokens_);
  parameters.n_seq_max = 1;
  parameters.n_threads = model_->threads();
  parameters.n_threads_batch = model_->threads();
  parameters.abort_callback = &TokenStream::abortRequested;
  parameters.abort_callback_data = this;
  parameters.no_perf = true;
  context_ = llama_init_from_model(model_->model(), parameters);
  if (context_ == nullptr) {
    throw GenerationError(GenerationError::Case::assetsUnavailable, "the model's context cannot be allocated");
  }
  // llama.cpp rounds its allocation up to a multiple of 256 tokens; the
  // session's context stays the size it reports.
  contextTokens_ = std::min<int64_t>(contextTokens_, llama_n_ctx(context_));
  batchTokens_ = std::min<int64_t>(batchTokens_, llama_n_batch(context_));
}

TokenStream::~TokenStream() { llama_free(context_); }

bool TokenStream::abortRequested(void* stream) { return static_cast<TokenStream*>(stream)->stop_.stop_requested(); }

void TokenStream::read(const std::vector<llama_token>& tokens, std::stop_token stop) {
  if (static_cast<int64_t>(tokens.size()) > room()) {
    throw GenerationError(GenerationError::Case::exceededContextWindowSize,
                          "the conversation does not fit in the model's context of " +
                              std::to_string(contextTokens_) + " tokens");
  }
  stop_ = std::move(stop);
  for (size_t begin = 0; begin < tokens.size(); begin += static_cast<size_t>(batchTokens_)) {
    if (stop_.stop_requested()) throw cancelled();
    const size_t count = std::min(tokens.size() - begin, static_cast<size_t>(batchTokens_));
    // llama.cpp reads the batch's tokens without writing them.
    llama_batch batch = llama_batch_get_one(const_cast<llama_token*>(tokens.data() + begin), static_cast<int32_t>(count));
    const int32_t result = llama_decode(context_, batch);
    if (result == 2 || stop_.stop_requested()) throw cancelled();
    if (result == 1) {
      throw GenerationError(GenerationError::Case::exceededContextWindowSize, "the model's context is full");
    }
    if (result != 0) throw GenerationError(GenerationError::Case::decodingFailure, "the model failed to read the text");
    position_ += static_cast<int64_t>(count);
  }
}

void TokenStream::rewind(int64_t position) {
  llama_memory_seq_rm(llama_get_memory(context_), 0, static_cast<llama_pos>(position), -1);
  position_ = position;
}

llama_token TokenStream::sample(llama_sampler* sampler) { return llama_sampler_sample(sampler, context_, -1); }

}  // namespace platform::lm::llama
