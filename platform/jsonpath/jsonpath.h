// Edits of JSON text at a dotted path that leave every other byte of the text as it was.
//
// A path is member names joined by "."; a backslash makes the next character (a dot, or a
// backslash) part of the name: "flag\.mcp-server" is the one member named "flag.mcp-server".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::jsonpath {

// Sets the member at path to rawValue (JSON text). A missing member is added at the end of its
// object and missing objects on the way are created; empty text counts as an empty object.
// Malformed JSON, a malformed value, or a value on the way that is not an object give an error.
Result<std::string> Set(std::string_view json, std::string_view path, std::string_view rawValue);
// Set with the value encoded as a JSON string.
Result<std::string> SetString(std::string_view json, std::string_view path, std::string_view value);
// Removes the member at path; a member (or an object on the way) that is not there changes nothing.
Result<std::string> Delete(std::string_view json, std::string_view path);

// The path's names, with the escapes resolved.
std::vector<std::string> SplitPath(std::string_view path);
// A path that names the single member `name`, its dots and backslashes escaped.
std::string EscapeName(std::string_view name);
// name as a JSON string; an error for text that is not valid UTF-8.
Result<std::string> EncodeString(std::string_view s);

}  // namespace platform::jsonpath
