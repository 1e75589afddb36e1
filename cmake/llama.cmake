# Makes llama.cpp's prebuilt static libraries available as llama::llama (and
# llama::internal, which adds its private headers). tools/bootstrap.sh builds
# them once into the cache folder; every configuration links that one build.
file(STRINGS "${CMAKE_SOURCE_DIR}/third_party/llama_cpp/pin.env" pinned_commit REGEX "^LLAMA_COMMIT=")
string(REPLACE "LLAMA_COMMIT=" "" pinned_commit "${pinned_commit}")

if(DEFINED ENV{QUOR_CACHE_DIR})
  set(default_cache "$ENV{QUOR_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(default_cache "$ENV{XDG_CACHE_HOME}/quor")
else()
  set(default_cache "$ENV{HOME}/.cache/quor")
endif()
set(QUOR_LLAMA_TARGETS "${default_cache}/quor-llama-targets-${pinned_commit}.cmake" CACHE FILEPATH
    "The imported-targets file of the prebuilt llama.cpp libraries (written by tools/bootstrap.sh)")

if(NOT EXISTS "${QUOR_LLAMA_TARGETS}")
  message(FATAL_ERROR "llama.cpp ${pinned_commit} is not built: run tools/bootstrap.sh "
                      "(expected ${QUOR_LLAMA_TARGETS})")
endif()
include("${QUOR_LLAMA_TARGETS}")
