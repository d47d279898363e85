// Which lane of the semantic index a query asks for: audio when its words
// (English or German) ask for something heard and name no other kind of
// source, else the general lane.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trovex {

inline constexpr std::string_view kAudioLane = "audio";

// "audio" or no lane, for the query as the user gave it. Pure.
std::optional<std::string> route_query_lane(std::string_view query);

}  // namespace trovex
