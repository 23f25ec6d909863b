#ifndef VYRA_HTTP_NET_H_
#define VYRA_HTTP_NET_H_

// The Asio and Beast types the client, the proxy tunnel and the server share.
// Not part of the module's interface: only src/http includes Beast or Asio.

// Asio's and Beast's own compiled code is built once, in asio_impl.cpp; a
// unit compiled without these would carry a second, header-only copy.
#if !defined(BOOST_ASIO_SEPARATE_COMPILATION) || !defined(BOOST_BEAST_SEPARATE_COMPILATION) || \
    !defined(BOOST_BEAST_USE_STD_STRING_VIEW)
#error "units using Asio or Beast need the definitions the build gives src/http's network units"
#endif

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

namespace vyra::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
// Everything runs on an io_context of ours; naming its executor rather than
// Asio's type-erased default keeps much code, and start-up work, out of the
// program.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
using TcpStream = beast::basic_stream<tcp, Executor>;

// Largest head (start line and header fields) either side accepts.
constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;

// Whether `ec` is one of Beast's HTTP errors (a malformed message, a limit).
inline bool IsHttpError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// Sockets are close-on-exec from the start: the program runs git, ssh and the
// browser, which must inherit neither a connection nor the listener's port.
template <class Handle>
error_code OpenSocket(Handle& socket, const typename Handle::protocol_type& protocol) {
  error_code ec;
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace vyra::http

#endif  // VYRA_HTTP_NET_H_
