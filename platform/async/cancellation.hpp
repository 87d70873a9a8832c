// Whether a failure is a cancellation: the operation_aborted that a stopped
// session, a client that went away or a server stop delivers at the next wait.
// Such a failure is passed on, never answered or logged as an error.
#pragma once

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace selvarin::async {

inline bool is_cancellation(const std::exception& e) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

inline bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

}  // namespace selvarin::async
