/*
 * Carries items from publishers into each subscriber's queue. Sending first gathers the living
 * subscribers under the hub's mutex, then pushes under each one's own, so the two locks are never
 * held together. The hub keeps weak pointers only, so a stream leaves it once its last owner lets
 * go.
 */
#include "hub.hpp"

namespace lockwren::testserver {

void Subscriber::push(StreamItem item) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
    wake = wake_;
  }
  // Runs a copy with the lock released, so the callback may use this subscriber; a push racing
  // set_wake(nullptr) can still call the old one.
  if (wake) wake();
}

std::vector<StreamItem> Subscriber::take() {
  std::lock_guard lock(mutex_);
  std::vector<StreamItem> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

bool Subscriber::pending() {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

void Subscriber::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::string frame_event(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out.append(name);
  out.append("\ndata: ");
  out.append(data);
  out.append("\n\n");
  return out;
}

std::shared_ptr<Subscriber> Hub::subscribe(const Id& user, std::int64_t session, const Hash& token) {
  auto sub = std::make_shared<Subscriber>(user, session, token);
  std::lock_guard lock(mutex_);
  // Expired entries are swept only here; until then live() skips them.
  std::erase_if(subscribers_, [](auto& w) { return w.expired(); });
  subscribers_.push_back(sub);
  return sub;
}

std::vector<std::shared_ptr<Subscriber>> Hub::live() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Subscriber>> out;
  for (auto& w : subscribers_) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

void Hub::to_user(const Id& user, const StreamItem& item) {
  for (auto& s : live()) {
    if (s->user() == user) s->push(item);
  }
}

void Hub::to_all(const StreamItem& item) {
  for (auto& s : live()) s->push(item);
}

std::size_t Hub::open_for_user(const Id& user) {
  std::size_t n = 0;
  for (auto& s : live()) n += s->user() == user ? 1 : 0;
  return n;
}

}  // namespace lockwren::testserver
