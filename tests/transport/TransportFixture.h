#pragma once
// The start the channel and usbmuxd tests share: the phone, state and log helpers, the
// names their cases use, a stream the phone has answered, and a fixture with a test
// usbmuxd that phone 7 can be plugged into.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/mux/MuxStreamConduit.h"
#include "app/mux/MuxSynAckStatus.h"
#include "app/transport/USBMux.h"
#include "tests/fakeusbmuxd/FakeUsbmuxd.h"
#include "tests/support/TempDir.h"
#include "tests/transport/ScriptedPhone.h"
#include "tests/transport/StateLog.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora {

using namespace std::chrono_literals;
using State = MuxTransportState;
using testing::StateLog;
using testing::waitUntil;

namespace testing {

// The payload of a SYN_ACK that opens a stream with `window` bytes of credit.
inline Bytes synAckOk(uint32_t window) {
  Bytes payload{static_cast<uint8_t>(MuxSynAckStatus::ok)};
  appendBE32(payload, window);
  return payload;
}

// Opens a stream to example.test:80 and has `phone` answer its SYN with `window` bytes of
// credit; a test failure when it does not come open.
inline std::shared_ptr<MuxStream> openAnswered(MuxStreamConduit& client, ScriptedPhone& phone,
                                               uint32_t window) {
  auto stream = client.openStream(*MuxEndpoint::domain("example.test", 80));
  EXPECT_TRUE(stream);
  if (!stream) return nullptr;
  EXPECT_TRUE(waitUntil([&] {
    for (const auto& frame : phone.frames()) {
      if (frame.type == MuxFrameType::syn && frame.streamID == stream->streamID()) return true;
    }
    return false;
  }));
  phone.sendFrame(MuxFrameType::synAck, stream->streamID(), synAckOk(window));
  EXPECT_TRUE(waitUntil([&] { return stream->state() == MuxStreamState::open; }));
  return stream;
}

// A test usbmuxd on a socket in a folder of its own, and phone 7 to plug into it.
class UsbmuxdTest : public ::testing::Test {
 protected:
  UsbmuxdTest() { device_.id = 7; }

  // Attaches phone 7, whose `phonePort` leads to `localPort` on this machine, starts the
  // usbmuxd and makes this computer's client of it, logging to `log`. False when the
  // usbmuxd cannot listen.
  bool plugIn(uint16_t phonePort, uint16_t localPort, std::function<void(const std::string&)> log) {
    device_.ports[phonePort] = localPort;
    fake_.attach(device_);
    if (!fake_.start()) return false;
    usbmux_ = fake_.makeClient(std::move(log));
    return true;
  }

  const testsupport::TempDir dir_;
  const std::string path_ = dir_.file("usbmuxd");
  FakeUsbmuxd fake_{path_};
  FakeUsbmuxd::Device device_;
  std::shared_ptr<USBMux> usbmux_;
};

}  // namespace testing
}  // namespace velmora
