// One row of a result.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dbtype/value.h"

namespace vyrna::db {

using Keys = std::shared_ptr<const std::vector<std::string>>;

struct Record {
    std::vector<dbtype::Value> Values;
    // The column names, shared by all records of one result; attached by the connection.
    Keys KeyList;

    const std::vector<std::string>& keys() const;
    // The value of the first column named `key` (case-sensitive), or nullptr when there is none or
    // the record holds fewer values than keys.
    const dbtype::Value* Get(std::string_view key) const;
};

}  // namespace vyrna::db
