#include "common/tee/buffer.h"

#include "platform/base/format.h"

namespace common::tee {

size_t LimitedBuffer::Write(std::string_view p) {
    std::lock_guard lock(mu_);
    total_ += static_cast<int64_t>(p.size());
    const int64_t room = kLimit - static_cast<int64_t>(head_.size());
    if (room > 0) {
        if (static_cast<int64_t>(p.size()) > room) {
            head_.append(p.substr(0, static_cast<size_t>(room)));
            dropped_ = true;
        } else {
            head_.append(p);
        }
    } else if (!p.empty()) {
        dropped_ = true;
    }
    return p.size();
}

std::string LimitedBuffer::Bytes() const {
    std::lock_guard lock(mu_);
    if (!dropped_) return head_;
    return head_ + platform::Sprintf("\n[output truncated: exceeded %d bytes]\n", total_);
}

TeeStreamBuf::int_type TeeStreamBuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    capture_->Write(std::string_view(&c, 1));
    if (real_ && traits_type::eq_int_type(real_->sputc(c), traits_type::eof())) return traits_type::eof();
    return ch;
}

std::streamsize TeeStreamBuf::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) return 0;
    capture_->Write(std::string_view(s, static_cast<size_t>(n)));
    if (!real_) return n;
    return real_->sputn(s, n);
}

int TeeStreamBuf::sync() { return real_ ? real_->pubsync() : 0; }

}  // namespace common::tee
