// The listeners as the process starts and stops them: each logs its own start, listen failure and
// end with its own messages, and shuts down under the shared deadline.
#pragma once

#include <memory>
#include <string>

#include "net/http3/server.h"
#include "net/server/http_server.h"
#include "process/servers.h"

namespace quarrow::process {

// Log texts of one TCP listener: "Starting HTTPS server", "HTTPS server error",
// "HTTPS server shutdown error", and the like for the others.
struct ListenerMessages {
  std::string starting;
  std::string error;
  std::string shutdown_error;
};

std::unique_ptr<Server> TcpListener(std::unique_ptr<net::server::HttpServer> server,
                                    ListenerMessages messages);
std::unique_ptr<Server> QuicListener(std::unique_ptr<net::http3::Http3Server> server,
                                     net::server::Workers& workers);

}  // namespace quarrow::process
