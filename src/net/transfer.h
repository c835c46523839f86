// One request inside the client: what the caller's thread hands over, what the network thread
// keeps while curl works on it, and what both share under its lock.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/timeouts.h"

namespace ovl::net::detail {

// Body bytes buffered per transfer before it pauses.
constexpr size_t kBufferCap = 512 * 1024;

struct transfer : std::enable_shared_from_this<transfer> {
  // Set before the transfer is handed to the network thread, then read-only.
  std::string method, url, body, hostKey;
  bool https = false;
  Context ctx;
  std::shared_ptr<loop> lp;
  CancelRegistration reg;  // released by the consumer's thread

  // Network thread only.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::time_point started;
  Timeouts timeouts;
  std::vector<curl_socket_t> sockets;  // every socket curl opened for it, as the loop knows them
  bool inCurl = false, queued = false, headersSeen = false, wakeDue = false;
  bool freshRetry = false;  // sent again on a new connection after a kept one turned out dead
  bool heldByCurl = false;  // paused by onWrite and not yet resumed: curl holds the refused piece
  bool ending = false;      // being removed from curl: onWrite refuses what curl still delivers
  std::string statusLine;   // of the current header block
  std::string refused;      // why a redirect was not followed; the transfer's error when set

  // Shared under mu. code/status/header/finalURL are written by the network thread before
  // headersDone is set and read by the consumer after it.
  std::mutex mu;
  std::condition_variable cv;
  bool headersDone = false, finished = false, canceled = false, paused = false;
  Error err;
  std::string buf;
  size_t bufWant = kBufferCap;  // capacity to reserve for buf
  int code = 0;
  std::string status, finalURL;
  Headers header;
  std::function<void()> onReady;  // an asynchronous consumer's wake-up, run once

  // Under mu: the status and headers are out, or the transfer has ended.
  bool answered() const { return headersDone || finished || canceled; }

  ~transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
  }
};

}  // namespace ovl::net::detail
