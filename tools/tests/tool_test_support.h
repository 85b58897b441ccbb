#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "calmnest_tool_lib/stream_connection.h"
#include "child_process.h"
#include "temp_dir.h"

namespace calm_nest::tools::test {

// How a tool dials a stand-in for the server in the tests that run over every transport.
enum class Transport {
  Plain,
  Tls,          // TLS without verifying the certificate, as the tools do without --ca
  TlsVerified,  // TLS with the stand-in's own certificate as the CA file
};

inline auto AllTransports() {
  return ::testing::Values(Transport::Plain, Transport::Tls, Transport::TlsVerified);
}

// The test-name suffix of each transport, for INSTANTIATE_TEST_SUITE_P.
inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::Plain:
      return "Plain";
    case Transport::Tls:
      return "Tls";
    default:
      return "TlsVerified";
  }
}

// The endpoint of a stand-in on 127.0.0.1:`port` over `transport`; `ca_file` holds the stand-in's
// certificate and is used with TlsVerified only.
inline Endpoint EndpointFor(Transport transport, uint16_t port, const std::string& ca_file) {
  Endpoint endpoint;
  endpoint.port = port;
  endpoint.tls = transport != Transport::Plain;
  if (transport == Transport::TlsVerified) endpoint.ca_file = ca_file;
  return endpoint;
}

// How a program that ran to its end ended: its exit status (-1 when it did not end in time) and
// what it printed.
struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};

inline constexpr std::chrono::seconds kProgramRunLimit{20};

// Runs a program to its end in a directory of its own.
inline ProgramRun RunToEnd(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit = kProgramRunLimit) {
  calm_nest::test::TempDir dir;
  calm_nest::test::ChildProcess process(program, args, dir.Path().string());
  const auto status = process.Wait(limit);
  return {status.value_or(-1), process.Stdout(), process.Stderr()};
}

}  // namespace calm_nest::tools::test
