/*
 * Runs ffprobe on a media file and turns its JSON into the few numbers and tags that indexing
 * needs. The output passes through three stages: strict parsing, decoding into records that still
 * hold times as text, and derivation of a MediaProbe with times in milliseconds. The derivation
 * fixes the container's duration and start first, because the audio span is measured against both.
 * An error at any stage ends the probe, so a caller never sees a partly filled result.
 */
#include "trovex-media/probe.h"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json_reader.h"
#include "base/text.h"
#include "trovex-media/tool_runner.h"

namespace trovex::media {

namespace {

using json::StrictValue;
using Kind = StrictValue::Kind;

// Keeps milliseconds below 10^11 in magnitude, so the conversion to 64 bits and the later sums of
// a few such values cannot overflow.
constexpr double kMaxSeconds = 100'000'000.0;

// Lower-case names compared exactly, so a key has to be lower-cased before the lookup.
constexpr std::array<std::string_view, 10> kKeptTags = {
    "date", "title", "album", "genre", "track", "artist", "comment", "composer", "description", "album_artist",
};

// ------------------------------------------------------------ JSON records

std::unexpected<Error> invalid(std::string_view record, std::string_view member, std::string_view expected) {
  return failf("{}.{}: expected {}", record, member, expected);
}

// The record's member `name`: absent (nullptr), or refused when repeated.
Result<const StrictValue*> member_of(const StrictValue& object, std::string_view record, std::string_view name) {
  const json::UniqueMember found = object.unique_member(name);
  // Repetition is tested before the value is handed out, so no caller has to choose between two
  // copies.
  if (found.repeated) return failf("{}: duplicate member \"{}\"", record, name);
  return found.value;
}

// Takes the nullptr that member_of returns for an absent member and turns it into an error, which
// makes the member required.
Result<std::string> text_member(const StrictValue* value, std::string_view record, std::string_view name) {
  if (value == nullptr) return failf("{}: missing member \"{}\"", record, name);
  if (!value->is(Kind::kString)) return invalid(record, name, "a string");
  return value->text;
}

// A text where JSON null means absent.
Result<std::optional<std::string>> optional_text(const StrictValue* value, std::string_view record,
                                                 std::string_view name) {
  if (value == nullptr || value->is(Kind::kNull)) return std::optional<std::string>();
  if (!value->is(Kind::kString)) return invalid(record, name, "a string or null");
  return std::optional<std::string>(value->text);
}

Result<std::uint32_t> u32_member(const StrictValue& value, std::string_view record, std::string_view name) {
  // The upper bound is tested before the cast: 4,294,967,295 passes, while 4,294,967,296 is
  // refused instead of wrapping to 0.
  if (value.is(Kind::kUnsigned) && value.unsigned_number <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(value.unsigned_number);
  if (value.is(Kind::kInteger) && value.integer_number == 0) return 0u;  // "-0"
  return invalid(record, name, "an unsigned 32-bit integer");
}

Result<std::map<std::string, std::string>> text_map(const StrictValue* value, std::string_view record,
                                                    std::string_view name) {
  std::map<std::string, std::string> out;
  // An absent map is an empty one, but a JSON null is refused, unlike in optional_text.
  if (value == nullptr) return out;
  if (!value->is(Kind::kObject)) return invalid(record, name, "an object of strings");
  for (const auto& m : value->members) {
    if (!m.value.is(Kind::kString)) return invalid(record, name, "an object of strings");
    out.insert_or_assign(m.name, m.value.text);  // a repeated key keeps its last value
  }
  return out;
}

Result<std::map<std::string, std::int64_t>> integer_map(const StrictValue* value, std::string_view record,
                                                        std::string_view name) {
  std::map<std::string, std::int64_t> out;
  if (value == nullptr) return out;
  if (!value->is(Kind::kObject)) return invalid(record, name, "an object of integers");
  for (const auto& m : value->members) {
    std::int64_t number = 0;
    // The reader has separate kinds for signed and unsigned numbers, so both are accepted here. An
    // unsigned value above 9,223,372,036,854,775,807 is refused because the cast would change it.
    if (m.value.is(Kind::kInteger)) {
      number = m.value.integer_number;
    } else if (m.value.is(Kind::kUnsigned) &&
               m.value.unsigned_number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      number = static_cast<std::int64_t>(m.value.unsigned_number);
    } else {
      return invalid(record, name, "an object of signed 64-bit integers");
    }
    out.insert_or_assign(m.name, number);
  }
  return out;
}

Result<ProbeFormat> decode_format(const StrictValue& value) {
  if (!value.is(Kind::kObject)) return fail("format: expected an object");
  ProbeFormat format;
  // The inner TROVEX_TRY finds the member and refuses a repeated one; the outer one checks its
  // type. Members are taken in a fixed order, so the first bad one in that order names the error.
  format.duration = TROVEX_TRY(text_member(TROVEX_TRY(member_of(value, "format", "duration")), "format", "duration"));
  format.start_time =
      TROVEX_TRY(optional_text(TROVEX_TRY(member_of(value, "format", "start_time")), "format", "start_time"));
  format.tags = TROVEX_TRY(text_map(TROVEX_TRY(member_of(value, "format", "tags")), "format", "tags"));
  return format;
}

Result<ProbeStream> decode_stream(const StrictValue& value) {
  constexpr std::string_view r = "stream";
  if (!value.is(Kind::kObject)) return fail("streams: expected an array of objects");
  ProbeStream stream;
  const StrictValue* index = TROVEX_TRY(member_of(value, r, "index"));
  // u32_member takes a reference, so absence must be ruled out before the pointer is followed.
  if (index == nullptr) return failf("{}: missing member \"index\"", r);
  stream.index = TROVEX_TRY(u32_member(*index, r, "index"));
  stream.codec_type = TROVEX_TRY(text_member(TROVEX_TRY(member_of(value, r, "codec_type")), r, "codec_type"));
  // Without a width the field stays 0, as suits a stream that has no picture; a width that is
  // present must still be a valid number.
  if (const StrictValue* width = TROVEX_TRY(member_of(value, r, "width")))
    stream.width = TROVEX_TRY(u32_member(*width, r, "width"));
  if (const StrictValue* height = TROVEX_TRY(member_of(value, r, "height")))
    stream.height = TROVEX_TRY(u32_member(*height, r, "height"));
  stream.duration = TROVEX_TRY(optional_text(TROVEX_TRY(member_of(value, r, "duration")), r, "duration"));
  stream.start_time = TROVEX_TRY(optional_text(TROVEX_TRY(member_of(value, r, "start_time")), r, "start_time"));
  stream.tags = TROVEX_TRY(text_map(TROVEX_TRY(member_of(value, r, "tags")), r, "tags"));
  stream.disposition = TROVEX_TRY(integer_map(TROVEX_TRY(member_of(value, r, "disposition")), r, "disposition"));
  return stream;
}

std::string failure_text(const json::ReadFailure& failure) {
  switch (failure.kind) {
    case json::ReadFailureKind::kNulByte: return fmt::format("NUL byte at offset {}", failure.position);
    case json::ReadFailureKind::kTrailingData: return fmt::format("trailing data at offset {}", failure.position);
    case json::ReadFailureKind::kTooDeep: return "nested more than 127 levels";
    default: return failure.detail.empty() ? std::string("invalid JSON") : failure.detail;
  }
}

// ------------------------------------------------------------ seconds

// An optional sign, then digits with an optional fraction (or a fraction
// alone) and an optional exponent, or the words for infinity and
// not-a-number in any letter case.
bool is_seconds_literal(std::string_view rest) {
  // One sign at most is removed: "+-5" leaves "-5", which has no digit where the mantissa should
  // start and is refused.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  const std::string word = ascii_lower(rest);
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  // Moves p past a run of digits and returns its length, so that 0 tells the caller that none were
  // there.
  auto digits = [&](std::size_t& p) {
    const std::size_t from = p;
    while (p < rest.size() && rest[p] >= '0' && rest[p] <= '9') ++p;
    return p - from;
  };
  std::size_t p = 0;
  std::size_t mantissa = digits(p);
  if (p < rest.size() && rest[p] == '.') {
    ++p;
    mantissa += digits(p);
  }
  // Digits on either side of the point suffice: "5." and ".5" pass, while "." and "e5" count none
  // and fail.
  if (mantissa == 0) return false;
  if (p < rest.size() && (rest[p] == 'e' || rest[p] == 'E')) {
    ++p;
    if (p < rest.size() && (rest[p] == '+' || rest[p] == '-')) ++p;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (digits(p) == 0) return false;
  }
  // Anything left over refuses the text: "12s" stops at position 2 of 3.
  return p == rest.size();
}

Result<double> parse_seconds(std::string_view text) {
  if (text.empty()) return fail("cannot parse float from empty string");
  if (!is_seconds_literal(text)) return fail("invalid float literal");
  std::string_view number = text;
  // std::from_chars accepts a leading minus but not a plus, so a plus that the grammar allowed is
  // dropped first.
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // std::from_chars leaves the value untouched when out of range. With strtod, "1e400" becomes
  // infinity, which seconds_text_to_ms then refuses, and "1e-400" becomes zero or nearly so. The
  // copy supplies the terminating NUL that strtod needs and a string_view does not promise.
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinity, too small rounds to zero: the C library says
    // which (the grammar was checked above, and the C locale is in force).
    const std::string copy(number);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != number.data() + number.size()) {
    return fail("invalid float literal");
  }
  return value;
}

// Clamps instead of wrapping: -200 gives 0, and a value above the 32-bit range gives its maximum.
std::uint32_t saturate_u32(std::int64_t value) {
  if (value <= 0) return 0;
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

}  // namespace

Result<std::int64_t> seconds_text_to_ms(std::string_view text) {
  const double seconds = TROVEX_TRY(parse_seconds(text));
  // The finiteness test is needed beside the bound, because a comparison with not-a-number is
  // false and would let it through to the integer cast.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= kMaxSeconds) return fail("Invalid media duration/timestamp");
  // std::round takes halves away from zero; |ms| < 10^11 fits.
  return static_cast<std::int64_t>(std::round(seconds * 1000.0));
}

bool keep_media_tag(std::string_view key) {
  return std::find(kKeptTags.begin(), kKeptTags.end(), key) != kKeptTags.end();
}

Result<ProbeJson> decode_probe_json(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes, kProbeJsonMaxDepth);
  if (!parsed) return fail(failure_text(parsed.error()));
  const StrictValue& root = *parsed;
  if (!root.is(Kind::kObject)) return fail("expected an object");
  ProbeJson probe;
  // A document without "streams" decodes to an empty list, but "format" is required below. A
  // single bad stream refuses the whole document.
  if (const StrictValue* streams = TROVEX_TRY(member_of(root, "document", "streams"))) {
    if (!streams->is(Kind::kArray)) return fail("streams: expected an array of objects");
    for (const auto& element : streams->elements) probe.streams.push_back(TROVEX_TRY(decode_stream(element)));
  }
  const StrictValue* format = TROVEX_TRY(member_of(root, "document", "format"));
  if (format == nullptr) return fail("document: missing member \"format\"");
  probe.format = TROVEX_TRY(decode_format(*format));
  return probe;
}

Result<MediaProbe> probe_media(const MediaTools& tools, const std::filesystem::path& path, const MediaPolicy& policy) {
  platform::SpawnOptions command;
  command.executable = tools.ffprobe;
  // The whitelist limits ffprobe to the file and pipe protocols, so a media file that refers to
  // other addresses cannot make it open them over the network. Logging is cut to errors, and
  // -show_streams and -show_format yield the "streams" and "format" members decoded below.
  command.arguments = {"-protocol_whitelist", "file,pipe", "-v", "error", "-threads", "1", "-probesize", "5000000",
                       "-analyzeduration", "5000000", "-show_streams", "-show_format", "-of", "json", path.string()};
  MediaToolOutput output =
      TROVEX_TRY(run_media_tool(std::move(command), policy.tool_timeout, kProbeStdoutCap, kProbeStderrCap));
  const ProbeJson probe = TROVEX_TRY_CTX(decode_probe_json(output.standard_output), "Invalid ffprobe JSON");
  // Releases the raw output early; the decoded records own their strings and do not point into it.
  output = {};

  MediaProbe result;
  const std::int64_t duration = TROVEX_TRY(seconds_text_to_ms(probe.format.duration));
  // Tested after rounding: "0.0004" becomes 0 ms and is refused. With the default policy
  // 14,400,000 ms passes and 14,400,001 does not. The bound also makes the cast to 32 bits below
  // lossless.
  if (duration < 1 || duration > std::int64_t{policy.max_media_duration_ms})
    return fail("Media duration exceeds policy or is unknown");
  result.duration_ms = static_cast<std::uint32_t>(duration);
  // Stays 0 when the container gives no start. It must be set before the audio loop, which
  // subtracts it.
  if (probe.format.start_time) result.start_ms = TROVEX_TRY(seconds_text_to_ms(*probe.format.start_time));

  for (const ProbeStream& stream : probe.streams) {
    if (stream.codec_type != "video") continue;
    // Cover art is stored as a video stream marked attached_pic, so a song with a cover does not
    // count as video.
    const auto cover = stream.disposition.find("attached_pic");
    if (cover != stream.disposition.end() && cover->second == 1) continue;
    // One side is widened first, so the product is formed in 64 bits. The loop stops at the first
    // stream that is not a cover, so later video streams are neither checked nor used.
    if (std::uint64_t{stream.width} * stream.height > kVideoMaxPixels) return fail("Video dimensions exceed 16M pixels");
    result.has_video = true;
    result.video_stream_index = stream.index;
    result.width = stream.width;
    result.height = stream.height;
    break;
  }

  result.audio_end_ms = result.duration_ms;
  for (const ProbeStream& stream : probe.streams) {
    if (stream.codec_type != "audio") continue;
    // Without its own start the stream is taken to begin with the container, which makes the
    // relative start 0. A missing length likewise falls back to the container's duration.
    const std::int64_t stream_start =
        stream.start_time ? TROVEX_TRY(seconds_text_to_ms(*stream.start_time)) : result.start_ms;
    const std::int64_t length = stream.duration ? TROVEX_TRY(seconds_text_to_ms(*stream.duration)) : duration;
    // Each term is below 10^11 in magnitude: no overflow.
    const std::int64_t relative = stream_start - result.start_ms;
    // With a container start of 1,000, a stream start of 1,500 and both lengths 10,000, relative
    // is 500 and end is 10,500, clamped to 10,000. A stream that starts 200 ms before the
    // container gives start 0 and end 9,800.
    const std::int64_t end = relative + length;
    result.audio_start_ms = saturate_u32(relative);
    result.audio_end_ms = end < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(end, duration));
    result.has_audio = true;
    break;
  }

  // Starting from the container's tags and adding with emplace, which never overwrites, ranks the
  // container above the streams and earlier streams above later ones. Keys are still compared by
  // exact case here.
  std::map<std::string, std::string> merged = probe.format.tags;
  for (const ProbeStream& stream : probe.streams)
    for (const auto& [key, value] : stream.tags) merged.emplace(key, value);  // the first holder of a key wins
  for (const auto& [key, value] : merged) {
    // "TITLE" and "title" are separate keys until this point. Capitals sort first, so the value of
    // "title" replaces that of "TITLE", even when the former came from a stream and the latter
    // from the container.
    std::string lower = ascii_lower(key);
    if (!keep_media_tag(lower)) continue;
    // Walking in byte order, the key that sorts later wins a clash.
    result.tags.insert_or_assign(std::move(lower), truncate_chars(value, kMediaTagChars));
  }
  return result;
}

}  // namespace trovex::media
