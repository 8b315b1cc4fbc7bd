#include "log/Message.h"

#include <cstring>
#include <streambuf>
#include <string>

#include "log/LineFormat.h"
#include "log/SinkRegistry.h"

namespace crvn::log {

namespace {

// Collects a statement's text in a string that keeps its capacity.  Short
// pieces (numbers are written one character at a time) go to a small put
// area first, so that they cost no virtual call each.
class TextBuffer : public std::streambuf {
public:
    TextBuffer() { setp(area_, area_ + sizeof area_); }

    // The whole text so far (the put area moved into it).
    std::string& Text() {
        Drain();
        return text;
    }
    void Clear() {
        text.clear();
        setp(area_, area_ + sizeof area_);
    }

    std::string text;

protected:
    int_type overflow(int_type ch) override {
        Drain();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) text.push_back(traits_type::to_char_type(ch));
        return traits_type::not_eof(ch);
    }
    std::streamsize xsputn(const char* data, std::streamsize n) override {
        if (n <= epptr() - pptr()) {
            std::memcpy(pptr(), data, static_cast<size_t>(n));
            pbump(static_cast<int>(n));
            return n;
        }
        Drain();
        text.append(data, static_cast<size_t>(n));
        return n;
    }
    int sync() override {
        Drain();
        return 0;
    }

private:
    void Drain() {
        if (pptr() > pbase()) text.append(pbase(), static_cast<size_t>(pptr() - pbase()));
        setp(area_, area_ + sizeof area_);
    }

    char area_[128];
};

}  // namespace

struct Message::Buffer {
    TextBuffer text;
    std::unique_ptr<std::ostream> stream = std::make_unique<std::ostream>(&text);
    Entry entry;
    bool inUse = false;
};

namespace {

// The thread's buffer lives until the thread ends; a statement made after
// that (while other thread-local objects go away) gets one of its own.
using ThreadBuffer = detail::ThreadOwned<Message::Buffer>;
thread_local ThreadBuffer tThreadBuffer;

}  // namespace

Message::Message(const Source& source, Level level) : state_(nullptr), buffer_(nullptr), stream_(nullptr) {
    Begin(source, level, nullptr, 0);
}

Message::Message(const Source& source, Level level, const char* file, int32_t line)
    : state_(nullptr), buffer_(nullptr), stream_(nullptr) {
    Begin(source, level, file, line);
}

void Message::Begin(const Source& source, Level level, const char* file, int32_t line) {
    if (IsEnabled()) {
        state_ = GetThreadState();
    }
    if (!ThreadBuffer::gone) {
        ThreadBuffer& mine = tThreadBuffer;
        if (!mine.object) mine.object = new Buffer();
        if (!mine.object->inUse) buffer_ = mine.object;
    }
    if (!buffer_) {
        own_ = std::make_unique<Buffer>();
        buffer_ = own_.get();
    }
    buffer_->inUse = true;
    // Every statement starts from the stream's initial state.
    stream_ = buffer_->stream.get();
    std::ostream& out = *stream_;
    out.clear();
    out.flags(std::ios_base::skipws | std::ios_base::dec);
    out.width(0);
    out.precision(6);
    out.fill(' ');
    buffer_->text.Clear();

    Entry& entry = buffer_->entry;
    entry.source.assign(source.Name() ? source.Name() : "");
    entry.timestamp.assign(FormatTimestamp());
    entry.level = level;
    entry.file.assign(file ? file : "");
    entry.line = line;
    entry.depth = source.Depth();
    if (state_) {
        entry.depth = state_->depth;
    }
}

Message::~Message() {
    Entry& entry = buffer_->entry;
    try {
        // The text moves into the entry and back: both keep their capacity.
        entry.message.swap(buffer_->text.Text());
        DispatchEntry(entry);
        entry.message.swap(buffer_->text.text);
    } catch (...) {
        // A failing sink loses this entry; the statement itself never throws.
    }
    entry.message.clear();
    if (state_) {
        state_->depth = entry.depth;
    }
    buffer_->inUse = false;
}

}  // namespace crvn::log
