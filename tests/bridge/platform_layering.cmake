# Fails when a source file of the platform layer includes a header of either
# program's core: the platform serves the core and must build without it, so
# that any program can pick any platform in its own entry point.
# Usage: cmake -DSOURCE_DIR=<repository root> -P platform_layering.cmake
file(GLOB_RECURSE platform_sources LIST_DIRECTORIES false
  "${SOURCE_DIR}/platform/*.h" "${SOURCE_DIR}/platform/*.cpp" "${SOURCE_DIR}/platform/*.c")
if(NOT platform_sources)
  message(FATAL_ERROR "no platform sources under ${SOURCE_DIR}/platform")
endif()
set(offenders "")
foreach(source IN LISTS platform_sources)
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](quor_ai_helper|quor_keychain)/")
  foreach(line IN LISTS includes)
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
    string(APPEND offenders "  ${relative}: ${line}\n")
  endforeach()
endforeach()
if(offenders)
  message(FATAL_ERROR "the platform layer includes a program's core:\n${offenders}")
endif()
