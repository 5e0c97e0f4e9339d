/*
 * Looks up values by column name: the index of the first matching key picks the value at that same
 * index in Values.
 */
#include "driver/db/record.h"

namespace vyrna::db {

const std::vector<std::string>& Record::keys() const {
    static const std::vector<std::string> none;
    return KeyList ? *KeyList : none;
}

const dbtype::Value* Record::Get(std::string_view key) const {
    const auto& ks = keys();
    for (size_t i = 0; i < ks.size(); i++)
        if (ks[i] == key) return i < Values.size() ? &Values[i] : nullptr;
    return nullptr;
}

}  // namespace vyrna::db
