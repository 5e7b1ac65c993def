// Resolution and connection with their fatal reports, and the version request with its log
// lines.
#include "core/server_connection.h"

#include <string>

#include "core/console_output.h"

Endpoint resolveServerOrExit(const Config& config) {
  auto serverAddr = resolveServer(config.ServerAddr, config.Port);
  // The reason follows the colon with no space, unlike the version request's error text below.
  if (!serverAddr) fatal("Error resolving address:" + serverAddr.error().text);
  return *serverAddr;
}

UniqueFd connectOrExit(const Endpoint& serverAddr) {
  auto conn = connectUdp(serverAddr);
  if (!conn) fatal("Error connecting:" + conn.error().text);
  // UniqueFd is move-only, so the descriptor is moved out of the result, which is left holding -1.
  return std::move(*conn);
}

Result<void> sendVersionRequest(int conn, const ClientLog& log) {
  if (auto sent = sendDatagram(conn, kVersionRequest); !sent) {
    // The same text is logged and returned, so the caller shows it without building it again.
    const std::string text = "Error sending version request: " + sent.error().text;
    log.logToFile(text);
    return std::unexpected(Error{text});
  }
  log.logToFile("Sent: " + std::string(kVersionRequest));
  return {};
}
