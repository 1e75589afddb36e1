# Makes the prebuilt quor-ffmpeg and quor-ffprobe available as the imported
# executables quor-ffmpeg and quor-ffprobe. tools/bootstrap.sh builds them once
# into the cache folder (tools/fetch_ffmpeg.sh); every build tree holds a copy
# in its own bin folder, beside the helpers, where they are signed and
# installed like the rest of the bundle.
option(QUOR_WITH_FFMPEG "Ship quor-ffmpeg and quor-ffprobe (built by tools/bootstrap.sh)" ON)

if(QUOR_WITH_FFMPEG)
  file(SHA256 "${CMAKE_SOURCE_DIR}/third_party/ffmpeg/configure.args" ffmpeg_config_hash)
  string(SUBSTRING "${ffmpeg_config_hash}" 0 12 ffmpeg_config_hash)
  set(QUOR_FFMPEG_BUILD "${QUOR_CACHE_FOLDER}/quor-ffmpeg-${ffmpeg_config_hash}.cmake" CACHE FILEPATH
      "The description of the prebuilt FFmpeg programs (written by tools/bootstrap.sh)")
  # A changed configuration names another file: the cached path follows it.
  if(NOT QUOR_FFMPEG_BUILD MATCHES "quor-ffmpeg-${ffmpeg_config_hash}\\.cmake$")
    set(QUOR_FFMPEG_BUILD "${QUOR_CACHE_FOLDER}/quor-ffmpeg-${ffmpeg_config_hash}.cmake" CACHE FILEPATH
        "The description of the prebuilt FFmpeg programs (written by tools/bootstrap.sh)" FORCE)
  endif()
  if(NOT EXISTS "${QUOR_FFMPEG_BUILD}")
    message(FATAL_ERROR "quor-ffmpeg is not built for this configuration: run tools/bootstrap.sh "
                        "(expected ${QUOR_FFMPEG_BUILD}), or configure with -DQUOR_WITH_FFMPEG=OFF")
  endif()
  include("${QUOR_FFMPEG_BUILD}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUOR_FFMPEG_BUILD}")

  # Copied at configure time: the build tree then always holds them, and a
  # new build in the cache configures afresh.
  foreach(program IN ITEMS ffmpeg ffprobe)
    string(TOUPPER "${program}" upper)
    set(built "${QUOR_${upper}_PROGRAM}")
    set(copy "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/quor-${program}")
    file(MAKE_DIRECTORY "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    file(COPY_FILE "${built}" "${copy}" ONLY_IF_DIFFERENT)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${built}")
    add_executable(quor-${program} IMPORTED GLOBAL)
    set_target_properties(quor-${program} PROPERTIES IMPORTED_LOCATION "${copy}")
  endforeach()
endif()
