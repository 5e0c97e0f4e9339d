// The connection contract as the pool and router name it: `cx::Connection`, `cx::ReAuthToken`, ...
// The contract's namespace moved from internal::db to internal::idb; cx reaches it either way.
#pragma once

#include "driver/internal/db/connection.h"

namespace vyrna::internal::idb {}

namespace vyrna::internal::cx {
using namespace ::vyrna::internal::idb;
// internal::db where the contract still lives there, else the public db (harmless: no clash).
using namespace db;
}  // namespace vyrna::internal::cx
