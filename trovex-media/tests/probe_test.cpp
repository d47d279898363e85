/*
 * Checks the way from ffprobe's JSON to a MediaProbe: converting seconds to milliseconds, decoding
 * the document, filtering tags, and choosing streams and spans. The first tests call the
 * conversion, decoding and filter functions directly. The ProbeWithScript tests go through
 * probe_media, with a script that prints prepared JSON in place of ffprobe, so they also show how
 * errors of the lower steps come out at the top.
 */
#include "trovex-media/probe.h"

#include <gtest/gtest.h>

#include "trovex-media/tests/tool_scripts.h"

namespace trovex::media {
namespace {

using testing::TempDir;
using testing::write_script;

// Two kinds of error are kept apart. Text outside the number grammar is an invalid literal, while
// a well-formed number that is infinite, NaN or at least 100,000,000 s in size is an invalid
// duration. So "inf" and "1e400" get the second message and "infinite" the first, and "1e-400"
// simply underflows to 0.
TEST(SecondsText, GrammarAndRounding) {
  const struct {
    const char* text;
    std::int64_t ms;       // when `error` is null
    const char* error;
  } cases[] = {
      {"12.345", 12'345, nullptr},
      {"12.3456", 12'346, nullptr},
      {"0.0005", 1, nullptr},
      {"0.0004", 0, nullptr},
      {"-0.5", -500, nullptr},
      {"-0.0005", -1, nullptr},  // halves away from zero
      {"+3", 3'000, nullptr},
      {".25", 250, nullptr},
      {"7.", 7'000, nullptr},
      {"1e3", 1'000'000, nullptr},
      {"2.5E-3", 3, nullptr},
      {"1e-400", 0, nullptr},
      {"99999999.999", 99'999'999'999, nullptr},
      {"100000000", 0, "Invalid media duration/timestamp"},
      {"-100000000", 0, "Invalid media duration/timestamp"},
      {"1e400", 0, "Invalid media duration/timestamp"},
      {"inf", 0, "Invalid media duration/timestamp"},
      {"-Infinity", 0, "Invalid media duration/timestamp"},
      {"NaN", 0, "Invalid media duration/timestamp"},
      {"", 0, "cannot parse float from empty string"},
      {"N/A", 0, "invalid float literal"},
      {" 1", 0, "invalid float literal"},
      {"1 ", 0, "invalid float literal"},
      {"0x10", 0, "invalid float literal"},
      {".", 0, "invalid float literal"},
      {"1e", 0, "invalid float literal"},
      {"e5", 0, "invalid float literal"},
      {"+", 0, "invalid float literal"},
      {"--1", 0, "invalid float literal"},
      {"1_000", 0, "invalid float literal"},
      {"infinite", 0, "invalid float literal"},
  };
  // Rounding happens on the millisecond value: "2.5E-3" is 2.5 ms and becomes 3, "0.0004" is 0.4
  // ms and becomes 0. Blanks aren't trimmed, so " 1" and "1 " both fail.
  for (const auto& c : cases) {
    auto ms = seconds_text_to_ms(c.text);
    if (c.error) {
      ASSERT_FALSE(ms.has_value()) << c.text;
      EXPECT_EQ(ms.error().message(), c.error) << c.text;
      EXPECT_TRUE(ms.error().causes().empty());
    } else {
      ASSERT_TRUE(ms.has_value()) << c.text << ": " << ms.error().to_string();
      EXPECT_EQ(*ms, c.ms) << c.text;
    }
  }
}

TEST(ProbeJson, RefusedDocuments) {
  // 127 nested arrays. Placed inside the outer object they make 128 levels, which is one too many;
  // the shortened copy further down makes 127 and passes.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // The format with a text duration is required, and so are index and codec_type in a stream.
  // Known fields may appear once and must have the right type: index is an unsigned 32-bit
  // integer, so -1, 1.0 and 4294967296 (2^32) fail, and disposition values stop below 2^63. A null
  // is refused for tags and for the stream list.
  const char* cases[] = {
      R"({"format":{"duration":"1"}} x)",
      R"({"streams":[]})",
      R"({"format":{}})",
      R"({"format":{"duration":1.5}})",
      R"({"format":{"duration":null}})",
      R"({"format":{"duration":"1","duration":"2"}})",
      R"({"format":{"duration":"1"},"format":{"duration":"1"}})",
      R"({"format":{"duration":"1","tags":null}})",
      R"({"format":{"duration":"1","tags":{"title":3}}})",
      R"({"format":{"duration":"1","start_time":5}})",
      R"({"format":{"duration":"1"},"streams":null})",
      R"({"format":{"duration":"1"},"streams":[{"codec_type":"video"}]})",
      R"({"format":{"duration":"1"},"streams":[{"index":0}]})",
      R"({"format":{"duration":"1"},"streams":[{"index":-1,"codec_type":"video"}]})",
      R"({"format":{"duration":"1"},"streams":[{"index":1.0,"codec_type":"video"}]})",
      R"({"format":{"duration":"1"},"streams":[{"index":4294967296,"codec_type":"video"}]})",
      R"({"format":{"duration":"1"},"streams":[{"index":0,"codec_type":"video","width":"640"}]})",
      R"({"format":{"duration":"1"},"streams":[{"index":0,"codec_type":"video","disposition":{"default":0.5}}]})",
      R"({"format":{"duration":"1"},"streams":[{"index":0,"codec_type":"video","disposition":{"x":9223372036854775808}}]})",
      R"({"format":{"duration":"1"},"streams":[{"index":0,"index":1,"codec_type":"video"}]})",
      R"({"format":{"duration":"1"},"streams":[{"index":0,"codec_type":"video","tags":null}]})",
      R"([])",
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(decode_probe_json(text).has_value()) << text;
  const std::string too_deep = R"({"format":{"duration":"1"},"x":)" + deep + "}";
  EXPECT_FALSE(decode_probe_json(too_deep).has_value());
  // Dropping the first and last character of the 254 leaves 126 opening and 126 closing brackets,
  // still balanced.
  const std::string deep_enough = R"({"format":{"duration":"1"},"x":)" + deep.substr(1, 252) + "}";
  EXPECT_TRUE(decode_probe_json(deep_enough).has_value());
}

// Unknown fields are skipped whatever they contain. A null start_time or duration counts as
// absent. Inside tags and disposition, unlike in the fixed fields, a repeated key is allowed and
// the last value wins.
TEST(ProbeJson, LenientWhereTheFormatIs) {
  auto probe = decode_probe_json(R"( {"programs":[{"a":{"b":[1,null,"x"]}}],"format":{"duration":"2.5",
      "start_time":null,"tags":{"title":"a","title":"b"},"size":"x","nb_streams":2},
      "streams":[{"index":1,"codec_type":"audio","duration":null,"start_time":"0.1","width":0,
      "disposition":{"attached_pic":0,"default":1,"default":-2},"tags":{"language":"eng"},"extra":{}}]}
      	)");
  ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
  EXPECT_EQ(probe->format.duration, "2.5");
  EXPECT_FALSE(probe->format.start_time.has_value());
  EXPECT_EQ(probe->format.tags.at("title"), "b");
  ASSERT_EQ(probe->streams.size(), 1u);
  EXPECT_EQ(probe->streams[0].index, 1u);
  EXPECT_FALSE(probe->streams[0].duration.has_value());
  EXPECT_EQ(probe->streams[0].start_time, "0.1");
  EXPECT_EQ(probe->streams[0].disposition.at("default"), -2);
}

// The match is case-sensitive, "Title" is dropped, so tag names have to be lower-cased before they
// are passed in.
TEST(KeepMediaTag, ExactlyTheTenNames) {
  for (const char* kept : {"date", "title", "album", "genre", "track", "artist", "comment", "composer", "description",
                           "album_artist"})
    EXPECT_TRUE(keep_media_tag(kept)) << kept;
  for (const char* dropped : {"encoder", "Title", "language", "handler_name", "", "albumartist"})
    EXPECT_FALSE(keep_media_tag(dropped)) << dropped;
}

// ffprobe stand-in: prints the JSON it was given, whatever the arguments.
class ProbeWithScript : public ::testing::Test {
 protected:
  // The JSON goes through a file that the script prints with cat, so quotes and other special
  // characters in it never meet the shell.
  Result<MediaProbe> probe(const std::string& json, const MediaPolicy& policy = {}) {
    const auto body = dir_.write("probe.json", json);
    const auto ffprobe = write_script(dir_, "ffprobe", "cat '" + body.string() + "'");
    return probe_media(MediaTools{"/bin/false", ffprobe}, "clip.mp4", policy);
  }
  // format is a list of members without braces, while streams takes complete objects joined by
  // commas, or an empty string for none.
  static std::string doc(std::string format, std::string streams) {
    return R"({"format":{)" + format + R"(},"streams":[)" + streams + "]}";
  }
  TempDir dir_;
};

// The check works on rounded milliseconds and includes the limit: 10.000 s is exactly 10,000 and
// passes, 10.001 s does not. 0.0005 s rounds up to 1 ms and passes, while 0.0004 s rounds to 0 and
// counts as unknown, as a negative duration does.
TEST_F(ProbeWithScript, DurationWithinThePolicy) {
  MediaPolicy policy;
  policy.max_media_duration_ms = 10'000;
  const struct {
    const char* duration;
    const char* error;
  } cases[] = {
      {"10.000", nullptr},
      {"10.001", "Media duration exceeds policy or is unknown"},
      {"0.0005", nullptr},
      {"0.0004", "Media duration exceeds policy or is unknown"},
      {"-1", "Media duration exceeds policy or is unknown"},
      {"N/A", "invalid float literal"},
      {"inf", "Invalid media duration/timestamp"},
  };
  for (const auto& c : cases) {
    // An unreadable duration keeps the message of the seconds conversion, unlike a broken
    // document, which is reported under a general message with the reason as its cause.
    auto result = probe(doc(std::string(R"("duration":")") + c.duration + "\"", ""), policy);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.duration;
      EXPECT_EQ(result.error().message(), c.error) << c.duration;
    } else {
      ASSERT_TRUE(result.has_value()) << c.duration << ": " << result.error().to_string();
    }
  }
  auto no_format = probe(R"({"streams":[]})");
  ASSERT_FALSE(no_format.has_value());
  EXPECT_EQ(no_format.error().message(), "Invalid ffprobe JSON");
  EXPECT_EQ(no_format.error().causes().size(), 1u);
}

TEST_F(ProbeWithScript, NoStreams) {
  auto result = probe(doc(R"("duration":"4","start_time":"-0.5")", ""));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // The start is signed, since a file's timeline may begin before zero.
  EXPECT_EQ(result->start_ms, -500);
  EXPECT_EQ(result->duration_ms, 4'000u);
  EXPECT_FALSE(result->has_video);
  EXPECT_FALSE(result->has_audio);
  EXPECT_EQ(result->audio_start_ms, 0u);
  // The audio span covers the whole file even though there is no audio, so callers must look at
  // has_audio before using it.
  EXPECT_EQ(result->audio_end_ms, 4'000u);
}

// The first video stream that isn't an attached picture is taken, and the size check applies to
// that one alone. huge has 5,000 x 4,000 = 20,000,000 pixels, so the file is refused although
// small would fit. A stream that states no size is accepted with zeros.
TEST_F(ProbeWithScript, VideoStreamChoice) {
  const std::string cover = R"({"index":0,"codec_type":"video","width":600,"height":600,"disposition":{"attached_pic":1}})";
  const std::string real = R"({"index":1,"codec_type":"video","width":1280,"height":720,"disposition":{"attached_pic":0}})";
  const std::string huge = R"({"index":2,"codec_type":"video","width":5000,"height":4000})";
  const std::string small = R"({"index":3,"codec_type":"video","width":64,"height":64})";
  const std::string bare = R"({"index":4,"codec_type":"video"})";

  auto chosen = probe(doc(R"("duration":"1")", cover + "," + real));
  ASSERT_TRUE(chosen.has_value()) << chosen.error().to_string();
  EXPECT_TRUE(chosen->has_video);
  EXPECT_EQ(chosen->video_stream_index, 1u);
  EXPECT_EQ(chosen->width, 1280u);

  // Cover art alone doesn't make a video: has_video stays false, and index and width are left at
  // 0.
  auto only_cover = probe(doc(R"("duration":"1")", cover));
  ASSERT_TRUE(only_cover.has_value());
  EXPECT_FALSE(only_cover->has_video);
  EXPECT_EQ(only_cover->video_stream_index, 0u);
  EXPECT_EQ(only_cover->width, 0u);

  auto too_large = probe(doc(R"("duration":"1")", huge + "," + small));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(), "Video dimensions exceed 16M pixels");

  auto no_size = probe(doc(R"("duration":"1")", bare));
  ASSERT_TRUE(no_size.has_value());
  EXPECT_TRUE(no_size->has_video);
  EXPECT_EQ(no_size->video_stream_index, 4u);
  EXPECT_EQ(no_size->height, 0u);
}

// The span is the stream's start less the file's start, plus the stream's duration, cut to the
// file. With starts of 0.7 s and 1.0 s the offset is -300 ms, so the span begins at 0 and ends at
// -300 + 10,000 = 9,700. A stream starting at 12 s in a 10 s file gives 12,000 to 10,000, an end
// before the start, for which plan_audio_windows returns no windows.
TEST_F(ProbeWithScript, AudioSpanRelativeToTheStart) {
  const struct {
    const char* format;
    const char* stream;
    std::uint32_t start, end;
  } cases[] = {
      {R"("duration":"10")", R"("index":0,"codec_type":"audio")", 0, 10'000},
      {R"("duration":"10","start_time":"1.0")", R"("index":0,"codec_type":"audio","start_time":"0.7","duration":"10")",
       0, 9'700},
      {R"("duration":"10")", R"("index":0,"codec_type":"audio","start_time":"2","duration":"3")", 2'000, 5'000},
      {R"("duration":"10")", R"("index":0,"codec_type":"audio","start_time":"12","duration":"3")", 12'000, 10'000},
      {R"("duration":"10")", R"("index":0,"codec_type":"audio","start_time":"-5","duration":"3")", 0, 0},
      // A start far past the 32-bit range saturates.
      {R"("duration":"10")", R"("index":0,"codec_type":"audio","start_time":"9999999","duration":"1")", 4'294'967'295u,
       10'000},
  };
  for (const auto& c : cases) {
    // The added second audio stream starts at 1 s; no expected value shows it, so the first audio
    // stream is the one used.
    auto result = probe(doc(c.format, std::string("{") + c.stream + "}," + R"({"index":9,"codec_type":"audio","start_time":"1"})"));
    ASSERT_TRUE(result.has_value()) << c.stream << ": " << result.error().to_string();
    EXPECT_TRUE(result->has_audio);
    EXPECT_EQ(result->audio_start_ms, c.start) << c.stream;
    EXPECT_EQ(result->audio_end_ms, c.end) << c.stream;
  }
}

// Merging takes two steps. For one exact spelling the first source wins, the format before the
// streams, so "format title" beats "stream title" and artist "A" beats "later". The names are then
// lower-cased in byte order with later entries replacing earlier ones. Capitals sort first, so
// "genre" from the stream replaces "Genre" from the format.
TEST_F(ProbeWithScript, TagsMergedLowerCasedAndCut) {
  // Longer than the 2,048 that are kept of a value, so the comment comes back cut.
  const std::string long_value(3'000, 'v');
  auto result = probe(doc(R"("duration":"1","tags":{"title":"format title","encoder":"x","Genre":"G"})",
                          R"({"index":0,"codec_type":"video","tags":{"title":"stream title","ARTIST":"A","genre":"g"}},)"
                          R"({"index":1,"codec_type":"audio","tags":{"ARTIST":"later","comment":")" +
                              long_value + R"(","Title":"T"}})"));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const std::map<std::string, std::string> expected = {
      {"title", "format title"},  // "title" sorts after "Title"
      {"artist", "A"},
      {"genre", "g"},  // "genre" sorts after "Genre"
      {"comment", std::string(2'048, 'v')},
  };
  // Comparing whole maps also proves that encoder was dropped.
  EXPECT_EQ(result->tags, expected);
}

}  // namespace
}  // namespace trovex::media
