#include "driver/internal/vorn/stream.h"

namespace vyrna::internal::vorn {

platform::Error invalidStreamHandle() { return platform::NewError("invalid stream handle"); }

bool stream::bufferedNext(idb::NextResult& out) {
    if (!fifo.empty()) {
        out.record.emplace(std::move(fifo.front()));
        fifo.pop_front();
        return true;
    }
    if (err) {
        out.err = err;
        return true;
    }
    if (sum) {
        out.summary = sum;
        return true;
    }
    return false;
}

void openstreams::attach(const std::shared_ptr<stream>& s) {
    if (curr) return;
    num++;
    curr = s;
    s->key = key;
}

void openstreams::remove(stream& s) {
    num--;
    s.key = 0;
    if (curr.get() == &s) curr.reset();
}

void openstreams::detach(std::shared_ptr<vyrna::db::Summary> sum, platform::Error err) {
    if (!curr) return;
    auto s = curr;
    s->sum = std::move(sum);
    s->err = std::move(err);
    remove(*s);
}

void openstreams::reset() {
    num = 0;
    curr.reset();
    key++;
    if (key == 0) key = 1;
}

platform::Result<std::shared_ptr<stream>> openstreams::getUnsafe(const idb::StreamHandle& h) const {
    auto s = std::dynamic_pointer_cast<stream>(h);
    if (!s || s->owner != this) return invalidStreamHandle();
    return s;
}

}  // namespace vyrna::internal::vorn
