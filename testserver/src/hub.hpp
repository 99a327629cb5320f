#pragma once
// The event hub: every open event stream is a Subscriber. Publishers queue
// text and wake the stream's writer; the writer drains the queue, checks its
// session and writes. No Asio here: the HTTP side installs the wake-up.
#include "text.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lockwren::testserver {

struct StreamItem {
  enum class Kind { Text, Close, Check };
  Kind kind = Kind::Text;
  std::string text;  // already framed, written as is
};

class Subscriber {
 public:
  Subscriber(Id user, std::int64_t session, Hash token) : user_(user), session_(session), token_(token) {}

  const Id& user() const { return user_; }
  std::int64_t session() const { return session_; }
  // Hash of the access token the stream was opened with.
  const Hash& token() const { return token_; }

  void push(StreamItem item);
  std::vector<StreamItem> take();
  // Whether items wait to be taken.
  bool pending();
  void set_wake(std::function<void()> wake);

 private:
  Id user_;
  std::int64_t session_;
  Hash token_;
  std::mutex mutex_;
  std::deque<StreamItem> queue_;
  std::function<void()> wake_;
};

// "event: NAME\ndata: DATA\n\n"
std::string frame_event(std::string_view name, std::string_view data);

class Hub {
 public:
  std::shared_ptr<Subscriber> subscribe(const Id& user, std::int64_t session, const Hash& token);
  void to_user(const Id& user, const StreamItem& item);
  void to_all(const StreamItem& item);
  std::size_t open_for_user(const Id& user);

  // Keep-alive comments on or off (a test control).
  void set_keepalive(bool on) { keepalive_.store(on); }
  bool keepalive() const { return keepalive_.load(); }

 private:
  std::vector<std::shared_ptr<Subscriber>> live();
  std::mutex mutex_;
  std::vector<std::weak_ptr<Subscriber>> subscribers_;
  std::atomic<bool> keepalive_{true};
};

}  // namespace lockwren::testserver
