// Bytes a hostile management server sends after the upgrade: read by the
// same frame reader the client uses (Beast's websocket stream in the client
// role, with the client's message limit), each whole message then decoded as
// the client decodes it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "qv/websocket/websocket.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using Socket = asio::local::stream_protocol::socket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // More than a socket pair buffers would block the write below: the reader
  // meets every frame kind well within this.
  if (size > 64 * 1024) return 0;
  asio::io_context io;
  Socket client_end(io), server_end(io);
  asio::local::connect_pair(client_end, server_end);
  ws::stream<Socket> client(std::move(client_end));
  ws::stream<Socket> server(std::move(server_end));
  client.read_message_max(qv::websocket::Timings{}.max_message);

  bool upgraded = false;
  server.async_accept([](beast::error_code) {});
  client.async_handshake("localhost", "/api/ws/socket", [&](beast::error_code ec) { upgraded = !ec; });
  io.run();
  if (!upgraded) return 0;
  io.restart();

  // The server's frames are the input, then the end of the connection.
  beast::error_code ec;
  asio::write(server.next_layer(), asio::buffer(data, size), ec);
  server.next_layer().shutdown(Socket::shutdown_send, ec);

  beast::flat_buffer buffer;
  std::function<void()> read_next = [&] {
    client.async_read(buffer, [&](beast::error_code rec, size_t) {
      if (rec) return;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      (void)qv::websocket::DecodeMsg(text);
      read_next();
    });
  };
  read_next();
  io.run();
  return 0;
}
