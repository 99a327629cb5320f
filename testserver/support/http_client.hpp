#pragma once
// A small blocking HTTP/1.1 client over POSIX sockets for driving the server
// from tests: one connection per request, plus an event-stream reader.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace lockwren::testserver::testing {

struct HttpReply {
  int status = 0;                              // 0: the connection closed without a reply
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  nlohmann::json json() const;
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) : port_(port) {}
  HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                    const std::string& bearer = {}, const std::string& content_type = "application/json") const;
  HttpReply post(const std::string& target, const nlohmann::json& body, const std::string& bearer = {}) const {
    return request("POST", target, body.dump(), bearer);
  }
  HttpReply get(const std::string& target, const std::string& bearer = {}) const {
    return request("GET", target, {}, bearer, {});
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

// A plain connection for requests the client above would never send.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the peer no longer takes bytes.
  bool send(const std::string& bytes);
  // Reads until the peer closes (true) or the time runs out (false).
  bool read_until_closed(std::chrono::milliseconds timeout);
  const std::string& received() const { return received_; }
  // The status of the answer received, 0 without one.
  int status() const;

 private:
  int fd_ = -1;
  std::string received_;
};

// An open GET /api/v1/events; reads the chunked body as it arrives.
class EventStream {
 public:
  EventStream(std::uint16_t port, const std::string& bearer);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  int status() const { return status_; }
  // Waits until the decoded body holds `text` past what earlier waits consumed;
  // returns the body up to and including it, or nullopt on time-out or close.
  std::optional<std::string> wait_for(const std::string& text, std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }
  const std::string& body() const { return body_; }

 private:
  bool read_more(std::chrono::milliseconds timeout);
  void decode();
  int fd_ = -1;
  int status_ = 0;
  std::string raw_;
  std::string body_;
  std::size_t consumed_ = 0;
  bool closed_ = false;
};

}  // namespace lockwren::testserver::testing
