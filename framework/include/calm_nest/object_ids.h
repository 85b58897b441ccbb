#pragma once

#include <string_view>

// Identifiers of the objects one plug-in offers and another creates. Both sides take them from
// here, so a typo cannot make an object silently unreachable.
namespace calm_nest::object_ids {

inline constexpr std::string_view kConnectionHub =
    "ConnectionHub_{950557A7-6C58-4E93-9B78-C3EB0A2B32D5}";
inline constexpr std::string_view kDeviceRelay =
    "DeviceRelay_{9C54544E-D96A-4162-BA61-058376AA30A4}";
inline constexpr std::string_view kCalmnestAuthWorker =
    "CalmnestAuthWorker_{46B75947-761B-42FC-B9A3-B8BFE5A9971D}";
inline constexpr std::string_view kModbusRegistrationWorker =
    "ModbusRegistrationWorker_{D4C3F1A2-5B6E-4F70-8A91-2C3D4E5F6071}";
// The text contains "Protocol" here and in the next two keys, while the constants' names leave it
// out. Search logs and other sources for the text.
inline constexpr std::string_view kCalmnestClientHandler =
    "CalmnestProtocolClientHandler_{63F48F34-D5F1-4D1B-A4D3-33E1C92BA7D4}";
inline constexpr std::string_view kCalmnestDeviceHandler =
    "CalmnestProtocolDeviceHandler_{6EFF876D-7671-49FD-8266-1EA568F651E1}";
inline constexpr std::string_view kCalmnestDispatcher =
    "CalmnestProtocolDispatcher_{50968D9B-A7BB-4BB8-9B98-72E723ACA0B3}";
inline constexpr std::string_view kModbusTcpHandler =
    "ModbusTcpHandler_{B8B8658D-ED37-4D35-9F86-23D5CB8D63E9}";
inline constexpr std::string_view kModbusTcpDispatcher =
    "ModbusTcpDispatcher_{11A9C034-9D4C-41A5-92B7-1E6462A7E4F0}";
inline constexpr std::string_view kExternalClientHandler =
    "ExternalClientHandler_{580EA1EC-CB81-4FDB-9A58-4E36C0DF52B7}";
inline constexpr std::string_view kRestApi = "RestApi_{727664FB-53F1-4D2D-9B9D-91EEA5B09FAA}";
inline constexpr std::string_view kNatsCluster =
    "NatsCluster_{3E6B1C52-8D47-4A0F-B1E9-7C2A5D90F614}";

// The network plug-in's servers.
inline constexpr std::string_view kTcpServer =
    "TcpServer_object_{0F64F5CB-E97F-462D-BAB5-DB9954723B04}";
inline constexpr std::string_view kSslServer =
    "SslServer_object_{CC9E7AE7-8618-48AC-BF15-43A21D57F70D}";
inline constexpr std::string_view kHttpServer =
    "HttpServer_object_{8A87145B-4C19-4955-85F8-F1CD8C4F0976}";

// The pooled connection the data store hands out, and the SQLite connection object behind it.
inline constexpr std::string_view kDbConnection =
    "DbConnection_{F852368C-7D09-46F9-BA8F-769CA22BEE2D}";
inline constexpr std::string_view kSqLiteConnection =
    "SqLiteConnection_{BDB14DAA-B3E3-4A89-B582-C67D3FF33642}";

// What the core creates once every module has started: the start object is kConnectionHub; the
// self-check and the console view follow it when a plug-in offers them.
inline constexpr std::string_view kTester = "Test_object_{A0F0C442-39CC-48AA-AA1C-9FF103509BC9}";
inline constexpr std::string_view kConsoleView =
    "ConsoleView_{C373E2A7-35FE-425D-9960-A4E63798023A}";

// The self-check's echo service, listening on a kTcpServer.
inline constexpr std::string_view kEchoServer = "EchoServer_{CA984920-DA0E-46A3-AD8D-4C34C646B0EC}";

}  // namespace calm_nest::object_ids
