#include "platform/async/off_loop.hpp"

namespace selvarin::async {

boost::asio::thread_pool& off_loop_pool() {
  // Two: one long read (a whole journal) never holds up the next list.
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace selvarin::async
