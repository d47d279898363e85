#include "trovex-service/routing.h"

#include <gtest/gtest.h>

namespace trovex {
namespace {

TEST(RouteQueryLane, AudioWordsWithoutOtherKindsOfSource) {
  const std::pair<const char*, bool> cases[] = {
      {"podcast", true},
      {"podcast pdf", false},  // a not-audio word wins over every audio word
      {"pdf podcast", false},
      {"Das Gespr\u00e4ch mit Anna", true},  // lower-cased before the lists are consulted
      {"GESPRAECH", true},
      {"H\u00d6RBARE Stelle", true},
      {"where someone says hello", true},
      {"said the speaker", true},
      {"der Sprecher sagt", true},
      {"jemand erw\u00e4hnt Kosten", true},
      {"someone", false},
      {"says", false},
      {"someone sagt", false},  // English nouns pair only with English verbs
      {"sprecher says", false},
      {"interview.mp3", false},  // one piece with an extension: a file name
      {"  interview.mp3 ", false},
      {"interview mp3", true},
      {"notes/interview", true},  // no extension in the final component
      {"C:\\talks\\interview.", false},  // a final dot is an empty extension
      {"..", false},
      {"music-video", true},  // split at punctuation
      {"musical", false},
      {"", false},
      {"   ", false},
      {"?!.", false},
      {"recording of the document", false},
  };
  for (const auto& [query, audio] : cases) {
    const auto lane = route_query_lane(query);
    EXPECT_EQ(lane.has_value(), audio) << query;
    if (lane) {
      EXPECT_EQ(*lane, "audio");
    }
  }
}

}  // namespace
}  // namespace trovex
