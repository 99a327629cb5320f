/*
 * Hangs a sink on the shared log for as long as a Capture lives and keeps a copy of each event it
 * receives. base_sink takes mutex_ before it calls sink_it_, and readers copy the records under
 * the same mutex, so events may arrive while a test reads.
 */
#include <lockwren/client/testing/log_capture.hpp>

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "log_sink.hpp"

namespace lockwren::client::log {

struct Capture::Impl : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;

  std::vector<Record> snapshot() {
    // The mutex is not recursive, so this must not be called from sink_it_.
    std::lock_guard lock(mutex_);
    return records;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The views in msg last only for the call, hence the string copies.
    records.push_back(Record{detail::from_spdlog(msg.level),
                             std::string(msg.logger_name.begin(), msg.logger_name.end()),
                             std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

Capture::Capture() : impl_(std::make_shared<Impl>()) { detail::shared_sink().add_sink(impl_); }

Capture::~Capture() { detail::shared_sink().remove_sink(impl_); }

std::vector<Capture::Record> Capture::records() const { return impl_->snapshot(); }

std::vector<std::string> Capture::texts(std::string_view target) const {
  std::vector<std::string> out;
  for (auto& r : impl_->snapshot()) {
    if (r.target == target) out.push_back(std::move(r.text));
  }
  return out;
}

// The subtraction counts on the standard error sink being in the list.
std::size_t Capture::attached() {
  // Every sink but the standard error one is a capture.
  return detail::shared_sink().sinks().size() - 1;
}

}  // namespace lockwren::client::log
