/*
 * Sends HTTPS POSTs from a worker thread that alone drives the curl multi handle. Callers put a
 * Transfer on a mutex-guarded queue and wake the thread; run() takes the queue, hands each entry
 * to begin(), and passes completed handles to finish(), which calls the completion. Ownership
 * moves from the queue to the active map and then to finish(), so the Transfer stays at one
 * address while curl points into its buffers. The implementation object is shared with the thread,
 * so it can outlive the client.
 */
#include "daemon/dns/DoHClient.h"

#include <curl/curl.h>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmora {

namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

List makeList(std::initializer_list<std::string> items) {
  curl_slist* list = nullptr;
  for (const std::string& item : items) list = curl_slist_append(list, item.c_str());
  return List(list);
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request in flight; owned by the client's thread.
struct Transfer {
  Easy easy;
  std::string request;
  std::string response;
  bool bodyTooLarge = false;
  char errorText[CURL_ERROR_SIZE] = {};
  DoHClient::Completion done;
};

// Returning fewer bytes than were offered makes curl fail the transfer, and the flag lets finish()
// name the cause. With 65000 bytes stored, a chunk of 535 still fits, while 536 aborts.
size_t collectBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  if (transfer->response.size() + bytes > DoHClient::maxBodyBytes) {
    transfer->bodyTooLarge = true;
    return 0;  // aborts the transfer
  }
  transfer->response.append(data, bytes);
  return bytes;
}

}  // namespace

struct DoHClient::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  // Must stay declared before `resolve`, whose initializer reads it; members are initialized in
  // declaration order.
  const Options options;
  Multi multi{curl_multi_init()};
  // The empty Expect entry keeps curl from sending "Expect: 100-continue" and waiting for the
  // server before the body.
  const List headers = makeList(
      {"Content-Type: application/dns-message", "Accept: application/dns-message", "Expect:"});
  const List resolve = makeList({options.endpoint.resolveEntry});

  std::mutex mutex;  // guards `queued` and `stopping`
  std::vector<std::unique_ptr<Transfer>> queued;
  bool stopping = false;

  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;  // client thread only
  std::thread thread;

  void run();
  void begin(std::unique_ptr<Transfer> transfer);
  void finish(CURL* easy, CURLcode result);
};

void DoHClient::Impl::begin(std::unique_ptr<Transfer> t) {
  t->easy.reset(curl_easy_init());
  CURL* const e = t->easy.get();
  if (!e) {
    t->done(TransportError{"cannot create a transfer", false});
    return;
  }
  curl_easy_setopt(e, CURLOPT_URL, options.endpoint.requestURL.c_str());
  curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waits for a connection being set up to show whether it can multiplex, instead of opening
  // another at once.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caBundle.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.caBundle.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // curl does not copy the body here, so `request` must stay unchanged until the transfer ends;
  // the explicit size is needed because DNS messages contain zero bytes.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->request.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    t->done(TransportError{"cannot start a transfer", false});
    return;
  }
  active.emplace(e, std::move(t));
}

void DoHClient::Impl::finish(CURL* easy, CURLcode result) {
  curl_multi_remove_handle(multi.get(), easy);
  const auto it = active.find(easy);
  if (it == active.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  if (result == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t->done(HttpReply{status, std::move(t->response)});
    return;
  }
  std::string description =
      t->bodyTooLarge   ? "response body larger than " + std::to_string(maxBodyBytes) + " bytes"
      : t->errorText[0] ? std::string(t->errorText)
                        : std::string(curl_easy_strerror(result));
  t->done(TransportError{std::move(description), result == CURLE_PEER_FAILED_VERIFICATION});
}

void DoHClient::Impl::run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> incoming;
    {
      const std::lock_guard lock(mutex);
      if (stopping) break;
      // Taken out under the lock but started outside it: begin() can call a completion, and one
      // that calls post() would deadlock on a held mutex.
      incoming.swap(queued);
    }
    for (auto& t : incoming) begin(std::move(t));

    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      // finish() gets copies because `msg` is invalid once its handle is removed from the multi
      // handle.
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    // Sleeps until socket activity, a wakeup or one second. A wakeup sent before the poll begins
    // still ends it, so a post() just after the swap is not left waiting.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  for (auto& [easy, transfer] : active) curl_multi_remove_handle(multi.get(), easy);
  active.clear();
}

// The comma expression runs the global initialization before Impl creates its multi handle.
DoHClient::DoHClient(Options options)
    : impl_((initCurlOnce(), std::make_shared<Impl>(std::move(options)))) {
  // Set before the thread starts, because two threads must not use a multi handle at once;
  // curl_multi_wakeup is the exception that post() and the destructor rely on.
  curl_multi_setopt(impl_->multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(impl_->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                    impl_->options.maxConnections);
  // The thread keeps Impl alive, so it may finish after this object is gone.
  impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

DoHClient::~DoHClient() {
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->queued.clear();
  }
  curl_multi_wakeup(impl_->multi.get());
  // True when a completion destroys the client. A thread cannot join itself, so it is detached and
  // leaves run() when it next sees `stopping`.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
  } else {
    impl_->thread.join();
  }
}

void DoHClient::post(std::string body, Completion done) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(body);
  t->done = std::move(done);
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->queued.push_back(std::move(t));
  }
  curl_multi_wakeup(impl_->multi.get());
}

}  // namespace velmora
