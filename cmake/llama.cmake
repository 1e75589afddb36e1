# Makes llama.cpp's prebuilt static libraries available as llama::llama (and
# llama::internal, which adds its private headers). tools/bootstrap.sh builds
# them once into the cache folder; every configuration links that one build.
file(STRINGS "${CMAKE_SOURCE_DIR}/third_party/llama_cpp/pin.env" pinned_commit REGEX "^LLAMA_COMMIT=")
string(REPLACE "LLAMA_COMMIT=" "" pinned_commit "${pinned_commit}")

set(QUOR_LLAMA_TARGETS "${QUOR_CACHE_FOLDER}/quor-llama-targets-${pinned_commit}.cmake" CACHE FILEPATH
    "The imported-targets file of the prebuilt llama.cpp libraries (written by tools/bootstrap.sh)")

if(NOT EXISTS "${QUOR_LLAMA_TARGETS}")
  message(FATAL_ERROR "llama.cpp ${pinned_commit} is not built: run tools/bootstrap.sh "
                      "(expected ${QUOR_LLAMA_TARGETS})")
endif()
include("${QUOR_LLAMA_TARGETS}")

# QUOR_LLAMA_SOURCE_FOLDER: the pinned llama.cpp source these libraries were
# built from (the folder above their first include folder): its licences go
# into the copyright file, and the tests and fuzzers read its chat templates
# and vocabularies.
get_target_property(quor_llama_includes llama::llama INTERFACE_INCLUDE_DIRECTORIES)
list(GET quor_llama_includes 0 quor_llama_include)
get_filename_component(QUOR_LLAMA_SOURCE_FOLDER "${quor_llama_include}" DIRECTORY)
