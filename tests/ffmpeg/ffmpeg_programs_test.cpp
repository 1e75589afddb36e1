// quor-ffmpeg and quor-ffprobe as a host meets them: the components they
// report (exactly, nothing missing and nothing extra), clips made by their
// own sources through every encoder they ship and probed back, the libraries
// they load, and the programs signed like the rest of the bundle.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/security/child_process.h"
#include "tests/security/test_certificates.h"
#include "tests/support/scratch_folder.h"

namespace {

using platform::security::testing::ProcessResult;
using platform::security::testing::TestCertificates;
using Names = std::set<std::string>;

ProcessResult run(std::vector<std::string> arguments) { return platform::security::testing::run(arguments); }

ProcessResult ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {QUOR_FFMPEG, "-hide_banner", "-nostdin"});
  return run(arguments);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), {}};
}

Names words(const std::string& text) {
  const auto all = fields(text);
  return {all.begin(), all.end()};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The listings of -decoders, -encoders (a legend, a line of dashes, then
// "FLAGS name description") and of -demuxers, -muxers, -devices (the same
// with " --").
Names afterDashes(const std::string& out) {
  Names names;
  bool listing = false;
  for (const auto& line : lines(out)) {
    const auto parts = fields(line);
    if (!listing) {
      listing = parts.size() == 1 && parts[0].find_first_not_of('-') == std::string::npos;
      continue;
    }
    // Format lines start with two flag columns that may both be blank.
    if (line.size() > 4 && line[0] == ' ' && (line[1] == 'D' || line[1] == ' ') &&
        (line[2] == 'E' || line[2] == ' ') && line[3] == ' ') {
      names.insert(fields(line.substr(4)).at(0));
    } else if (parts.size() >= 2) {
      names.insert(parts[1]);
    }
  }
  return names;
}

// -filters: "FLAGS name INPUTS->OUTPUTS description" after a legend.
Names filterNames(const std::string& out) {
  Names names;
  for (const auto& line : lines(out)) {
    const auto parts = fields(line);
    if (parts.size() >= 3 && parts[2].find("->") != std::string::npos) names.insert(parts[1]);
  }
  return names;
}

// -bsfs, -hwaccels: a title line, then one name per line.
Names namesAfterTitle(const std::string& out) {
  Names names;
  const auto all = lines(out);
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto parts = fields(all[i]);
    if (!parts.empty()) names.insert(parts[0]);
  }
  return names;
}

// -protocols: "Input:" and "Output:" sections; `section` picks one.
Names protocolNames(const std::string& out, const std::string& section) {
  Names names;
  bool inSection = false;
  for (const auto& line : lines(out)) {
    const auto parts = fields(line);
    if (parts.size() != 1) continue;
    if (parts[0] == "Input:" || parts[0] == "Output:") {
      inSection = parts[0] == section + ":";
    } else if (inSection) {
      names.insert(parts[0]);
    }
  }
  return names;
}

// -buildconf: the configure arguments, one per line, after "configuration:".
Names buildConfiguration(const std::string& out) {
  Names arguments;
  bool listing = false;
  for (const auto& line : lines(out)) {
    const auto parts = fields(line);
    if (parts.size() == 1 && parts[0] == "configuration:") {
      listing = true;
    } else if (listing && !parts.empty()) {
      // configure's record quotes component lists as a shell would.
      auto argument = parts[0];
      std::erase(argument, '\'');
      arguments.insert(argument);
    }
  }
  return arguments;
}

std::string describe(const Names& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
  return text.empty() ? "(none)" : text;
}

struct ComponentRow {
  std::string name;
  std::vector<std::string> arguments;
  Names (*parse)(const std::string&);
  Names expected;
  bool inFfprobe = true;  // ffprobe shares the option
};

void PrintTo(const ComponentRow& row, std::ostream* out) { *out << row.name; }

// What the shipped programs must contain. The names are the ones the
// programs print, which differ from configure's component names in a few
// places (movtext encodes as mov_text, msmpeg4v3 decodes as msmpeg4, the
// pcm_* muxers are s16le and f32le, mov and matroska demux under their
// family names). Components that FFmpeg itself adds for those asked for
// are listed on a line of their own; docs/ffmpeg.md names each one. The
// programs print no list of parsers: the build configuration names them.
const std::vector<ComponentRow>& componentRows() {
  static const std::vector<ComponentRow> rows = {
      {"decoders",
       {"-decoders"},
       afterDashes,
       words("h264 hevc vp8 vp9 libdav1d mpeg2video mpeg4 vc1 msmpeg4 wmv3 mjpeg ffv1 png rawvideo "
             "wrapped_avframe aac aac_latm ac3 eac3 flac opus vorbis mp3 mp3float pcm_s16le pcm_s24le "
             "pcm_s32le pcm_f32le pcm_f64le pcm_bluray pcm_dvd truehd mlp dca alac wmav2 wmapro adpcm_ms "
             "ass ssa subrip srt webvtt mov_text text dvdsub dvbsub pgssub "
             "h263")},
      {"encoders",
       {"-encoders"},
       afterDashes,
       words("aac mjpeg ffv1 png pcm_s16le pcm_f32le srt subrip ass ssa webvtt mov_text wrapped_avframe")},
      {"demuxers",
       {"-demuxers"},
       afterDashes,
       words("matroska,webm mov,mp4,m4a,3gp,3g2,mj2 mpegts avi flv hls ogg flac mp3 aac ac3 eac3 dts truehd "
             "wav srt ass webvtt concat image2 data "
             "lavfi")},
      {"muxers",
       {"-muxers"},
       afterDashes,
       words("mp4 mov segment hls matroska null image2 mjpeg wav s16le f32le srt ass webvtt data "
             "mpegts adts latm")},
      {"input devices", {"-devices"}, afterDashes, words("lavfi")},
      {"bitstream filters",
       {"-bsfs"},
       namesAfterTitle,
       words("h264_mp4toannexb hevc_mp4toannexb aac_adtstoasc extract_extradata setts h264_metadata "
             "hevc_metadata vp9_superframe_split av1_frame_split av1_frame_merge null "
             "pgs_frame_merge vp9_superframe")},
      {"input protocols",
       {"-protocols"},
       [](const std::string& out) { return protocolNames(out, "Input"); },
       words("file pipe http tcp data subfile")},
      {"output protocols",
       {"-protocols"},
       [](const std::string& out) { return protocolNames(out, "Output"); },
       words("file pipe http tcp")},
      {"filters",
       {"-filters"},
       filterNames,
       words("scale format fps null anull aresample aformat atrim trim setpts asetpts select aselect tonemap "
             "colorspace hwupload hwdownload color testsrc testsrc2 sine anullsrc noise overlay split asplit "
             "volume pan channelmap amerge setparams setsar "
             "abuffer abuffersink buffer buffersink hflip vflip transpose")},
      {"hardware acceleration methods", {"-hwaccels"}, namesAfterTitle, {}, false},
      {"build configuration",
       {"-buildconf"},
       buildConfiguration,
       words("--cc=gcc --cxx=g++ --disable-gpl --disable-nonfree --disable-autodetect --disable-doc "
             "--disable-debug --disable-ffplay --disable-everything --enable-pthreads --enable-asm "
             "--enable-network --enable-zlib --enable-libdav1d --enable-indev=lavfi --enable-static "
             "--disable-shared --toolchain=hardened "
             "--enable-decoder=h264,hevc,vp8,vp9,libdav1d,mpeg2video,mpeg4,vc1,msmpeg4v3,wmv3,mjpeg,ffv1,png,"
             "rawvideo,wrapped_avframe,aac,aac_latm,ac3,eac3,flac,opus,vorbis,mp3,mp3float,pcm_s16le,pcm_s24le,"
             "pcm_s32le,pcm_f32le,pcm_f64le,pcm_bluray,pcm_dvd,truehd,mlp,dca,alac,wmav2,wmapro,adpcm_ms,ass,ssa,"
             "subrip,srt,webvtt,movtext,text,dvdsub,dvbsub,pgssub "
             "--enable-encoder=aac,mjpeg,ffv1,png,pcm_s16le,pcm_f32le,srt,subrip,ass,ssa,webvtt,movtext,"
             "wrapped_avframe "
             "--enable-demuxer=matroska,mov,mpegts,avi,flv,hls,ogg,flac,mp3,aac,ac3,eac3,dts,truehd,wav,srt,ass,"
             "webvtt,concat,image2,data "
             "--enable-muxer=mp4,mov,segment,hls,matroska,null,image2,mjpeg,wav,pcm_s16le,pcm_f32le,srt,ass,"
             "webvtt,data "
             "--enable-parser=h264,hevc,vp8,vp9,av1,mpeg4video,mpegvideo,vc1,aac,aac_latm,ac3,flac,opus,vorbis,"
             "mpegaudio,dca,mlp "
             "--enable-bsf=h264_mp4toannexb,hevc_mp4toannexb,aac_adtstoasc,extract_extradata,setts,h264_metadata,"
             "hevc_metadata,vp9_superframe_split,av1_frame_split,av1_frame_merge,null "
             "--enable-protocol=file,pipe,http,tcp,data,subfile "
             "--enable-filter=scale,format,fps,null,anull,aresample,aformat,atrim,trim,setpts,asetpts,select,"
             "aselect,tonemap,colorspace,hwupload,hwdownload,color,testsrc,testsrc2,sine,anullsrc,noise,overlay,"
             "split,asplit,volume,pan,channelmap,amerge,setparams,setsar")},
  };
  return rows;
}

class ComponentListTest : public ::testing::TestWithParam<ComponentRow> {};

TEST_P(ComponentListTest, ReportsExactlyTheShippedComponents) {
  const auto& row = GetParam();
  for (const std::string program : {QUOR_FFMPEG, QUOR_FFPROBE}) {
    if (program == QUOR_FFPROBE && !row.inFfprobe) continue;
    SCOPED_TRACE(program);
    std::vector<std::string> arguments = {program, "-hide_banner"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const auto result = run(arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // -buildconf writes to standard error, the listings to standard output.
    const auto reported = row.parse(result.out + result.err);
    Names missing;
    Names extra;
    std::set_difference(row.expected.begin(), row.expected.end(), reported.begin(), reported.end(),
                        std::inserter(missing, missing.end()));
    std::set_difference(reported.begin(), reported.end(), row.expected.begin(), row.expected.end(),
                        std::inserter(extra, extra.end()));
    EXPECT_TRUE(missing.empty() && extra.empty())
        << row.name << ": missing " << describe(missing) << "; extra " << describe(extra);
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ComponentListTest, ::testing::ValuesIn(componentRows()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST(FfmpegPrograms, AreLgplBuilds) {
  const auto result = ffmpeg({"-L"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("GNU Lesser General Public"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("GNU General Public License as published"), std::string::npos) << result.out;
}

// FFmpeg's own libraries are linked in; only dav1d (Debian ships no static
// archive of it), zlib and the C library are loaded at run time.
TEST(FfmpegPrograms, LoadOnlyDav1dZlibAndTheCLibrary) {
  for (const char* program : {QUOR_FFMPEG, QUOR_FFPROBE}) {
    SCOPED_TRACE(program);
    const auto result = run({"readelf", "--dynamic", "--wide", program});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    Names needed;
    for (const auto& line : lines(result.out)) {
      const auto open = line.find("(NEEDED)");
      if (open == std::string::npos) continue;
      const auto start = line.find('[');
      const auto end = line.find(".so", start);
      ASSERT_NE(end, std::string::npos) << line;
      needed.insert(line.substr(start + 1, end - start - 1));
    }
    EXPECT_EQ(describe(needed), describe(words("libdav1d libz libm libc")));
  }
}

// One clip per row, made by the program's own sources (testsrc, sine, or a
// subtitle file), encoded with one shipped encoder into a container that
// holds it, then probed with quor-ffprobe.
enum class Input { video, audio, videoAndAudio, subtitles };

struct TranscodeRow {
  std::string name;
  Input input;
  std::vector<std::string> arguments;  // between the inputs and the output
  std::string output;                  // file name in the scratch folder
  std::string probe;                   // the file to probe when not the output
  std::string probed;                  // quor-ffprobe's stream lines, one per stream
};

void PrintTo(const TranscodeRow& row, std::ostream* out) { *out << row.name; }

const char kSubtitles[] =
    "1\n00:00:00,000 --> 00:00:01,500\nFirst line\n\n"
    "2\n00:00:02,000 --> 00:00:03,250\nSecond line\nwith two rows\n\n";

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(subtitles()) << kSubtitles; }
  std::string file(const std::string& name) const { return (scratch / name).string(); }
  std::string subtitles() const { return file("in.srt"); }

  std::vector<std::string> inputs(Input input) const {
    const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1"};
    const std::vector<std::string> audio = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"};
    switch (input) {
      case Input::video:
        return video;
      case Input::audio:
        return audio;
      case Input::videoAndAudio: {
        auto both = video;
        both.insert(both.end(), audio.begin(), audio.end());
        return both;
      }
      case Input::subtitles:
        return {"-i", subtitles()};
    }
    return {};
  }

  static ProcessResult probeStreams(const std::string& path) {
    return run({QUOR_FFPROBE, "-v", "error", "-show_entries",
                "stream=codec_name,codec_type,width,height,sample_rate,channels", "-of", "csv=p=0", path});
  }

  const test_support::ScratchFolder scratch{"quor-ffmpeg-test"};
};

class TranscodeTest : public ScratchTest, public ::testing::WithParamInterface<TranscodeRow> {};

TEST_P(TranscodeTest, EncodesAndProbesBack) {
  const auto& row = GetParam();
  auto arguments = inputs(row.input);
  arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
  arguments.push_back(file(row.output));
  const auto encoded = ffmpeg(arguments);
  ASSERT_EQ(encoded.exitStatus, 0) << encoded.err;

  const auto probed = probeStreams(file(row.probe.empty() ? row.output : row.probe));
  ASSERT_EQ(probed.exitStatus, 0) << probed.err;
  EXPECT_EQ(probed.out, row.probed);
  EXPECT_EQ(probed.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, TranscodeTest,
    ::testing::Values(
        TranscodeRow{"aac_in_mp4", Input::audio, {"-c:a", "aac", "-b:a", "64k"}, "out.mp4", "", "aac,audio,48000,1\n"},
        TranscodeRow{"mjpeg_and_aac_in_mov",
                     Input::videoAndAudio,
                     {"-c:v", "mjpeg", "-c:a", "aac"},
                     "out.mov",
                     "",
                     "mjpeg,video,160,120\naac,audio,48000,1\n"},
        TranscodeRow{"ffv1_and_pcm_in_matroska",
                     Input::videoAndAudio,
                     {"-c:v", "ffv1", "-c:a", "pcm_s16le"},
                     "out.mkv",
                     "",
                     "ffv1,video,160,120\npcm_s16le,audio,48000,1\n"},
        TranscodeRow{"png_as_image", Input::video, {"-frames:v", "1", "-c:v", "png"}, "out.png", "",
                     "png,video,160,120\n"},
        TranscodeRow{"png_in_matroska", Input::video, {"-c:v", "png"}, "png.mkv", "", "png,video,160,120\n"},
        TranscodeRow{"pcm_s16le_in_wav", Input::audio, {"-c:a", "pcm_s16le"}, "out.wav", "",
                     "pcm_s16le,audio,48000,1\n"},
        TranscodeRow{"pcm_f32le_in_wav", Input::audio, {"-c:a", "pcm_f32le"}, "f32.wav", "",
                     "pcm_f32le,audio,48000,1\n"},
        TranscodeRow{"aac_in_hls",
                     Input::audio,
                     {"-c:a", "aac", "-f", "hls", "-hls_time", "0.5", "-hls_list_size", "0"},
                     "out.m3u8",
                     "",
                     // The playlist is a program: its stream is listed under it, then on its own.
                     "aac,audio,48000,1\n\naac,audio,48000,1\n"},
        TranscodeRow{"pcm_in_segments",
                     Input::audio,
                     {"-c:a", "pcm_s16le", "-f", "segment", "-segment_time", "0.5"},
                     "segment%03d.wav",
                     "segment001.wav",
                     "pcm_s16le,audio,48000,1\n"},
        TranscodeRow{"srt", Input::subtitles, {"-c:s", "srt"}, "out.srt", "", "subrip,subtitle,N/A,N/A\n"},
        TranscodeRow{"subrip", Input::subtitles, {"-c:s", "subrip"}, "subrip.srt", "", "subrip,subtitle,N/A,N/A\n"},
        TranscodeRow{"ass", Input::subtitles, {"-c:s", "ass"}, "out.ass", "", "ass,subtitle,N/A,N/A\n"},
        TranscodeRow{"ssa_in_matroska", Input::subtitles, {"-c:s", "ssa"}, "ssa.mkv", "", "ass,subtitle,N/A,N/A\n"},
        TranscodeRow{"webvtt", Input::subtitles, {"-c:s", "webvtt"}, "out.vtt", "", "webvtt,subtitle,N/A,N/A\n"},
        TranscodeRow{"mov_text_in_mp4", Input::subtitles, {"-c:s", "mov_text"}, "text.mp4", "",
                     "mov_text,subtitle,N/A,N/A\n"}),
    [](const auto& info) { return info.param.name; });

using RoundTripTest = ScratchTest;

// Lossless paths give back exactly what went in: a frame through FFV1 in
// Matroska equals the same frame written straight to PNG, and subtitles
// through SubRip come back with the same cues, times and text (a line break
// inside a cue is written as CR LF, as FFmpeg's SubRip writer does).
TEST_F(RoundTripTest, Ffv1KeepsEveryPixel) {
  const std::vector<std::string> frame = {"-vf", "select=eq(n\\,7)", "-frames:v", "1", "-c:v", "png"};
  auto direct = inputs(Input::video);
  direct.insert(direct.end(), frame.begin(), frame.end());
  direct.push_back(file("direct.png"));
  ASSERT_EQ(ffmpeg(direct).exitStatus, 0);

  auto lossless = inputs(Input::video);
  lossless.insert(lossless.end(), {"-c:v", "ffv1", file("lossless.mkv")});
  ASSERT_EQ(ffmpeg(lossless).exitStatus, 0);
  std::vector<std::string> decoded = {"-i", file("lossless.mkv")};
  decoded.insert(decoded.end(), frame.begin(), frame.end());
  decoded.push_back(file("decoded.png"));
  const auto result = ffmpeg(decoded);
  ASSERT_EQ(result.exitStatus, 0) << result.err;

  const auto expected = readFile(file("direct.png"));
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(readFile(file("decoded.png")) == expected);
}

TEST_F(RoundTripTest, SubRipComesBackUnchanged) {
  const auto result = ffmpeg({"-i", subtitles(), "-c:s", "srt", file("out.srt")});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(readFile(file("out.srt")),
            "1\n00:00:00,000 --> 00:00:01,500\nFirst line\n\n"
            "2\n00:00:02,000 --> 00:00:03,250\nSecond line\r\nwith two rows\n\n");
}

// wrapped_avframe carries decoded frames in memory: only the null muxer
// takes it.
TEST(FfmpegPrograms, WrappedFramesReachTheNullMuxer) {
  const auto result = ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v",
                              "wrapped_avframe", "-f", "null", "-"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.err.find("wrapped_avframe"), std::string::npos) << result.err;
}

// The programs are signed like the rest of the bundle: a signed copy
// verifies against the signing certificate, runs as before, and a change
// after signing is refused.
TEST(FfmpegPrograms, SignLikeTheRestOfTheBundle) {
  const TestCertificates certificates;
  const test_support::ScratchFolder scratch{"quor-ffmpeg-test"};
  struct Row {
    std::string program;
    std::string identifier;
  };
  for (const auto& row : {Row{QUOR_FFMPEG, "org.quor.ffmpeg"}, Row{QUOR_FFPROBE, "org.quor.ffprobe"}}) {
    SCOPED_TRACE(row.program);
    const auto copy = (scratch / std::filesystem::path(row.program).filename().string()).string();
    std::filesystem::copy_file(row.program, copy);
    const auto signature = run({QUOR_CODESIGN, "sign", "--identifier", row.identifier, "--cert",
                                certificates.certificate("signer"), "--key", certificates.key("signer"), copy});
    ASSERT_EQ(signature.exitStatus, 0) << signature.err;

    const auto verified = run({QUOR_CODESIGN, "verify", "--requirement", certificates.requirement("signer"), copy});
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;
    EXPECT_EQ(verified.out, copy + ": valid and satisfies its requirement\n");
    const auto displayed = run({QUOR_CODESIGN, "display", copy});
    EXPECT_EQ(displayed.out, "Identifier=" + row.identifier + "\nTeamIdentifier=none\nLeafCertificateSHA1=" +
                                 certificates.fingerprint("signer") + "\n");

    const auto original = run({row.program, "-hide_banner", "-encoders"});
    const auto signedRun = run({copy, "-hide_banner", "-encoders"});
    EXPECT_EQ(signedRun.exitStatus, 0) << signedRun.err;
    EXPECT_EQ(signedRun.out, original.out);

    auto bytes = readFile(copy);
    bytes.at(bytes.size() / 3) ^= 0x01;
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << bytes;
    const auto tampered = run({QUOR_CODESIGN, "verify", "--requirement", certificates.requirement("signer"), copy});
    EXPECT_EQ(tampered.exitStatus, 1);
    EXPECT_EQ(tampered.err, copy + ": invalid signature: the program's bytes do not match its code directory\n");
  }
}

}  // namespace
