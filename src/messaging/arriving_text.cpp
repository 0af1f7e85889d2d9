#include "messaging/arriving_text.h"

bool ArrivingText::append(std::string_view piece) {
    if (!buffer_.append(piece)) {
        breakOff();
        return false;
    }
    {
        std::lock_guard hold(lock_);
        size_.store(buffer_.size());
    }
    arrived_.notify_all();
    return true;
}

void ArrivingText::finish() {
    {
        std::lock_guard hold(lock_);
        complete_.store(true);
    }
    arrived_.notify_all();
}

void ArrivingText::breakOff() {
    {
        std::lock_guard hold(lock_);
        broken_.store(true);
    }
    arrived_.notify_all();
}

void ArrivingText::clear() {
    buffer_.clear();
    size_.store(0);
    complete_.store(false);
    broken_.store(false);
}

std::size_t ArrivingText::waitFor(std::size_t have) {
    std::unique_lock hold(lock_);
    arrived_.wait(hold, [&] { return size_.load() > have || complete_.load() || broken_.load(); });
    return size_.load();
}
