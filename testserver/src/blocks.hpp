#pragma once
// Blocks of a folder (HEAD, PUT, GET) and its purged versions.
#include "server_state.hpp"

namespace lockwren::testserver {

class Blocks {
 public:
  explicit Blocks(ServerState& s) : s_(s) {}

  Reply head_block(const Request& r, const Id& folder, const Hash& id);
  Reply put_block(const Request& r, const Id& folder, const Hash& id);
  Reply get_block(const Request& r, const Id& folder, const Hash& id);
  Reply get_purged(const Request& r, const Id& folder);

 private:
  ServerState& s_;
};

}  // namespace lockwren::testserver
