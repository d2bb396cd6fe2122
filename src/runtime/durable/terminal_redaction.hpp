// The daemon's own masking of well-known secret forms in terminal output, applied to every
// output chunk it takes in, independently of any patterns a session worker applies.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::runtime::durable {

/// Replaces each occurrence of a known token prefix ("sk-", "ghp_", "AKIA", "tvht_", tried in
/// that order) together with the run of token characters (ASCII letters, digits, "-", "_")
/// after it by "[REDACTED]". An occurrence right after a token character is inside a longer
/// word and kept, as is one with no token character after it; the scan goes on past either. Then every "BEGIN PRIVATE
/// KEY" becomes "[REDACTED_PRIVATE_KEY]" (only the phrase; the dashes and the key body stay). Takes the text by value:
/// output without any of these forms, nearly all of it, is handed back as it came, without a copy.
std::string redact_terminal_output(std::string text);

/// A program's arguments as the runtime shows and keeps them (events, journal, records, answers,
/// workspace facts): each through the filter above. The program itself gets them as given.
std::vector<std::string> redact_arguments(const std::vector<std::string>& args);

}  // namespace tavrin::runtime::durable
