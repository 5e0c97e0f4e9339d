// The protocol agent record sent in HELLO.
#pragma once

#include <string>

namespace vyrna::internal::vornagent {

// Holds three strings set by New(); a default-constructed agent has all three empty.
class VornAgent {
public:
    const std::string& Product() const { return product_; }
    const std::string& Platform() const { return platform_; }
    const std::string& Language() const { return language_; }

    static VornAgent New();

private:
    std::string product_, platform_, language_;
};

// A namespace-level shorthand for VornAgent::New.
inline VornAgent New() { return VornAgent::New(); }

}  // namespace vyrna::internal::vornagent
