/*
 * Decides the lane by whole-word matching against fixed lists, in a set order. A single piece that
 * looks like a file name gets no lane. Next, one word naming another kind of source rules audio
 * out. After that, one audio word is enough, or a speaker word together with a saying word of the
 * same language. The text is split twice by the same helper, at white space for the file name test
 * and at characters other than letters and digits for the words.
 */
#include "trovex-service/routing.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"

namespace trovex {

namespace {

// Entries are compared with whole lowercased words, so each must be lower case and free of spaces
// or punctuation. Inflected forms need their own entry: "photo" does not match "photos".
constexpr std::array<std::string_view, 19> kNotAudioWords = {
    "pdf",     "text",     "bild",     "foto",      "code",      "image",      "photo",
    "paper",   "picture",  "diagram",  "document",  "dokument",  "function",   "funktion",
    "textdatei", "quellcode", "screenshot", "implementation", "implementierung"};
// Lowercasing does not turn an umlaut into two letters, so such words are listed in both
// spellings.
constexpr std::array<std::string_view, 22> kAudioWords = {
    "audio",     "sound",     "music",     "musik",     "spoken",     "speech",     "podcast",     "h\u00f6rbar",
    "hoerbar",   "h\u00f6rbare", "hoerbare", "h\u00f6rbarer", "hoerbarer", "recording", "interview", "gespr\u00e4ch",
    "gespraech", "ger\u00e4usch", "geraeusch", "gesprochen", "tonaufnahme", "conversation"};
constexpr std::array<std::string_view, 2> kEnglishSpeakers = {"someone", "speaker"};
constexpr std::array<std::string_view, 6> kEnglishSayings = {"says", "said", "speaks", "speaking", "mentions",
                                                             "mentioned"};
constexpr std::array<std::string_view, 3> kGermanSpeakers = {"sprecher", "sprecherin", "jemand"};
constexpr std::array<std::string_view, 5> kGermanSayings = {"sagt", "gesagt", "spricht", "erw\u00e4hnt", "erwaehnt"};

// Runs of characters for which `inside` holds; every other scalar separates.
template <class Inside>
std::vector<std::string_view> split_runs(std::string_view text, Inside inside) {
  std::vector<std::string_view> runs;
  // A start of npos means that no run is open.
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto scalar = next_scalar(text, pos);
    // Bytes that do not decode are stepped over so that the loop ends, and they separate runs.
    if (!scalar) ++pos;
    const bool in = scalar && inside(*scalar);
    if (in && start == std::string_view::npos) start = at;
    if (!in && start != std::string_view::npos) {
      runs.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  // Closes a run that reaches the end of the text, where no separator follows.
  if (start != std::string_view::npos) runs.push_back(text.substr(start));
  return runs;
}

// Whether the final component of `query`, read as a path, has an extension
// (possibly empty): a "." after its first character, ".." excluded.
bool has_path_extension(std::string_view query) {
  std::string_view path = query;
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Both slash kinds count on every platform: "C:\docs\a.txt" becomes "a.txt". The drive test
  // applies only without a slash, as in "C:a.txt"; setting bit 0x20 folds ASCII capitals to lower
  // case.
  if (const auto slash = path.find_last_of("/\\"); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  else if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z'))
    path.remove_prefix(2);  // a drive prefix is not part of the name
  // The search from index 1 would otherwise find the second dot.
  if (path == "..") return false;
  // Starting at index 1 leaves out ".profile" but accepts "notes." and "a.txt".
  return path.size() > 1 && path.find('.', 1) != std::string_view::npos;
}

template <std::size_t N>
bool any_in(const std::vector<std::string_view>& words, const std::array<std::string_view, N>& list) {
  return std::ranges::any_of(words, [&](std::string_view w) { return std::ranges::find(list, w) != list.end(); });
}

}  // namespace

std::optional<std::string> route_query_lane(std::string_view query) {
  const auto pieces = split_runs(query, [](char32_t c) { return !is_white_space(c); });
  // Must come before the word tests, since "interview.mp3" would split into "interview" and "mp3"
  // and go to audio. In "play interview.mp3" there are two pieces, so the words decide.
  if (pieces.size() == 1 && has_path_extension(query)) return std::nullopt;

  // The words below are views into this string, so it has to outlive them.
  const std::string lowered = unicode_lower(query);
  const auto words = split_runs(lowered, [](char32_t c) { return is_alphabetic(c) || is_numeric(c); });
  // Exclusion wins over the audio words: "podcast about code" gets no lane.
  if (words.empty() || any_in(words, kNotAudioWords)) return std::nullopt;
  // "someone said hello" is audio; "speaker" alone is not, nor is the mixed pair "jemand said".
  if (any_in(words, kAudioWords) || (any_in(words, kEnglishSpeakers) && any_in(words, kEnglishSayings)) ||
      (any_in(words, kGermanSpeakers) && any_in(words, kGermanSayings)))
    return std::string(kAudioLane);
  return std::nullopt;
}

}  // namespace trovex
