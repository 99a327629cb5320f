// The commands' blocking pool of a host that has none of its own.
#include <lockwren/app/commands.hpp>

#include <boost/asio/thread_pool.hpp>

namespace lockwren::app {

boost::asio::thread_pool& Host::blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace lockwren::app
