// Steps that finish over several polls (a non-blocking connect, a TLS handshake), raced against
// a context by the racing writer.
#pragma once

#include <functional>

#include "driver/internal/racing/racing.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::internal::connector {

// Calls step until it reports neither waitFor nor err, waiting for the events it names on fd
// between calls; its error, or the context's when the context ends first.
platform::Error WaitFor(const platform::Context& ctx, int fd, const std::function<racing::Attempt()>& step);

}  // namespace vyrna::internal::connector
