/*
 * Posts one XML query to the patch service, retrying until an attempt succeeds or until the
 * attempt count, the deadline or the quit check ends it, and turns the reply into a map from asked
 * record to text. One HttpPostCallback serves all attempts of a query: it carries the request body
 * out and gathers the reply, HTTP status and download result. The expat handlers behind ParseReply
 * share a ReplyParser, in which each matched record moves from the wanted list into the result.
 * ParseComponentReply reads the other reply form with its own handlers and state; Post does not
 * use it.
 */
#include "bootstrapper/VersionQuery.h"

#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "bootstrapper/Analytics.h"
#include "log/Message.h"

namespace Bootstrapper {

HttpPostCallback::HttpPostCallback(const std::string& requestBody, size_t replyCapacity) : body(requestBody) {
  reply.reserve(replyCapacity);
}

HttpPostCallback::~HttpPostCallback() = default;

void HttpPostCallback::WaitForCompletion() { Kobrinth::Lock::EventWait(&completion); }

bool HttpPostCallback::OnData(const uint8_t* data, int32_t length) {
  if (length > 0) {
    // Testing the piece's own length first keeps the subtraction from wrapping. With a cap of 1000
    // and 990 bytes held, a piece of 10 is stored and one of 11 is refused.
    if (static_cast<size_t>(length) > maxReplyBytes || reply.size() > maxReplyBytes - static_cast<size_t>(length))
      return false;
    reply.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    bytesReceived += static_cast<uint32_t>(length);
  }
  return true;
}

void HttpPostCallback::OnFinished(Kobrinth::URL::DownloadResult finalResult) {
  // The result is stored before the event is set, so whoever wakes from WaitForCompletion finds it
  // in place.
  result = finalResult;
  Kobrinth::Lock::EventSet(&completion);
}

// Called after a failed attempt so that a retry does not append to its partial reply. The result
// and httpStatus stay, because Post still reads both afterwards.
void HttpPostCallback::Reset() {
  reply.clear();
  bytesReceived = 0;
}

namespace VersionQuery {

namespace {

void XMLCALL OnStart(void* userData, const XML_Char* name, const XML_Char** attributes) {
  auto* parser = static_cast<ReplyParser*>(userData);
  if (std::strcmp(name, "record") != 0) return;
  // Expat passes names and values in turn, ended by a null. They are taken in document order, so a
  // component counts only once the program has been read.
  for (const XML_Char** a = attributes; a && a[0] && a[1]; a += 2) {
    if (std::strcmp(a[0], "program") == 0) {
      parser->program = a[1];
    } else if (std::strcmp(a[0], "component") == 0) {
      if (parser->program.empty()) continue;
      std::string component = a[1];
      for (auto it = parser->wanted.begin(); it != parser->wanted.end(); ++it) {
        if (it->program.ToString() == parser->program && it->component.ToString() == component) {
          // The entry is made even if no text follows, so a record answered with nothing differs
          // from one left out. Map values do not move when other entries are added, which lets
          // OnText append through this pointer.
          auto inserted = parser->result.emplace(*it, std::string());
          parser->current = &inserted.first->second;
          // Each wanted entry serves one element at most. The erase invalidates the iterator, so
          // the loop must end here.
          parser->wanted.erase(it);
          break;
        }
      }
    }
  }
}

void XMLCALL OnEnd(void* userData, const XML_Char* name) {
  auto* parser = static_cast<ReplyParser*>(userData);
  if (std::strcmp(name, "record") != 0) return;
  // Without this, a later record lacking a program would be matched under the previous one's, and
  // text after the element would be added to its value.
  parser->program.clear();
  parser->current = nullptr;
}

// Expat hands the text of one element in pieces (at line ends and around
// every entity); the value is all of them together.  A piece that begins a
// new line is the layout between elements and takes no part.
void XMLCALL OnText(void* userData, const XML_Char* text, int length) {
  auto* parser = static_cast<ReplyParser*>(userData);
  if (length <= 0 || text[0] == '\n' || text[0] == '\r') return;
  if (parser->current) parser->current->append(text, static_cast<size_t>(length));
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// Drops line feeds so that the reply is logged as one line; a carriage return stays.
std::string JoinedLogText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\n') out += c;
  return out;
}

}  // namespace

std::string BuildRequest(const std::string& program, const std::vector<VersionRecord>& records) {
  std::string out = "<version program=\"" + program + "\">";
  for (const VersionRecord& r : records)
    out += "<record program=\"" + r.program.ToString() + "\" component=\"" + r.component.ToString() + "\" version=\"" +
           r.version + "\" />";
  return out + "</version>";
}

bool ParseReply(ReplyParser& parser, const std::string& body) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> xml(XML_ParserCreate(nullptr));
  if (!xml) return false;
  // The reset clears the handlers and user data, so it has to stay ahead of the calls that set
  // them.
  XML_ParserReset(xml.get(), nullptr);
  XML_SetUserData(xml.get(), &parser);
  XML_SetElementHandler(xml.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(xml.get(), OnText);
  parser.program.clear();
  parser.current = nullptr;
  if (body.size() > static_cast<size_t>(INT32_MAX)) return false;
  // The extra byte holds a NUL after the text. The length given to the parse leaves it out, since
  // a NUL is not legal in XML.
  void* buffer = XML_GetBuffer(xml.get(), static_cast<int>(body.size() + 1));
  if (!buffer) return false;
  std::memcpy(buffer, body.data(), body.size());
  static_cast<char*>(buffer)[body.size()] = '\0';
  // The final flag is 1 because the whole body is here, which makes an empty or cut-off document
  // an error. Records read before an error remain in parser.result, so Post looks at it only when
  // this returns true.
  bool ok = XML_ParseBuffer(xml.get(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
  parser.current = nullptr;  // never points into the map past the parse
  return ok;
}

namespace {

// State of one ParseComponentReply run. The open list is the stack of elements entered and not yet
// left; its top decides which field a piece of text belongs to.
struct ComponentReader {
  std::vector<std::string> open;
  std::string program, component, version;
  std::vector<VersionRecord>* out = nullptr;
};

void XMLCALL ComponentStart(void* userData, const XML_Char* name, const XML_Char**) {
  auto* r = static_cast<ComponentReader*>(userData);
  r->open.emplace_back(name);
  // Clearing here keeps a component that lacks a child from inheriting the previous one's value.
  if (std::strcmp(name, "component") == 0) {
    r->program.clear();
    r->component.clear();
    r->version.clear();
  }
}

void XMLCALL ComponentEnd(void* userData, const XML_Char* name) {
  auto* r = static_cast<ComponentReader*>(userData);
  if (!r->open.empty()) r->open.pop_back();
  // The record is built at the end tag, when the children have been read. ProgramCode keeps only
  // the first four characters of product and name.
  if (std::strcmp(name, "component") == 0) {
    std::string program = r->program == "KQ2" ? std::string("Q2") : r->program;
    r->out->emplace_back(ProgramCode(program), ProgramCode(r->component), r->version);
  }
}

void XMLCALL ComponentText(void* userData, const XML_Char* text, int length) {
  auto* r = static_cast<ComponentReader*>(userData);
  if (r->open.empty() || length <= 0) return;
  const std::string& element = r->open.back();
  std::string piece(text, static_cast<size_t>(length));
  // Pieces are appended because expat may split one text, for example into "1.12" and ".2". Layout
  // between the children finds "component" on top of the stack and is dropped.
  if (element == "product")
    r->program += piece;
  else if (element == "name")
    r->component += piece;
  else if (element == "version")
    r->version += piece;
}

}  // namespace

// Appends to the caller's list without clearing it; components completed before a parse error stay
// there even though the call returns false.
bool ParseComponentReply(const std::string& body, std::vector<VersionRecord>& records) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> xml(XML_ParserCreate(nullptr));
  if (!xml || body.size() > static_cast<size_t>(INT32_MAX)) return false;
  ComponentReader reader;
  reader.out = &records;
  XML_SetUserData(xml.get(), &reader);
  XML_SetElementHandler(xml.get(), ComponentStart, ComponentEnd);
  XML_SetCharacterDataHandler(xml.get(), ComponentText);
  return XML_Parse(xml.get(), body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
}

bool Post(Kobrinth::URL::DownloadResult& status, const std::string& url, const std::vector<VersionRecord>& records,
          ResultMap& result) {
  return Post(status, url, records, result, PostOptions());
}

bool Post(Kobrinth::URL::DownloadResult& status, const std::string& url, const std::vector<VersionRecord>& records,
          ResultMap& result, const PostOptions& options) {
  std::string request = BuildRequest("CLNT", records);
  auto callback = std::make_unique<HttpPostCallback>(request, 4096);
  callback->timeoutMs = options.timeoutMs;
  callback->maxReplyBytes = options.maxReplyBytes;
  auto quit = [&] { return options.quitRequested && options.quitRequested(); };
  auto now = [&]() -> uint64_t {
    if (options.nowMs) return options.nowMs();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  const uint64_t deadline = now() + options.deadlineMs;

  bool succeeded = false;
  bool stopped = false;
  bool malformed = false;
  uint32_t attempts = 0;
  // With the default options, attempts that each use up their time-out run from 0 to 60000 ms,
  // 60500 to 120500 and 121000 to 180000, the third being cut to 59000. After the next pause the
  // clock reads 180500 and the loop ends with three attempts made.
  while (attempts < options.attempts) {
    if (attempts > 0 && options.pauseMs > 0) {
      if (options.sleep)
        options.sleep(options.pauseMs);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(options.pauseMs));
    }
    if (quit()) {
      stopped = true;
      break;
    }
    const uint64_t at = now();
    // Leaving once the deadline is reached also keeps the unsigned subtraction below from
    // wrapping.
    if (at >= deadline) {
      CRVN_LOG(crvn::log::MainSource(), crvn::log::kWarning) << "The patch-service query passed its deadline.";
      break;
    }
    // No attempt waits past the deadline.
    callback->timeoutMs = static_cast<uint32_t>(std::min<uint64_t>(options.timeoutMs, deadline - at));
    ++attempts;
    callback->result = Kobrinth::URL::DOWNLOAD_FAILED;
    // The request is synchronous: the call returns after OnFinished and the
    // wait on the completion event (true only for a complete success); a
    // request that could not be set up keeps the preset failure.
    bool ran = Kobrinth::URL::DownloadURL(url.c_str(), callback.get());
    // Written after each attempt; when the loop ends before the first one, the caller's value
    // stays.
    status = callback->result;
    if (ran && callback->result == Kobrinth::URL::DOWNLOAD_SUCCESS) {
      if (!callback->reply.empty()) {
        ReplyParser parser;
        // The parser gets a copy because matching erases entries from the list.
        parser.wanted = records;
        if (ParseReply(parser, callback->reply)) {
          // Replaces the caller's map as a whole; an empty or malformed reply leaves it untouched.
          result = parser.result;
        } else {
          // The service answered, but not with a version reply: the post
          // still succeeded and answers nothing (no update, the run goes
          // on); the bad reply is reported and logged.
          malformed = true;
          CRVN_LOG(crvn::log::MainSource(), crvn::log::kWarning)
              << "The patch service's reply is not a version reply; it answers nothing.";
        }
      }
      succeeded = true;
      break;
    }
    callback->Reset();
    if (callback->result == Kobrinth::URL::DOWNLOAD_TIMED_OUT) callback->httpStatus = -1;
  }

  if (malformed) Analytics::ReportErrorString(Analytics::kInvisible, "http_patch_malformed_reply", url);
  // A query stopped by the user's quit is no failure of the service.
  if (!succeeded && !stopped) {
    // A 503 gives "http_patch_status_503", and a final time-out, marked -1 above, gives
    // "http_patch_status_-1". A 200 whose transfer then failed falls to the other form, with the
    // number of the download result.
    std::string text = callback->httpStatus != 0 && callback->httpStatus != 200
                           ? "http_patch_status_" + std::to_string(callback->httpStatus)
                           : "http_patch_error_" + std::to_string(static_cast<int>(status));
    Analytics::ReportErrorString(Analytics::kInvisible, text, url);
  }

  auto& main = crvn::log::MainSource();
  CRVN_LOG(main, crvn::log::kDebug) << "Post to patch service " << (succeeded ? "succeeded" : "failed") << " after "
                                    << attempts << " attempts."
                                    << " url=" << url << " status=" << static_cast<int>(status);
  CRVN_LOG(main, crvn::log::kDebug) << "Version query post data: " << request;
  // After a success the reply is still held here; after a failed attempt Reset has emptied it.
  CRVN_LOG(main, crvn::log::kDebug) << "Version query response: " << JoinedLogText(callback->reply);
  return succeeded;
}

}  // namespace VersionQuery
}  // namespace Bootstrapper
