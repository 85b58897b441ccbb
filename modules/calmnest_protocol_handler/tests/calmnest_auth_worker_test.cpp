#include "calmnest_auth_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "calmnest_test_frames.h"
#include "fake_external_client.h"
#include "in_process_core.h"

namespace calm_nest::calmnest_protocol {
namespace {

using calm_nest::test::FakeExternalClient;
using calm_nest::test::InProcessCore;
using calm_nest::test::WaitUntil;
using test::Bytes;
using test::Join;
using Result = IAuthWorker::AuthRequestResult;

constexpr size_t kPasswordSize = 36;
constexpr size_t kClientKeySize = 16;

DeviceId MakeId(uint8_t seed) {
  DeviceId id;
  // The cast wraps at 256, so any seed works; MakeId(7) starts 7, 8, 9.
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed + i);
  return id;
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  // The step of 3 keeps fields with different seeds apart: Pattern(16, 200) runs 200, 203 up to
  // 245, while Pattern(36, 1) runs 1, 4 up to 106. A field copied from the wrong offset then fails
  // the comparison.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 3 * i);
  return bytes;
}

// The size is a parameter so that a test can give an otherwise good frame a wrong length, such as
// 69.
Bytes DeviceAuthFrame(const DeviceId& id, const Bytes& password, size_t size = 68) {
  test::FrameLayout layout;
  layout.size = size;
  layout.function_code = kDeviceAuthCode;
  layout.device_id = id;
  layout.payload = password;
  return test::MakeFrame(layout);
}

// The defaults form one acceptable request. Tests change single fields and later compare the hub's
// record with the same object.
struct ClientRequest {
  DeviceId device_id = MakeId(0x40);
  Bytes password = Pattern(kPasswordSize, 1);
  Bytes client_key = Pattern(kClientKeySize, 200);
  uint32_t request_id = 0x01020304;
  uint16_t auth_word = 0xA1B2;
  uint16_t echo_word = 0xC3D4;
};

// Size and code can be overridden one at a time, which lets a refusal test break a single property
// of the frame.
Bytes ClientAuthFrame(const ClientRequest& request, size_t size = 82,
                      uint8_t code = kClientAuthCode) {
  test::FrameLayout layout;
  layout.size = size;
  layout.function_code = code;
  layout.device_id = request.device_id;
  layout.request_id = request.request_id;
  layout.echo_word = request.echo_word;
  // The payload is 2 + 36 + 16 = 54 bytes: auth word, password, client key.
  layout.payload.resize(2 + kPasswordSize + kClientKeySize);
  // The word goes low byte first, so 0xA1B2 is stored as 0xB2, 0xA1.
  layout.payload[0] = static_cast<uint8_t>(request.auth_word & 0xFF);
  layout.payload[1] = static_cast<uint8_t>(request.auth_word >> 8);
  std::copy(request.password.begin(), request.password.end(), layout.payload.begin() + 2);
  // The key starts at 38, right after the 2-byte word and the 36-byte password.
  std::copy(request.client_key.begin(), request.client_key.end(), layout.payload.begin() + 38);
  return test::MakeFrame(layout);
}

// What the hub side of a worker saw. m_mutex guards everything.
struct HubRecord {
  std::mutex mutex;
  std::condition_variable changed;
  int disconnected = 0;
  std::vector<IAuthWorker::DeviceInfo> devices;
  std::vector<IAuthWorker::ClientInfo> clients;
  std::vector<IAuthWorker::AuthRequestInfo> requests;
  std::vector<Result> answers;  // returned in order; Refused after the list

  void Notify() { changed.notify_all(); }
};

class AuthWorkerFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    m_worker = std::make_shared<CalmnestAuthWorker>();
    // The callbacks go in before the connection, so nothing arriving on it can find them unset.
    InstallCallbacks(true);
    m_worker->SetExternalClient(m_client);
  }
  // Drops the fixture's reference while the client, the hub record and the core still exist.
  void TearDown() override { m_worker.reset(); }

  void InstallCallbacks(bool with_auth_request) {
    // The lambdas share ownership of the record and do not capture the fixture, so a callback that
    // runs late still writes to a live object.
    auto hub = m_hub;
    // Stays an empty function when with_auth_request is false, which is how a test gets a worker
    // with nobody to ask.
    IAuthWorker::AuthRequestCallback on_auth;
    if (with_auth_request) {
      on_auth = [hub](const IAuthWorker::AuthRequestInfo& info) {
        std::lock_guard lock(hub->mutex);
        hub->requests.push_back(info);
        // The request just stored picks its own answer. With two answers listed, the third request
        // has index 2, which is past the end, and gets Refused.
        const size_t index = hub->requests.size() - 1;
        return index < hub->answers.size() ? hub->answers[index] : Result::Refused;
      };
    }
    m_worker->SetHubCallbacks(
        [hub] {
          std::lock_guard lock(hub->mutex);
          ++hub->disconnected;
        },
        [hub](const IAuthWorker::ClientInfo& info) {
          std::lock_guard lock(hub->mutex);
          hub->clients.push_back(info);
        },
        [hub](const IAuthWorker::DeviceInfo& info) {
          std::lock_guard lock(hub->mutex);
          hub->devices.push_back(info);
        },
        std::move(on_auth));
  }

  // Runs read under the record's lock. The plain auto return type yields a copy, so the result
  // stays valid after the lock is released.
  template <typename F>
  auto Hub(F read) {
    std::lock_guard lock(m_hub->mutex);
    return read(*m_hub);
  }
  bool WaitForWrites(size_t count) {
    // Accepts more writes than asked for, so a test that needs an exact number has to compare the
    // size itself.
    return WaitUntil([&] { return m_client->Writes().size() >= count; });
  }
  // Every queued task holds a reference to the worker; when only the test's is left, all ran.
  bool WaitForTasksDone() {
    // A test that keeps a second shared_ptr to the worker would make this wait fail, because the
    // count could not fall to 1.
    return WaitUntil([&] { return m_worker.use_count() == 1; });
  }
  // Closing the connection makes the worker report the disconnection after every task posted
  // before it.
  bool WaitForDisconnectReport() {
    return WaitUntil([&] { return Hub([](HubRecord& h) { return h.disconnected; }) > 0; });
  }

  // Declared first and therefore destroyed last, after the worker, the hub record and the client.
  InProcessCore m_core;
  std::shared_ptr<FakeExternalClient> m_client = std::make_shared<FakeExternalClient>();
  std::shared_ptr<HubRecord> m_hub = std::make_shared<HubRecord>();
  std::shared_ptr<CalmnestAuthWorker> m_worker;
};

TEST_F(AuthWorkerFlow, DeviceFrameIsReportedOnceAndTheConnectionLetGo) {
  const DeviceId id = MakeId(7);
  const Bytes password = Pattern(kPasswordSize, 9);
  m_client->PushIncoming(DeviceAuthFrame(id, password));
  ASSERT_TRUE(WaitUntil([&] { return Hub([](HubRecord& h) { return h.devices.size(); }) == 1; }));

  const auto device = Hub([](HubRecord& h) { return h.devices[0]; });
  EXPECT_EQ(device.device_id, id);
  EXPECT_EQ(device.password, password);
  EXPECT_EQ(device.protocol, "calmnest_protocol");
  EXPECT_EQ(device.client, m_client);
  EXPECT_EQ(device.device_word, 0);
  EXPECT_TRUE(m_client->Writes().empty());
  // Handing over means the worker removes its callbacks but leaves the connection open, since the
  // hub now holds the same client object.
  EXPECT_FALSE(m_client->HasCallbacks());
  EXPECT_EQ(m_client->CloseCount(), 0);

  // The new owner installs its callbacks; the worker going away must not remove them.
  m_client->SetCallbacks([] {}, [] {}, {}, {}, {});
  std::weak_ptr<CalmnestAuthWorker> weak = m_worker;
  m_worker.reset();
  // A task that is just finishing may still hold a reference, so the worker's end is waited for
  // and not assumed right after reset().
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(m_client->HasCallbacks());
  // The single reset is the one made at hand-over. A second one would mean the destructor had
  // wiped the new owner's callbacks.
  EXPECT_EQ(m_client->ResetCallbacksCount(), 1);
}

// One input that must end in a closed connection. logs_zero_id tells whether the message about a
// zero device id is expected.
struct RefusedCase {
  const char* name;
  Bytes input;
  bool logs_zero_id;
};

// GoogleTest prints parameters through this function; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class AuthWorkerRefusal : public AuthWorkerFlow,
                          public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(AuthWorkerRefusal, ClosesTheConnectionWithoutReporting) {
  m_client->PushIncoming(GetParam().input);
  // Both waits come before the checks that nothing was reported; otherwise a task still in the
  // queue could report after them.
  ASSERT_TRUE(WaitForDisconnectReport());
  ASSERT_TRUE(WaitForTasksDone());
  EXPECT_EQ(m_client->CloseCount(), 1);
  EXPECT_TRUE(Hub([](HubRecord& h) { return h.devices.empty() && h.clients.empty(); }));
  EXPECT_TRUE(m_client->Writes().empty());
  // The count is compared in both directions: once for the zero id, and not at all when the
  // refusal has another cause.
  EXPECT_EQ(m_core.CountLogs("calm_nest::calmnest_protocol::CalmnestAuthWorker::OnNewDataBlock "
                             "Запрещено использование нулевого device_id. Авторизаия устройства "
                             "невозможна"),
            GetParam().logs_zero_id ? 1u : 0u);
}

Bytes TinyFrameThenPadding() {
  // A 20-byte frame is released once 64 bytes are buffered; it is too short to decode.
  Bytes tiny = test::MakeFrame(20, kDeviceAuthCode);
  // Adds 44 zero bytes to the 20 of the frame to reach the 64 that must be buffered.
  tiny.resize(64, 0x00);
  return tiny;
}

// Most inputs differ from an acceptable one in a single respect: a zero id, 69 bytes where 68 are
// expected, 81 where 82 are, another function code, or the device code in a frame of 68 + 14 = 82
// bytes. The last case shows that even a good device frame is refused when a second frame follows
// it in the same input.
INSTANTIATE_TEST_SUITE_P(
    Frames, AuthWorkerRefusal,
    ::testing::Values(
        RefusedCase{"ZeroDeviceId", DeviceAuthFrame(DeviceId{}, Pattern(kPasswordSize, 1)), true},
        RefusedCase{"DeviceFrame69Bytes", DeviceAuthFrame(MakeId(1), Pattern(kPasswordSize, 1), 69),
                    false},
        RefusedCase{"ValidNonAuthFrame", test::MakeFrame(64, 33), false},
        RefusedCase{"ClientCodeWithDeviceLength",
                    ClientAuthFrame(ClientRequest{}, 68 + 14, kDeviceAuthCode), false},
        RefusedCase{"ClientFrame81Bytes", ClientAuthFrame(ClientRequest{}, 81), false},
        RefusedCase{"TooShortToDecode", TinyFrameThenPadding(), false},
        RefusedCase{
            "DeviceFrameThenAnotherFrame",
            Join({DeviceAuthFrame(MakeId(3), Pattern(kPasswordSize, 1)), test::MakeFrame(64, 33)}),
            false}),
    [](const auto& info) { return std::string(info.param.name); });

// The registration worker of Modbus devices reports them under the Modbus protocol name and takes
// no client requests: Modbus clients come in through the hub's mapped ports instead.
class ModbusRegistrationFlow : public AuthWorkerFlow {
 protected:
  void SetUp() override {
    m_worker = std::make_shared<ModbusRegistrationWorker>();
    // The auth callback is installed although this worker must not use it, so that an unwanted
    // call would show up in the recorded requests.
    InstallCallbacks(true);
    m_worker->SetExternalClient(m_client);
  }
};

TEST_F(ModbusRegistrationFlow, DeviceIsReportedAsModbus) {
  m_client->PushIncoming(DeviceAuthFrame(MakeId(5), Pattern(kPasswordSize, 2)));
  ASSERT_TRUE(WaitUntil([&] { return Hub([](HubRecord& h) { return h.devices.size(); }) == 1; }));
  const auto device = Hub([](HubRecord& h) { return h.devices[0]; });
  EXPECT_EQ(device.device_id, MakeId(5));
  // The protocol name is what sets this report apart from the one the base worker makes for the
  // same kind of frame.
  EXPECT_EQ(device.protocol, "modbus_tcp");
  EXPECT_EQ(device.client, m_client);
}

TEST_F(ModbusRegistrationFlow, ClientRequestIsRefusedWithoutAskingTheHub) {
  m_client->PushIncoming(ClientAuthFrame(ClientRequest{}));
  ASSERT_TRUE(WaitForDisconnectReport());
  ASSERT_TRUE(WaitForTasksDone());
  EXPECT_EQ(m_client->CloseCount(), 1);
  // An empty request list shows that the refusal is decided before the hub callback. Unlike a
  // refusal by the hub, it sends no answer frame and closes the connection.
  EXPECT_TRUE(Hub([](HubRecord& h) { return h.requests.empty() && h.clients.empty(); }));
  EXPECT_TRUE(m_client->Writes().empty());
}

TEST_F(AuthWorkerFlow, WrongPasswordThenRightPasswordOnTheSameConnection) {
  // Set without the lock, which works because nothing has been pushed yet and so no callback can
  // be reading the list.
  m_hub->answers = {Result::WrongPassword, Result::Accepted};
  ClientRequest request;
  m_client->PushIncoming(ClientAuthFrame(request));
  ASSERT_TRUE(WaitForWrites(1));
  EXPECT_EQ(m_client->Writes()[0][kFunctionCodeOffset], kAuthWrongPasswordCode);
  // A wrong password ends neither the connection nor the worker's hold on it, so the client can
  // try again.
  EXPECT_EQ(m_client->CloseCount(), 0);
  EXPECT_TRUE(m_client->HasCallbacks());

  request.password = Pattern(kPasswordSize, 77);
  m_client->PushIncoming(ClientAuthFrame(request));
  ASSERT_TRUE(WaitUntil([&] { return Hub([](HubRecord& h) { return h.clients.size(); }) == 1; }));
  // Checked without another wait: once the client has been reported, the accepting answer must
  // already be written. Handing over first would let the new owner's traffic overtake that answer.
  ASSERT_EQ(m_client->Writes().size(), 2u);
  EXPECT_EQ(m_client->Writes()[1][kFunctionCodeOffset], kAuthAcceptedCode);

  const auto requests = Hub([](HubRecord& h) { return h.requests; });
  ASSERT_EQ(requests.size(), 2u);
  // Only the password was changed between the attempts, so this comparison catches a worker that
  // reports data kept from the first one.
  EXPECT_EQ(requests[1].password, request.password);
  EXPECT_EQ(requests[1].client_key, request.client_key);
  EXPECT_EQ(requests[1].device_id, request.device_id);
  EXPECT_EQ(requests[1].request_id, request.request_id);
  EXPECT_EQ(requests[1].auth_word, request.auth_word);
  EXPECT_EQ(requests[1].echo_word, request.echo_word);

  const auto client = Hub([](HubRecord& h) { return h.clients[0]; });
  EXPECT_EQ(client.device_id, request.device_id);
  EXPECT_EQ(client.client_key, request.client_key);
  EXPECT_EQ(client.password, request.password);
  EXPECT_EQ(client.protocol, "calmnest_protocol");
  EXPECT_EQ(client.client, m_client);
  EXPECT_EQ(client.request_id, request.request_id);
  EXPECT_EQ(client.auth_word, request.auth_word);
  EXPECT_EQ(client.echo_word, request.echo_word);
  // As with a device, acceptance detaches the worker and leaves the connection open for the next
  // owner.
  EXPECT_FALSE(m_client->HasCallbacks());
  EXPECT_EQ(m_client->CloseCount(), 0);
}

// A wrong password the owner wants slowed down is answered from a timer after the delay; what the
// client sends meanwhile waits unread and is handled after the answer.
TEST_F(AuthWorkerFlow, HeldWrongPasswordAnswerComesAfterTheDelayAndTheNextRequestWaits) {
  constexpr std::chrono::milliseconds kDelay{300};
  m_hub->answers = {Result::WrongPassword, Result::Accepted};
  int delay_asked = 0;  // on the strand; read after the tasks are done
  // The lambda refers to a local counter, so the test has to wait for the worker's tasks before it
  // reads the counter and returns.
  m_worker->SetAnswerDelay([&delay_asked, kDelay](const IAuthWorker::AuthRequestInfo&) {
    ++delay_asked;
    return kDelay;
  });
  ClientRequest request;
  const auto sent = std::chrono::steady_clock::now();
  m_client->PushIncoming(ClientAuthFrame(request));
  // The second request may go out only after the first has reached the hub. Sent in one input, the
  // pair would close the connection, as the next test shows.
  ASSERT_TRUE(WaitUntil([&] { return Hub([](HubRecord& h) { return h.requests.size(); }) == 1; }));
  request.password = Pattern(kPasswordSize, 77);
  m_client->PushIncoming(ClientAuthFrame(request));

  ASSERT_TRUE(WaitForWrites(2));
  // The clock was read before the first push, so the measured time covers the whole delay. A delay
  // counted from any later moment also satisfies the bound.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kDelay);
  EXPECT_EQ(m_client->Writes()[0][kFunctionCodeOffset], kAuthWrongPasswordCode);
  EXPECT_EQ(m_client->Writes()[1][kFunctionCodeOffset], kAuthAcceptedCode);
  ASSERT_TRUE(WaitUntil([&] { return Hub([](HubRecord& h) { return h.clients.size(); }) == 1; }));
  ASSERT_TRUE(WaitForTasksDone());
  EXPECT_EQ(delay_asked, 1) << "asked for the wrong password only";
  EXPECT_EQ(m_client->CloseCount(), 0);
}

TEST_F(AuthWorkerFlow, RequestSentAlongWithAHeldOneClosesTheConnection) {
  m_hub->answers = {Result::WrongPassword, Result::WrongPassword};
  m_worker->SetAnswerDelay(
      [](const IAuthWorker::AuthRequestInfo&) { return std::chrono::milliseconds(200); });
  // Both requests arrive in one input, so the second is already in the worker's hands while the
  // answer to the first is held back. That differs from a request that is still waiting unread on
  // the connection.
  m_client->PushIncoming(
      Join({ClientAuthFrame(ClientRequest{}), ClientAuthFrame(ClientRequest{})}));
  ASSERT_TRUE(WaitUntil([&] { return m_client->CloseCount() == 1; }));
  ASSERT_TRUE(WaitForDisconnectReport());
  // An answer was prepared for a second request, so a count of 1 shows that the hub was not asked
  // again.
  EXPECT_EQ(Hub([](HubRecord& h) { return h.requests.size(); }), 1u);
  EXPECT_TRUE(m_core.HasLog("новый запрос аутентификации до ответа на предыдущий"));
}

// The hub defers a request whose device another node owns: nothing is written or read until its
// answer comes, which is then handled like an immediate one (a wrong password's delay included).
TEST_F(AuthWorkerFlow, DeferredRequestIsAnsweredWhenTheHubCompletesIt) {
  m_hub->answers = {Result::Deferred, Result::Deferred};
  int delay_asked = 0;  // on the strand; read after the tasks are done
  m_worker->SetAnswerDelay([&delay_asked](const IAuthWorker::AuthRequestInfo&) {
    ++delay_asked;
    return std::chrono::milliseconds(0);
  });
  ClientRequest request;
  m_client->PushIncoming(ClientAuthFrame(request));
  ASSERT_TRUE(WaitUntil([&] { return Hub([](HubRecord& h) { return h.requests.size(); }) == 1; }));
  ASSERT_TRUE(WaitForTasksDone());
  EXPECT_TRUE(m_client->Writes().empty());
  // Sent while the first waits for the owner: left unread until it is answered.
  request.password = Pattern(kPasswordSize, 77);
  m_client->PushIncoming(ClientAuthFrame(request));
  ASSERT_TRUE(WaitForTasksDone());
  EXPECT_EQ(Hub([](HubRecord& h) { return h.requests.size(); }), 1u);

  m_worker->CompleteAuthRequest(Result::WrongPassword);
  ASSERT_TRUE(WaitUntil([&] { return Hub([](HubRecord& h) { return h.requests.size(); }) == 2; }));
  ASSERT_TRUE(WaitForWrites(1));
  EXPECT_EQ(m_client->Writes()[0][kFunctionCodeOffset], kAuthWrongPasswordCode);
  m_worker->CompleteAuthRequest(Result::Accepted);
  ASSERT_TRUE(WaitUntil([&] { return Hub([](HubRecord& h) { return h.clients.size(); }) == 1; }));
  ASSERT_EQ(m_client->Writes().size(), 2u);
  EXPECT_EQ(m_client->Writes()[1][kFunctionCodeOffset], kAuthAcceptedCode);
  EXPECT_EQ(Hub([](HubRecord& h) { return h.clients[0].password; }), request.password);
  ASSERT_TRUE(WaitForTasksDone());
  EXPECT_EQ(delay_asked, 1);
  // A completion nobody waits for is ignored.
  m_worker->CompleteAuthRequest(Result::Accepted);
  ASSERT_TRUE(WaitForTasksDone());
  EXPECT_EQ(m_client->Writes().size(), 2u);
  EXPECT_EQ(m_client->CloseCount(), 0);
}

TEST_F(AuthWorkerFlow, WithoutAnAuthCallbackEveryRequestIsRefused) {
  // Replaces the callbacks from SetUp with a set that has no auth callback.
  InstallCallbacks(false);
  // With no delay in play, two requests in one input are fine and get one answer each.
  m_client->PushIncoming(
      Join({ClientAuthFrame(ClientRequest{}), ClientAuthFrame(ClientRequest{})}));
  ASSERT_TRUE(WaitForWrites(2));
  for (const auto& answer : m_client->Writes()) {
    EXPECT_EQ(answer[kFunctionCodeOffset], kAuthRefusedCode);
  }
  EXPECT_TRUE(Hub([](HubRecord& h) { return h.clients.empty(); }));
  // Refusing a request is an ordinary answer and does not close the connection.
  EXPECT_EQ(m_client->CloseCount(), 0);
}

TEST_F(AuthWorkerFlow, AnswerFrameCarriesTheRequestFieldsAndTheTime) {
  m_hub->answers = {Result::WrongPassword};
  ClientRequest request;
  // The clock is read before the push and again after the answer, so the frame's stamp must lie
  // between the two readings even if the second changes on the way.
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  m_client->PushIncoming(ClientAuthFrame(request));
  ASSERT_TRUE(WaitForWrites(1));
  const auto after = static_cast<uint32_t>(std::time(nullptr));
  const Bytes answer = m_client->Writes()[0];

  ASSERT_EQ(answer.size(), 64u);
  EXPECT_EQ(ReadU32(&answer[kRequestIdOffset]), request.request_id);
  // The declared length leaves out 6 bytes of the frame: 64 - 6 = 58.
  EXPECT_EQ(ReadU16(&answer[kByteDataLengthOffset]), 58);
  EXPECT_EQ(ReadU16(&answer[kEchoWordOffset]), request.echo_word);
  EXPECT_EQ(DeviceId::FromBytes(&answer[kDeviceIdOffset]), request.device_id);
  EXPECT_EQ(answer[kReservedOffset], 0);
  EXPECT_EQ(answer[kFunctionCodeOffset], kAuthWrongPasswordCode);
  EXPECT_EQ(ReadU16(&answer[26]), request.auth_word);
  const uint32_t stamp = ReadU32(&answer[28]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The stamp fills the body in steps of 4 from 28. The loop checks offsets 28 to 56, eight full
  // copies, and stops at 60 because 60 + 4 exceeds 62.
  for (size_t offset = 28; offset + 4 <= 62; offset += 4) {
    EXPECT_EQ(ReadU32(&answer[offset]), stamp) << offset;
  }
  // The ninth copy is cut off by the checksum, so only its two low bytes fit at 60 and 61.
  EXPECT_EQ(answer[60], stamp & 0xFF);
  EXPECT_EQ(answer[61], (stamp >> 8) & 0xFF);
  // The checksum covers the 62 bytes before it and takes up the last two.
  EXPECT_EQ(ReadU16(&answer[62]), Crc16Modbus(answer.data(), 62));
  // The answer must not echo the password; finding its first 8 bytes anywhere in the frame would
  // fail the test.
  EXPECT_EQ(std::search(answer.begin(), answer.end(), request.password.begin(),
                        request.password.begin() + 8),
            answer.end());
}

TEST_F(AuthWorkerFlow, BadChecksumIsLoggedAndTheConnectionStays) {
  test::FrameLayout bad;
  bad.size = 68;
  bad.function_code = kDeviceAuthCode;
  bad.corrupt_checksum = true;
  m_client->PushIncoming(test::MakeFrame(bad));
  // Waiting for the log line makes sure the damaged frame was examined alone, before the good one
  // is sent.
  ASSERT_TRUE(m_core.WaitForLog("Не сошлась контрольная сумма"));
  const DeviceId id = MakeId(5);
  m_client->PushIncoming(DeviceAuthFrame(id, Pattern(kPasswordSize, 2)));
  ASSERT_TRUE(WaitUntil([&] { return Hub([](HubRecord& h) { return h.devices.size(); }) == 1; }));
  EXPECT_EQ(Hub([](HubRecord& h) { return h.devices[0].device_id; }), id);
  // A damaged frame counts as line noise, unlike a well-formed frame of the wrong kind, which
  // closes the connection.
  EXPECT_EQ(m_client->CloseCount(), 0);
}

TEST_F(AuthWorkerFlow, SecondOrEmptyConnectionIsRefused) {
  auto other = std::make_shared<FakeExternalClient>();
  // The worker already has the client from SetUp, so this second one must be turned down.
  m_worker->SetExternalClient(other);
  EXPECT_TRUE(
      m_core.HasLog("calm_nest::calmnest_protocol::CalmnestAuthWorker::SetExternalClient "
                    "Клиент уже задан, горячая замена не предусмотрена."));
  // The refused client must stay untouched, because it may belong to somebody else.
  EXPECT_EQ(other->SetCallbacksCount(), 0);

  auto fresh = std::make_shared<CalmnestAuthWorker>();
  fresh->SetExternalClient(nullptr);
  EXPECT_TRUE(
      m_core.HasLog("calm_nest::calmnest_protocol::CalmnestAuthWorker::SetExternalClient "
                    "Задан пустой клиент"));
  // The empty client did not use up the worker's single slot, so a real one is still accepted.
  fresh->SetExternalClient(other);
  EXPECT_EQ(other->SetCallbacksCount(), 1);
}

TEST_F(AuthWorkerFlow, DisconnectedOnceAndNoHandOverAfterwards) {
  m_client->PeerDisconnect();
  ASSERT_TRUE(WaitForDisconnectReport());
  m_client->PushIncoming(DeviceAuthFrame(MakeId(1), Pattern(kPasswordSize, 1)));
  // Lets the fake client finish with the late frame first; checking the tasks straight away could
  // miss one that was about to be posted.
  m_client->WaitIdle();
  ASSERT_TRUE(WaitForTasksDone());
  EXPECT_EQ(Hub([](HubRecord& h) { return h.disconnected; }), 1);
  EXPECT_TRUE(Hub([](HubRecord& h) { return h.devices.empty(); }));
}

// Holds the worker's strand inside on_auth_request until the test opens the gate.
class StrandGate {
 public:
  // The callback captures this, so the gate must outlive any task that may call it. The gate stays
  // open once opened, and later requests pass straight through.
  IAuthWorker::AuthRequestCallback Callback() {
    return [this](const IAuthWorker::AuthRequestInfo&) {
      std::unique_lock lock(m_mutex);
      m_entered = true;
      m_changed.notify_all();
      // This wait has no time limit: the strand stays blocked until the test calls Open().
      m_changed.wait(lock, [this] { return m_open; });
      return Result::WrongPassword;
    };
  }
  bool WaitEntered() {
    std::unique_lock lock(m_mutex);
    // The limit of 5 seconds turns a worker that does not reach the callback into a failed
    // assertion instead of a hang.
    return m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_entered; });
  }
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  // Serves two conditions, entered and open, hence notify_all: waking a single waiter could pick
  // the wrong one.
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_open = false;
};

TEST_F(AuthWorkerFlow, DisconnectBeforeThePostedDeviceTaskMeansNoHandOver) {
  StrandGate gate;
  auto hub = m_hub;
  // Replaces the fixture's callbacks because the gate has to sit in the auth callback. The client
  // callback is left empty, as the gate answers WrongPassword.
  m_worker->SetHubCallbacks(
      [hub] {
        std::lock_guard lock(hub->mutex);
        ++hub->disconnected;
      },
      {},
      [hub](const IAuthWorker::DeviceInfo& info) {
        std::lock_guard lock(hub->mutex);
        hub->devices.push_back(info);
      },
      gate.Callback());
  // The client request is there just to park the strand, so that whatever is posted next has to
  // queue behind it.
  m_client->PushIncoming(ClientAuthFrame(ClientRequest{}));
  ASSERT_TRUE(gate.WaitEntered());
  m_client->PushIncoming(DeviceAuthFrame(MakeId(1), Pattern(kPasswordSize, 1)));
  // The waits for idle fix the order: the device frame is delivered first, then the disconnect,
  // and only then does the strand move on.
  m_client->WaitIdle();
  m_client->PeerDisconnect();
  m_client->WaitIdle();
  gate.Open();
  ASSERT_TRUE(WaitForDisconnectReport());
  ASSERT_TRUE(WaitForTasksDone());
  // The device frame was valid and came before the disconnect, yet a lost connection must not be
  // handed over.
  EXPECT_TRUE(Hub([](HubRecord& h) { return h.devices.empty(); }));
}

// The owner may drop its reference anywhere; the worker must neither hang nor be used after free.
class AuthWorkerLifetime : public AuthWorkerFlow {};

TEST_F(AuthWorkerLifetime, ReleasedInsideItsOwnDeviceCallback) {
  std::weak_ptr<CalmnestAuthWorker> weak = m_worker;
  // The callback owns the holder and the holder owns the worker, which owns the callback. This
  // cycle keeps the worker alive until the callback empties the holder.
  auto holder = std::make_shared<std::shared_ptr<CalmnestAuthWorker>>(std::move(m_worker));
  std::atomic<bool> called{false};
  (*holder)->SetHubCallbacks({}, {},
                             [holder, &called](const IAuthWorker::DeviceInfo&) {
                               // Drops the owner's reference while the worker is still running
                               // this lambda. The next line uses the lambda's captures, so the
                               // worker must keep the callback alive until it returns.
                               holder->reset();
                               called = true;
                             },
                             {});
  m_client->PushIncoming(DeviceAuthFrame(MakeId(1), Pattern(kPasswordSize, 1)));
  ASSERT_TRUE(WaitUntil([&] { return called.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
}

TEST_F(AuthWorkerLifetime, ReleasedInsideItsOwnDisconnectCallback) {
  std::weak_ptr<CalmnestAuthWorker> weak = m_worker;
  auto holder = std::make_shared<std::shared_ptr<CalmnestAuthWorker>>(std::move(m_worker));
  std::atomic<bool> called{false};
  (*holder)->SetHubCallbacks(
      [holder, &called] {
        // The same release from the disconnect path, where the worker is reporting the end of its
        // connection.
        holder->reset();
        called = true;
      },
      {}, {}, {});
  m_client->PeerDisconnect();
  ASSERT_TRUE(WaitUntil([&] { return called.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
}

TEST_F(AuthWorkerLifetime, ReleasedWhileTasksAreQueuedWaitsForThem) {
  StrandGate gate;
  m_worker->SetHubCallbacks({}, {}, {}, gate.Callback());
  std::weak_ptr<CalmnestAuthWorker> weak = m_worker;
  m_client->PushIncoming(ClientAuthFrame(ClientRequest{}));
  ASSERT_TRUE(gate.WaitEntered());
  // The second request arrives while the first blocks the strand, so there is unfinished work when
  // the owner lets go.
  m_client->PushIncoming(ClientAuthFrame(ClientRequest{}));
  m_client->WaitIdle();

  m_worker.reset();
  // With the owner's reference gone, the task held at the gate still keeps the worker alive.
  EXPECT_FALSE(weak.expired());
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  // Both requests were answered, so releasing the worker did not discard the queued one.
  EXPECT_EQ(m_client->Writes().size(), 2u);
  EXPECT_EQ(m_client->ResetCallbacksCount(), 1);
}

TEST_F(AuthWorkerLifetime, DestroyedIdleDetachesFromTheConnection) {
  // No task is queued, so this is the last reference and the destructor runs right here; the next
  // check needs no wait.
  m_worker.reset();
  EXPECT_FALSE(m_client->HasCallbacks());
  m_client->PushIncoming(DeviceAuthFrame(MakeId(1), Pattern(kPasswordSize, 1)));
  m_client->WaitIdle();
  // The whole 68-byte frame is left unread, because no callback remains to take it.
  EXPECT_EQ(m_client->PendingIncoming(), 68u);
}

}  // namespace
}  // namespace calm_nest::calmnest_protocol
