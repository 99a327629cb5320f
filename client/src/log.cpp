#include "lockwren/client/log.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace lockwren::client::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    default: return Level::error;
  }
}

// Every logger of ours writes to this one fan-out sink, so a capture sees the
// events of every target, also of loggers made before it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static const auto sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    return dist;
  }();
  return sink;
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, shared_sink());
  spdlog::initialize_logger(made);
  return made;
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '=') return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string format_event(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  for (const auto& field : fields) {
    out += ' ';
    out += field.name;
    out += '=';
    append_value(out, field.value);
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto logger = logger_for(target);
  const auto spd_level = to_spdlog(level);
  if (!logger->should_log(spd_level)) return;
  logger->log(spd_level, "{}", format_event(message, fields));
}

struct Capture::Impl : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;

  std::vector<Record> snapshot() {
    std::lock_guard lock(mutex_);
    return records;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records.push_back(Record{from_spdlog(msg.level), std::string(msg.logger_name.begin(), msg.logger_name.end()),
                             std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

Capture::Capture() : impl_(std::make_shared<Impl>()) { shared_sink()->add_sink(impl_); }

Capture::~Capture() { shared_sink()->remove_sink(impl_); }

std::vector<Capture::Record> Capture::records() const { return impl_->snapshot(); }

std::vector<std::string> Capture::texts(std::string_view target) const {
  std::vector<std::string> out;
  for (auto& r : impl_->snapshot()) {
    if (r.target == target) out.push_back(std::move(r.text));
  }
  return out;
}

}  // namespace lockwren::client::log
