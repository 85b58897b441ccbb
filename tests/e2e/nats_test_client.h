#pragma once

// A test's own libnats connection to a nats-server of cluster_support.h, for tests that publish or
// read on the bus themselves. The test binary links libnats.
#include <nats/nats.h>

#include <string>

#include "cluster_support.h"

namespace calm_nest::test {

// Connects `*connection` to `server` as `user` (every subject allowed for kNatsTester), over TLS
// checked against the test CA when the server has it; plain and without a user otherwise.
inline natsStatus ConnectToTestNats(natsConnection** connection, const NatsServer& server,
                                    const std::string& user = kNatsTester) {
  natsOptions* options = nullptr;
  natsStatus status = natsOptions_Create(&options);
  if (status != NATS_OK) return status;
  const std::string url = server.Url();
  status = natsOptions_SetURL(options, url.c_str());
  if (status == NATS_OK && server.Security() == NatsSecurity::TlsUsers) {
    const NatsTestSecrets& secrets = NatsTestSecrets::Get();
    status = natsOptions_SetUserInfo(options, user.c_str(), secrets.Password(user).c_str());
    if (status == NATS_OK) status = natsOptions_SetSecure(options, true);
    if (status == NATS_OK) {
      status = natsOptions_LoadCATrustedCertificates(options, secrets.CaFile().c_str());
    }
  }
  if (status == NATS_OK) status = natsConnection_Connect(connection, options);
  natsOptions_Destroy(options);
  return status;
}

}  // namespace calm_nest::test
