#include "tools/tetherctl/viewer/viewer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <list>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "tools/tetherctl/viewer/event_queue.h"
#include "tools/tetherctl/viewer/page.h"
#include "tools/tetherctl/viewer/preview.h"
#include "tools/tetherctl/viewer/shoot_state.h"
#include "tools/tetherctl/viewer/timeline.h"
#include "tools/tetherctl/viewer/xmp_sidecar.h"

namespace viewer {
namespace {

constexpr size_t kPreviewBudget = 32u << 20;
// A page's backlog: far more than a shoot makes between two reads of a
// page that keeps up, little memory for one that does not.
constexpr size_t kQueueEvents = 64;
constexpr size_t kQueueBytes = 256u << 10;
constexpr auto kHeartbeat = std::chrono::seconds(10);
constexpr unsigned kConnectionLimit = 128;
constexpr unsigned kIdleSeconds = 30;
constexpr unsigned kThreads = 4;
constexpr size_t kStreamBlock = 16u << 10;  // what one read of a stream may send
constexpr auto kScratchCheck = std::chrono::seconds(1);

int g_dummyState;  // marks a request whose headers have been seen

std::string Header(MHD_Connection* c, MHD_ValueKind kind, const char* name) {
  const char* value = MHD_lookup_connection_value(c, kind, name);
  return value != nullptr ? value : "";
}

std::string MachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

void CommonHeaders(MHD_Response* r) {
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(r, "X-Frame-Options", "DENY");
  MHD_add_response_header(r, "Content-Security-Policy",
                          "default-src 'self'; img-src 'self' blob:; frame-ancestors 'none'");
}

MHD_Result Send(MHD_Connection* c, unsigned status, MHD_Response* r, const char* type,
                const char* cache) {
  if (r == nullptr) return MHD_NO;
  CommonHeaders(r);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, cache);
  const MHD_Result result = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return result;
}

MHD_Result Bytes(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                 const char* cache = "no-store") {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  return Send(c, status, r, type, cache);
}

MHD_Result Text(MHD_Connection* c, unsigned status, const std::string& body) {
  return Bytes(c, status, body + "\n", "text/plain; charset=utf-8");
}

// One page's event stream. Its fields are the viewer's lock's.
struct Stream {
  Stream(Viewer::Impl* owner, MHD_Connection* c) : impl(owner), connection(c) {}
  Viewer::Impl* impl;
  MHD_Connection* connection;
  EventQueue queue{kQueueEvents, kQueueBytes};
  std::string pending;  // the event being sent
  size_t sent = 0;      // of pending
  bool suspended = false;
  bool closing = false;
};

}  // namespace

struct Viewer::Impl {
  base::Mutex mu;
  ShootState shoot GUARDED_BY(mu){MakeToken()};
  std::list<std::unique_ptr<Stream>> streams GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  base::CondVar changed;  // a stream ended, or stopping
  std::atomic<bool> release{false};
  Timeline timeline;  // before previews, which marks in it
  PreviewMaker previews{kPreviewBudget, &timeline};
  MHD_Daemon* daemon = nullptr;
  std::thread heartbeat;
  // The previews of landed images are made at once while a page watches,
  // not when it asks: the newest first, the few latest only.
  std::thread prefetcher;
  std::deque<PreviewSource> toPrefetch GUARDED_BY(mu);
  // Image requests suspended until the decode under way makes their preview.
  std::vector<MHD_Connection*> waitingImages GUARDED_BY(mu);
  base::CondVar work;  // something to prefetch, or stopping
  std::string token = MakeToken();
  std::string address;  // set before the server starts
  std::string machine = MachineName();
  // Known once listening; a request before then fails the Host check.
  std::atomic<int> port{0};

  std::string CookieName() const { return "tk_view_" + std::to_string(port.load()); }

  MHD_Result Answer(MHD_Connection* c, const std::string& url, const std::string& method);
  MHD_Result Page(MHD_Connection* c, bool tokenInUrl);
  MHD_Result Events(MHD_Connection* c);
  MHD_Result Image(MHD_Connection* c, uint32_t id, const std::string& kind);
  MHD_Result Rate(MHD_Connection* c, uint32_t id);
  void Publish(const std::string& type, const std::string& json) EXCLUSIVE_LOCKS_REQUIRED(mu);
  void Wake(std::vector<MHD_Connection*>* wake) EXCLUSIVE_LOCKS_REQUIRED(mu);
  void Beat();
  void Prefetch();
  bool WaitForPreview(MHD_Connection* c, uint32_t id, const std::string& kind)
      EXCLUSIVE_LOCKS_REQUIRED(mu);
  void PreviewMade();
};

namespace {

MHD_Result Handle(void* cls, MHD_Connection* c, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload*/, size_t* uploadSize,
                  void** state) {
  if (*state == nullptr) {  // headers only, so far
    *state = &g_dummyState;
    return MHD_YES;
  }
  if (*uploadSize != 0) {  // no request has a body worth reading
    *uploadSize = 0;
    return MHD_YES;
  }
  return static_cast<Viewer::Impl*>(cls)->Answer(c, url, method);
}

ssize_t ReadEvents(void* cls, uint64_t /*pos*/, char* buf, size_t max) {
  auto* s = static_cast<Stream*>(cls);
  Viewer::Impl* impl = s->impl;
  base::MutexLock lock(&impl->mu);
  if (s->sent == s->pending.size()) {
    s->pending.clear();
    s->sent = 0;
    if (s->queue.NeedsState()) s->queue.PushState(EventText("state", impl->shoot.StateJson()));
    if (!s->queue.Empty()) s->pending = s->queue.Take();
  }
  if (s->pending.empty()) {
    if (s->closing) return MHD_CONTENT_READER_END_OF_STREAM;
    // Until an event comes: a suspended stream costs no thread and no polling.
    s->suspended = true;
    MHD_suspend_connection(s->connection);
    return 0;
  }
  const size_t n = std::min(max, s->pending.size() - s->sent);
  s->pending.copy(buf, n, s->sent);
  s->sent += n;
  return static_cast<ssize_t>(n);
}

void StreamEnded(void* cls) {
  auto* s = static_cast<Stream*>(cls);
  Viewer::Impl* impl = s->impl;
  base::MutexLock lock(&impl->mu);
  impl->streams.remove_if([s](const std::unique_ptr<Stream>& each) { return each.get() == s; });
  impl->changed.SignalAll();
}

}  // namespace

// Every request passes the same gate: the Host, the token, and for a POST
// the token in a header with this server's Origin.
MHD_Result Viewer::Impl::Answer(MHD_Connection* c, const std::string& url,
                                const std::string& method) {
  const std::string host = Header(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  if (!HostAllowed(host, address, port, machine)) {
    return Text(c, MHD_HTTP_FORBIDDEN, "forbidden: not this viewer's host name");
  }
  const bool tokenInUrl = TokenMatches(Header(c, MHD_GET_ARGUMENT_KIND, "token"), token);
  const bool tokenInHeader = TokenMatches(Header(c, MHD_HEADER_KIND, "X-Tether-Token"), token);
  if (!tokenInUrl && !tokenInHeader &&
      !TokenMatches(CookieValue(Header(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_COOKIE), CookieName()),
                    token)) {
    return Text(c, MHD_HTTP_FORBIDDEN,
                "forbidden: open the address tetherctl printed; it carries the viewer's token");
  }
  const bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
  const bool post = method == MHD_HTTP_METHOD_POST;
  if (post && (!tokenInHeader || Header(c, MHD_HEADER_KIND, "Origin") != "http://" + host)) {
    return Text(c, MHD_HTTP_FORBIDDEN, "forbidden: not a request of this viewer's page");
  }
  if (get && url == "/") return Page(c, tokenInUrl);
  if (get && url == "/viewer.js") {
    return Bytes(c, MHD_HTTP_OK, kPageScript, "text/javascript; charset=utf-8");
  }
  if (get && url == "/viewer.css") return Bytes(c, MHD_HTTP_OK, kPageStyle, "text/css");
  if (get && url == "/events") return Events(c);
  if (post && url == "/release") {
    release = true;
    return Bytes(c, MHD_HTTP_OK, "{}", "application/json");
  }
  uint32_t id = 0;
  std::string kind;
  if (ParseImagePath(url, &id, &kind)) {
    if (kind == "rating" && post) return Rate(c, id);
    if (kind != "rating" && get) return Image(c, id, kind);
    return Text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed");
  }
  return Text(c, MHD_HTTP_NOT_FOUND, "not found");
}

MHD_Result Viewer::Impl::Page(MHD_Connection* c, bool tokenInUrl) {
  std::string page = kPageHtml;
  const std::string mark = "__TOKEN__";
  for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at)) {
    page.replace(at, mark.size(), token);
  }
  MHD_Response* r =
      MHD_create_response_from_buffer(page.size(), page.data(), MHD_RESPMEM_MUST_COPY);
  if (r != nullptr && tokenInUrl) {
    const std::string value = CookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    MHD_add_response_header(r, MHD_HTTP_HEADER_SET_COOKIE, value.c_str());
  }
  return Send(c, MHD_HTTP_OK, r, "text/html; charset=utf-8", "no-store");
}

MHD_Result Viewer::Impl::Events(MHD_Connection* c) {
  Stream* stream = nullptr;
  {
    base::MutexLock lock(&mu);
    if (!stopping && streams.size() < kMaxClients) {
      streams.push_back(std::make_unique<Stream>(this, c));
      stream = streams.back().get();
      // A page that lost its stream asks again a second later.
      stream->queue.PushState("retry: 1000\n" + EventText("state", shoot.StateJson()));
    }
  }
  if (stream == nullptr) {
    return Text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "busy: at most 16 pages follow the shoot");
  }
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &ReadEvents,
                                                      stream, &StreamEnded);
  if (r == nullptr) StreamEnded(stream);
  return Send(c, MHD_HTTP_OK, r, "text/event-stream", "no-store");
}

MHD_Result Viewer::Impl::Image(MHD_Connection* c, uint32_t id, const std::string& kind) {
  PreviewSource source;
  bool known = false;
  {
    base::MutexLock lock(&mu);
    known = shoot.Find(id) != nullptr;
    source = shoot.SourceOf(id);
  }
  if (!known) return Text(c, MHD_HTTP_NOT_FOUND, "no such image");
  if (source.id == 0) return Text(c, MHD_HTTP_NOT_FOUND, "no JPEG of this image");
  // Ids are per session, and the page's URLs carry the session: they keep.
  const char* keep = "private, max-age=86400";
  if (kind == "full") {
    const int fd = open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      return Text(c, MHD_HTTP_NOT_FOUND, "the image file is gone");
    }
    MHD_Response* r = MHD_create_response_from_fd64(static_cast<uint64_t>(st.st_size), fd);
    if (r == nullptr) close(fd);
    return Send(c, MHD_HTTP_OK, r, "image/jpeg", keep);
  }
  const bool view = kind == "view";
  if (view) timeline.Note(source.id, "view asked");
  {
    base::MutexLock lock(&mu);
    if (stopping) return Text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the viewer is stopping");
    if (WaitForPreview(c, source.id, kind)) return MHD_YES;
  }
  auto made = previews.Get(source.id, source.path, kind);
  if (!made) return Text(c, MHD_HTTP_NOT_FOUND, "the image cannot be decoded");
  const MHD_Result queued =
      Bytes(c, MHD_HTTP_OK, *made, kind == "histogram" ? "application/json" : "image/jpeg", keep);
  if (view) timeline.Note(source.id, "view queued");
  return queued;
}

MHD_Result Viewer::Impl::Rate(MHD_Connection* c, uint32_t id) {
  const std::string text = Header(c, MHD_GET_ARGUMENT_KIND, "value");
  int rating = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), rating);
  if (ec != std::errc() || ptr != text.data() + text.size() || rating < -1 || rating > 5) {
    return Text(c, MHD_HTTP_BAD_REQUEST, "a rating is -1 (reject) or 0 to 5");
  }
  std::vector<uint32_t> ids;
  std::vector<std::string> paths;
  {
    base::MutexLock lock(&mu);
    paths = shoot.Rate(id, rating, &ids);
  }
  if (paths.empty()) return Text(c, MHD_HTTP_NOT_FOUND, "no such image");
  bool written = true;
  for (const std::string& path : paths) written = WriteXmpSidecar(path, rating) && written;
  std::string json = "{\"ids\":[";
  for (size_t i = 0; i < ids.size(); ++i) json += (i ? "," : "") + std::to_string(ids[i]);
  json += "],\"rating\":" + std::to_string(rating) + "}";
  {
    base::MutexLock lock(&mu);
    Publish("rating", json);
  }
  if (!written) return Text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "the sidecar cannot be written");
  return Bytes(c, MHD_HTTP_OK, json, "application/json");
}

// Queues the event for every page. The streams it wakes are resumed after
// the lock is let go; a suspended stream cannot end meanwhile.
void Viewer::Impl::Publish(const std::string& type, const std::string& json) {
  const std::string text = type.empty() ? json : EventText(type, json);
  std::vector<MHD_Connection*> wake;
  for (auto& s : streams) {
    if (s->closing) continue;
    s->queue.Push(text);
    if (s->suspended) {
      s->suspended = false;
      wake.push_back(s->connection);
    }
  }
  Wake(&wake);
}

void Viewer::Impl::Wake(std::vector<MHD_Connection*>* wake) {
  if (wake->empty()) return;
  mu.Unlock();
  for (MHD_Connection* c : *wake) MHD_resume_connection(c);
  mu.Lock();
}

// Waiting on this server thread for a decode under way would hold up every
// other request the thread serves (the view's among them): the request is
// suspended instead, and asked again when a preview is made. True when it is.
bool Viewer::Impl::WaitForPreview(MHD_Connection* c, uint32_t id, const std::string& kind) {
  if (previews.Cached(id, kind) != nullptr) return false;
  const bool queued = std::any_of(toPrefetch.begin(), toPrefetch.end(),
                                  [id](const PreviewSource& each) { return each.id == id; });
  if (!queued && !previews.Making(id)) return false;
  waitingImages.push_back(c);
  MHD_suspend_connection(c);
  return true;
}

void Viewer::Impl::PreviewMade() {
  base::MutexLock lock(&mu);
  std::vector<MHD_Connection*> wake;
  wake.swap(waitingImages);
  Wake(&wake);
}

// A comment now and then: a page that went away is noticed, and one behind
// a proxy keeps its stream.
void Viewer::Impl::Beat() {
  base::MutexLock lock(&mu);
  while (!stopping) {
    changed.WaitUntil(&mu, std::chrono::steady_clock::now() + kHeartbeat);
    if (!stopping) Publish("", ": still here\n\n");
  }
}

void Viewer::Impl::Prefetch() {
  base::MutexLock lock(&mu);
  while (!stopping) {
    if (toPrefetch.empty()) {
      // Now and then, the decodes' buffers of a shoot that paused go.
      if (!work.WaitUntil(&mu, std::chrono::steady_clock::now() + kScratchCheck)) {
        mu.Unlock();
        previews.ReleaseIdleScratch();
        mu.Lock();
      }
      continue;
    }
    const PreviewSource next = toPrefetch.back();
    toPrefetch.pop_back();
    mu.Unlock();
    previews.Get(next.id, next.path, "view");
    mu.Lock();
  }
}

Viewer::Viewer() : impl_(std::make_unique<Impl>()) {}

Viewer::~Viewer() { Stop(); }

bool Viewer::Start(const ViewAddress& where, std::string* url, std::string* error) {
  // A decode's buffers (megabytes each, on any of the server's threads) are
  // mapped and unmapped whole: left to malloc's growing threshold, they stay
  // behind as free space in each thread's arena. Set before any of them runs.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // NOLINT(concurrency-mt-unsafe)
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(where.port));
  if (inet_pton(AF_INET, where.address.c_str(), &addr.sin_addr) != 1) {
    *error = "the viewer's address " + where.address + " is no IPv4 address";
    return false;
  }
  impl_->address = where.address;
  impl_->previews.OnMade([impl = impl_.get()] { impl->PreviewMade(); });
  impl_->daemon =
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME,
                       static_cast<uint16_t>(where.port), nullptr, nullptr, &Handle, impl_.get(),
                       MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
                       MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
                       kIdleSeconds, MHD_OPTION_THREAD_POOL_SIZE, kThreads, MHD_OPTION_END);
  if (impl_->daemon == nullptr) {
    *error = "the viewer cannot listen on " + where.address + ":" + std::to_string(where.port) +
             " (in use, or not this machine's address)";
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  impl_->port = info != nullptr ? info->port : where.port;
  impl_->heartbeat = std::thread([impl = impl_.get()] { impl->Beat(); });
  impl_->prefetcher = std::thread([impl = impl_.get()] { impl->Prefetch(); });
  const std::string shown = where.address == "0.0.0.0" ? "127.0.0.1" : where.address;
  *url = "http://" + shown + ":" + std::to_string(impl_->port.load()) + "/?token=" + impl_->token;
  return true;
}

void Viewer::Stop() {
  if (impl_->daemon == nullptr) return;
  {
    base::MutexLock lock(&impl_->mu);
    impl_->stopping = true;
    impl_->changed.SignalAll();
    impl_->work.SignalAll();
  }
  impl_->heartbeat.join();
  impl_->prefetcher.join();
  // Every stream is resumed to end (the daemon must not stop with one
  // suspended); a page that does not read is cut off by the stop.
  base::MutexLock lock(&impl_->mu);
  std::vector<MHD_Connection*> wake;
  wake.swap(impl_->waitingImages);
  for (auto& s : impl_->streams) {
    s->closing = true;
    if (s->suspended) wake.push_back(s->connection);
    s->suspended = false;
  }
  impl_->Wake(&wake);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!impl_->streams.empty() && impl_->changed.WaitUntil(&impl_->mu, deadline)) {
  }
  impl_->mu.Unlock();
  MHD_stop_daemon(impl_->daemon);
  impl_->mu.Lock();
  impl_->daemon = nullptr;
}

void Viewer::ImageLanded(const tetherctl::LandedImage& image) {
  const bool jpeg = LooksLikeJpeg(image.path);
  base::MutexLock lock(&impl_->mu);
  const uint32_t id = impl_->shoot.Add(image, jpeg);
  impl_->timeline.Note(id, "landed");
  const PreviewSource source = impl_->shoot.SourceOf(id);
  if (source.id != 0 && !impl_->streams.empty()) {
    impl_->toPrefetch.push_back(source);
    if (impl_->toPrefetch.size() > 3) impl_->toPrefetch.pop_front();
    impl_->work.Signal();
  }
  impl_->Publish("image", impl_->shoot.ImageJson(id));
  impl_->timeline.Note(id, "event queued");
  // The other file of its pair is shown by this one's JPEG from now on.
  const uint32_t partner = impl_->shoot.Find(id)->partner;
  if (partner != 0) impl_->Publish("image", impl_->shoot.ImageJson(partner));
}

void Viewer::CameraStateChanged(tetherctl::CameraState state) {
  base::MutexLock lock(&impl_->mu);
  impl_->shoot.SetCamera(state);
  impl_->Publish("camera", impl_->shoot.CameraJson());
}

void Viewer::FramesChanged(int64_t saved, int64_t wanted, int64_t nextReleaseUnixMs) {
  base::MutexLock lock(&impl_->mu);
  impl_->shoot.SetFrames(saved, wanted, nextReleaseUnixMs);
  impl_->Publish("frames", impl_->shoot.FramesJson());
}

bool Viewer::ReleaseRequested() { return impl_->release.load(); }

Timeline& Viewer::DrawTimeline() { return impl_->timeline; }

bool Viewer::TakeReleaseRequest() { return impl_->release.exchange(false); }

}  // namespace viewer
