#pragma once
// The fixed vocabulary a request is matched with: channels, their plain words,
// the effects each channel can carry out, and the request signals an event may
// carry. Request-side words are compared trimmed and lower-cased.

#include <string>
#include <string_view>
#include <vector>

namespace tessarypolicy {

// Trimmed of Unicode white space, then lower-cased (Unicode simple mapping).
std::string fold(std::string_view s);

// The channel of a request: "library", "screenshot", "voice", "dictation" or
// "paste" from the signals (in that precedence, whatever their order), else from
// the kind ("document", "typing", "paste", "voice"), else "other".
std::string ChannelOf(std::string_view kind, const std::vector<std::string>& signals);

// Plain words for a channel ("copy paste", "typing", ...); "other" for any word
// that is not one of the eight channels.
std::string DescribeChannel(std::string_view channel);

// The effects a channel can carry out, in a fresh list. No channel lists "halt".
std::vector<std::string> EffectsFor(std::string_view channel);

// Whether the folded word is one of the eight channels.
bool KnownChannel(std::string_view channel);

// The signals among the 21 known names, folded, each once, in order of first
// appearance.
std::vector<std::string> KnownSignals(const std::vector<std::string>& signals);

}  // namespace tessarypolicy
