// A TLS client that offers ECH with a given ECHConfigList and reports what the server did with
// it, including the retry configs of a rejection (bssl-tool only prints "ECH_REJECTED").
//
//   ech_retry_probe <host:port> <server name> <ECHConfigList file>
//
// Prints "accepted" or "rejected <retry configs in base64>"; exit status 0 for either, 1 when the
// handshake failed otherwise.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/ssl.h"

namespace {

int dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = socket(res->ai_family, res->ai_socktype, 0);
  if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s host:port server-name config-list-file\n", argv[0]);
    return 2;
  }
  std::string addr = argv[1];
  size_t colon = addr.rfind(':');
  std::ifstream in(argv[3], std::ios::binary);
  std::vector<uint8_t> list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  int fd = dial(addr.substr(0, colon), addr.substr(colon + 1));
  if (fd < 0) {
    std::perror("connect");
    return 1;
  }
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), argv[2]);
  if (!SSL_set1_ech_config_list(ssl.get(), list.data(), list.size())) {
    std::fprintf(stderr, "bad ECHConfigList\n");
    return 1;
  }
  int rc = 0;
  if (SSL_connect(ssl.get()) == 1) {
    std::printf(SSL_ech_accepted(ssl.get()) ? "accepted\n" : "not accepted\n");
  } else if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_ECH_REJECTED) {
    const uint8_t* retry = nullptr;
    size_t retry_len = 0;
    SSL_get0_ech_retry_configs(ssl.get(), &retry, &retry_len);
    std::vector<uint8_t> b64(retry_len * 4 / 3 + 8);
    size_t n = EVP_EncodeBlock(b64.data(), retry, retry_len);
    std::printf("rejected %.*s\n", static_cast<int>(n), reinterpret_cast<char*>(b64.data()));
  } else {
    std::fprintf(stderr, "handshake failed: %s\n", quarrow::SslErrorText().c_str());
    rc = 1;
  }
  close(fd);
  return rc;
}
