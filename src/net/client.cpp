// The client's face to its callers: requests are checked and built here, then handed to the
// network thread.
#include "base/endpoints.h"
#include "base/strings.h"
#include "net/http.h"
#include "net/loop.h"
#include "platform/thread.h"

namespace ovl::net {

using detail::loop;
using detail::op;
using detail::transfer;

Options LauncherOptions() {
  Options o;
  o.CABundle = GetEndpoints().caBundle;
  return o;
}

std::shared_ptr<const Client> LauncherClient() {
  // The static makes one client, and so one network thread and one connection pool, for the whole
  // process; its options are read once, at the first call.
  static const std::shared_ptr<const Client> c = std::make_shared<Client>(LauncherOptions());
  return c;
}

// Names match without regard to case and the first match wins. A missing header and one with an
// empty value both give an empty view, and the view points into headers, so it must not outlive
// them.
std::string_view GetHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers)
    if (EqualFold(h.Name, name)) return h.Value;
  return {};
}

Client::Client(Options options) : loop_(std::make_shared<loop>(std::move(options))) {
  loop_->thread = std::thread([l = loop_.get()] {
    platform::NameThisThread("ovl-net");
    l->run();
  });
}

Client::~Client() { loop_->stop(); }

const Options& Client::options() const { return loop_->opts; }

Result<Response> Client::Get(const Context& ctx, std::string_view url, Headers header) const {
  Request r;
  r.URL = url;
  r.Header = std::move(header);
  return Do(ctx, r);
}

Result<Call> Client::Send(const Context& ctx, const Request& req) const {
  if (ctx.Done()) return Fail(ctx.Err());
  // A stored CA error stops each request here, so none goes out without the authorities it was
  // configured with.
  if (loop_->caErr)
    return Fail(
        MakeError<TransportError>(req.Method, req.URL, loop_->caErr.Message(), false, TransportError::Cause::kSecure));
  auto u = detail::parseURL(req.URL, req.Method);
  if (!u) return Fail(u.error());

  auto t = std::make_shared<transfer>();
  t->method = req.Method.empty() ? "GET" : req.Method;
  t->url = req.URL;
  t->body = req.Body;
  t->hostKey = u->scheme + "://" + u->host + ":" + u->port;
  t->https = u->scheme == "https";
  t->ctx = ctx;
  t->lp = loop_;
  t->buf = detail::takeSpare();
  if (Error e = loop_->setup(*t, req, *u)) return Fail(e);

  Call call;
  call.r_.t_ = t;
  t->reg = ctx.OnCancel([t] {
    std::function<void()> fn;
    {
      std::lock_guard lk(t->mu);
      if (t->finished) return;
      t->canceled = true;
      t->cv.notify_all();
      // Taken out under the lock so that it runs at most once, and called after unlocking because
      // it may come back to this transfer and need mu.
      fn = std::exchange(t->onReady, nullptr);
    }
    if (fn) fn();
    t->lp->post(op::abort, t);
  });
  if (!loop_->post(op::add, t)) return Fail(detail::errClientClosed);
  return call;
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  auto call = Send(ctx, req);
  if (!call) return Fail(call.error());
  // Take blocks until the final headers or a failure; the body is still to be read from the
  // response.
  return call->Take();
}

}  // namespace ovl::net
