#include "log/FileSink.h"

#include "log/NullSink.h"
#include "log/StreamSink.h"

namespace crvn::log {

FileSink::FileSink(const std::string& path, bool append) : inner_(nullptr) {
    const boost::filesystem::path p(path);
    if (append) {
        file_.open(p, std::ios::in | std::ios::out | std::ios::ate);
    } else {
        file_.open(p, std::ios::out);
    }
    if (!file_.is_open()) {
        // An append to a missing file creates it.
        file_.clear();
        file_.open(p, std::ios::out);
    }
    if (file_.is_open()) {
        inner_ = new StreamSink(file_);
    } else {
        inner_ = new NullSink();
    }
}

FileSink::~FileSink() {
    inner_->Flush();
    delete inner_;
    file_.close();
}

void FileSink::Write(const Entry& entry) { inner_->Write(entry); }

void FileSink::Flush() { inner_->Flush(); }

bool FileSink::IsOpen() const { return file_.is_open(); }

}  // namespace crvn::log
