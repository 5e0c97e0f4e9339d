// Small collection helpers of the driver.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vyrna::internal::collections {

// Linear scan with exact comparison; an empty list gives false.
inline bool SliceContains(const std::vector<std::string>& list, std::string_view s) {
    for (const auto& e : list)
        if (e == s) return true;
    return false;
}

// A set of texts.
class Set {
public:
    // Duplicate items collapse, so Size counts distinct texts.
    static Set NewSet(const std::vector<std::string>& items = {}) {
        Set s;
        s.AddAll(items);
        return s;
    }
    // Adding a text already present leaves the set unchanged.
    void Add(std::string s) { m_.insert(std::move(s)); }
    void AddAll(const std::vector<std::string>& items) { m_.insert(items.begin(), items.end()); }
    bool Contains(const std::string& s) const { return m_.count(s) != 0; }
    // Removing an absent text does nothing.
    void Remove(const std::string& s) { m_.erase(s); }
    size_t Size() const { return m_.size(); }
    // The members in no fixed order.
    std::vector<std::string> Values() const { return {m_.begin(), m_.end()}; }

private:
    std::unordered_set<std::string> m_;
};

}  // namespace vyrna::internal::collections
