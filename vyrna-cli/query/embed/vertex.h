// Checks of the Vertex AI project and region given to the embedding provider.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace vyrnacli::query::embed {

// A GCP project ID: 6-30 characters, a lower-case letter first, lower-case letters, digits and
// hyphens, a letter or digit last. Usage errors for an empty or malformed value.
platform::Error ValidateVertexProject(const std::string& project);

// A GCP region such as us-central1. Usage errors for an empty or malformed value.
platform::Error ValidateVertexLocation(const std::string& location);

}  // namespace vyrnacli::query::embed
