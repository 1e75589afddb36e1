# Writes QUOR_COPYRIGHT_FILE, the copyright file of an installation and of the
# Debian package (machine-readable format 1.0): this project's files, and the
# licences of everything linked into the programs statically, taken from the
# very sources that are linked. Shared libraries bring their own copyright
# files through the packages they come from.

# Indents a licence text as the format wants it: one space, "." for blank lines.
function(quor_licence_body file out)
  file(READ "${file}" text)
  string(STRIP "${text}" text)
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text " ${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The copyright line of a licence file ("Copyright (c) 2023-2026 The ggml authors").
function(quor_copyright_line file out)
  file(STRINGS "${file}" lines REGEX "^Copyright")
  list(GET lines 0 line)
  string(REGEX REPLACE "^Copyright ([(][cC][)] )?" "" line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

quor_copyright_line("${QUOR_LLAMA_SOURCE_FOLDER}/LICENSE" QUOR_LLAMA_COPYRIGHT)
quor_licence_body("${QUOR_LLAMA_SOURCE_FOLDER}/LICENSE" QUOR_LLAMA_LICENCE)
quor_copyright_line("${QUOR_LLAMA_SOURCE_FOLDER}/vendor/cpp-httplib/LICENSE" QUOR_HTTPLIB_COPYRIGHT)

# FFmpeg's programs: its own libraries are linked into them statically; the
# libraries they load (dav1d, zlib) come with their packages.
set(QUOR_FFMPEG_COPYRIGHT "")
if(QUOR_HAVE_FFMPEG)
  set(quor_ffmpeg_source "Debian's ffmpeg source package")
  if(QUOR_FFMPEG_DEBIAN_VERSION)
    string(APPEND quor_ffmpeg_source " ${QUOR_FFMPEG_DEBIAN_VERSION}")
  endif()
  string(CONFIGURE [[

Files: libexec/quor/quor-ffmpeg libexec/quor/quor-ffprobe
Copyright: 2000-2025 the FFmpeg developers
License: LGPL-2.1+
Comment: FFmpeg, configured with --disable-gpl --disable-nonfree, from
 @quor_ffmpeg_source@; its libraries are linked into the two programs
 statically.
 .
 On Debian systems, the full text of the GNU Lesser General Public License
 version 2.1 can be found in /usr/share/common-licenses/LGPL-2.1.
]] QUOR_FFMPEG_COPYRIGHT @ONLY)
endif()

set(QUOR_COPYRIGHT_FILE "${CMAKE_BINARY_DIR}/licences/copyright")
configure_file("${CMAKE_SOURCE_DIR}/cmake/debian/copyright.in" "${QUOR_COPYRIGHT_FILE}" @ONLY)
