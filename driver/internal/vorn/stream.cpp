/*
 * Hands out a stream's buffered records and tracks the current stream of a connection.
 * bufferedNext returns records first, then the stored error, then the summary. openstreams counts
 * attached streams, holds the current one in `curr`, and stamps each attached stream with the
 * generation `key`. reset advances that key, so earlier streams fail isSafe. find and getUnsafe
 * turn a handle back into a stream only when this openstreams made it.
 */
#include "driver/internal/vorn/stream.h"

namespace vyrna::internal::vorn {

platform::Error invalidStreamHandle() { return platform::NewError("invalid stream handle"); }

// With `into`, the value vectors are swapped rather than copied. The caller's old storage,
// cleared, is kept as `spare` if none is held yet.
bool stream::bufferedNext(idb::NextResult& out, vyrna::db::Record* into) {
    if (!fifo.empty()) {
        auto& r = fifo.front();
        if (into) {
            into->Values.swap(r.Values);
            into->KeyList = keys;  // no count change when it already holds them
            r.Values.clear();
            if (spare.capacity() == 0) spare.swap(r.Values);
        } else {
            r.KeyList = keys;
            out.record.emplace(std::move(r));
        }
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
    // Skips 0 on wrap-around, because 0 is the key of a removed stream.
    if (key == 0) key = 1;
}

stream* openstreams::find(const idb::StreamHandle& h) const {
    // The current stream is asked for once per record: known without a type check.
    if (curr && h.get() == curr.get()) return curr.get();
    // Handles not owned by this openstreams are refused by the owner check.
    auto* s = dynamic_cast<stream*>(h.get());
    return s && s->owner == this ? s : nullptr;
}

platform::Result<std::shared_ptr<stream>> openstreams::getUnsafe(const idb::StreamHandle& h) const {
    stream* s = find(h);
    if (!s) return invalidStreamHandle();
    return std::shared_ptr<stream>(h, s);
}

}  // namespace vyrna::internal::vorn
