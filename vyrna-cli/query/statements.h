// Splitting of a Korvex text into statements, and removal of its comments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyrnacli::query {

// The statements of a text, in order. A statement ends only where a line, trailing blanks and tabs
// removed, ends in ";"; that one ";" is dropped, comments are stripped and blank statements skipped.
std::vector<std::string> splitStatements(std::string_view text);

// The text without "//" line comments and "/* */" block comments outside quoted text ('...',
// "..." with backslash escapes, `...` without). Bytes that are not valid UTF-8 become U+FFFD.
std::string stripComments(std::string_view text);

// The text without Unicode white space at both ends.
std::string_view trimSpace(std::string_view text);

}  // namespace vyrnacli::query
