#include "log/FileSink.h"

#include <fcntl.h>
#include <unistd.h>

#include "log/LineFormat.h"
#include "log/NullSink.h"
#include "log/StreamSink.h"
#include "platform/FileControl.h"

namespace crvn::log {

FileSink::FileSink(const std::string& path, bool append) : inner_(nullptr) {
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : 0);
    const int fd = Kobrinth::Platform::OpenOwnedFile(path.c_str(), flags, 0644);
    // Truncation comes only once the file is known to be ours.
    if (fd >= 0 && (append || ::ftruncate(fd, 0) == 0)) {
        buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
        file_ = std::make_unique<std::ostream>(buffer_.get());
        inner_ = new StreamSink(*file_);
    } else {
        if (fd >= 0) ::close(fd);
        inner_ = new NullSink();
    }
}

FileSink::~FileSink() {
    inner_->Flush();
    delete inner_;
    if (file_) file_->flush();
    file_.reset();
    buffer_.reset();  // closes the descriptor
}

void FileSink::Write(const Entry& entry) {
    if (!buffer_) {
        inner_->Write(entry);  // discards
        return;
    }
    // Formatted once into the thread's buffer, then one put and one sync on
    // the file's buffer: one write to the file per line.
    std::string late;
    std::string* text = LineBufferOfThread();
    std::string& line = text ? *text : late;
    AppendEntryLine(line, entry);
    buffer_->sputn(line.data(), static_cast<std::streamsize>(line.size()));
    buffer_->pubsync();
}

void FileSink::Flush() { inner_->Flush(); }

bool FileSink::IsOpen() const { return buffer_ && buffer_->is_open(); }

}  // namespace crvn::log
