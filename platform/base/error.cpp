/*
 * Implements the error chain queries and constructors. Is walks the tree of causes depth first and
 * matches a target either by shared object identity or by the kind's Matches hook. Unwrap returns
 * a cause only when there is exactly one. NewError, WrapError and JoinErrors build SimpleError or
 * a local joined kind. Panic throws a Fault carrying a message or an error.
 */
#include "platform/base/error.h"

namespace platform {

std::vector<Error> ErrorBase::Causes() const { return {}; }
bool ErrorBase::Matches(const ErrorBase&) const { return false; }

namespace {
bool isIn(const Error& e, const Error& target, int depth) {
    // Past depth 64 the search stops and returns false, so a very deep chain cannot recurse
    // without bound.
    if (!e || depth > 64) return false;
    if (e == target) return true;
    if (e.get()->Matches(*target.get())) return true;
    for (const auto& c : e.Causes())
        if (isIn(c, target, depth + 1)) return true;
    return false;
}
}  // namespace

bool Error::Is(const Error& target) const {
    // An absent target matches only an absent error.
    if (!target) return !p_;
    return isIn(*this, target, 0);
}

Error Error::Unwrap() const {
    auto cs = Causes();
    return cs.size() == 1 ? cs[0] : Error();
}

Error NewError(std::string msg) { return MakeError<SimpleError>(std::move(msg)); }

Error WrapError(std::string msg, Error cause) {
    std::vector<Error> cs;
    // An absent cause is dropped, so the result has no causes rather than an absent one.
    if (cause) cs.push_back(std::move(cause));
    return MakeError<SimpleError>(std::move(msg), std::move(cs));
}

namespace {
class JoinError : public ErrorBase {
public:
    explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
    std::string Text() const override {
        std::string s;
        for (size_t i = 0; i < errs_.size(); ++i) {
            if (i) s += '\n';
            s += errs_[i].Message();
        }
        return s;
    }
    std::vector<Error> Causes() const override { return errs_; }

private:
    std::vector<Error> errs_;
};
}  // namespace

Error JoinErrors(const std::vector<Error>& errs) {
    std::vector<Error> kept;
    for (const auto& e : errs)
        if (e) kept.push_back(e);
    // When every input is absent the result is absent, which means success.
    if (kept.empty()) return Error();
    return MakeError<JoinError>(std::move(kept));
}

void Panic(const std::string& msg) { throw Fault(msg); }
void Panic(Error err) { throw Fault(std::move(err)); }

}  // namespace platform
