/*
 * Runs a host and a controller over loopback and checks the services that hang on a session. A
 * test sets the host's options first, then calls start and join, which signs a controller in and
 * takes its display information. From there it drives one end, by a protocol message or a call on
 * the host's handle, and looks for the effect at the other end, in the recorded events or on the
 * pasteboard.
 */
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "tervalon/audio/virtual_host.h"
#include "tervalon/clipboard/clipboard.h"
#include "tervalon/clipboard/pasteboard.h"

// The session's services as the host starts them: clipboard synchronisation on the in-memory
// pasteboard, voice on the virtual audio device, recording control.
namespace tervalon::session::host::testing {
namespace {

class Services : public HostFixture {
 protected:
  void with_clipboard() {
    // The factory holds a copy of the pasteboard and gives the backend a copy of that. The tests
    // count on copies sharing one content: what the host pastes is read from the fixture's object,
    // and what is set there reaches the controller.
    options().clipboard_factory = [pb = pasteboard]() -> Result<std::unique_ptr<ClipboardBackend>> {
      auto board = std::make_unique<tervalon::clipboard::MemoryPasteboard>(pb);
      return std::make_unique<clipboard::System>(
          std::make_unique<tervalon::clipboard::Clipboard>(std::move(board)));
    };
  }
  void with_audio() {
    auto host = std::make_shared<audio::VirtualHost>(
        std::make_shared<audio::VirtualDevice>(audio::VirtualDevice::Options{}),
        std::make_shared<audio::VirtualDevice>(audio::VirtualDevice::Options{}));
    options().audio_devices = std::make_shared<SystemAudio>(host);
  }
  Controller join(std::uint32_t version = 7) {
    // From version 7 on a controller sends a two-factor message even without a code, hence the
    // empty string; an older one sends none.
    auto c = admitted(version, version >= 7 ? std::optional<std::string>("") : std::nullopt);
    EXPECT_TRUE(next<protocol::DisplayInfo>(c));
    return c;
  }
  std::uint64_t session_of(const Controller& c) {
    // The address picks out this controller's session; 0 means that none was reported.
    auto e = events->wait_for<event::Connected>(
        [&](const event::Connected& e) { return e.addr == c.local; });
    return e ? e->session : 0;
  }
  // Polls, and returns on the first text it finds, whatever it says, so the board must start
  // without one. A check that nothing was pasted costs the full limit.
  std::optional<std::string> pasted_text(std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto t = pasteboard.contents().text) return t;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  tervalon::clipboard::MemoryPasteboard pasteboard;
};

TEST_F(Services, ClipboardTravelsBothWaysWithControl) {
  with_clipboard();
  start();
  auto c = join();
  send(c, protocol::Clipboard{protocol::ClipboardText{"from the controller"}});
  EXPECT_EQ(pasted_text(), "from the controller");

  pasteboard.set_contents({.files = std::nullopt, .image = std::nullopt, .text = "from the host"});
  auto clip = next<protocol::Clipboard>(c, 5s, [](const protocol::Clipboard& m) {
    auto* t = m.content ? std::get_if<protocol::ClipboardText>(&*m.content) : nullptr;
    return t && t->text == "from the host";
  });
  EXPECT_TRUE(clip);
}

TEST_F(Services, ViewOnlySessionHasNoClipboard) {
  with_clipboard();
  options().approve = [](protocol::Hello, Endpoint, AskingFn) -> Task<Decision> {
    co_return Decision::ViewOnly;
  };
  start();
  auto c = join();
  send(c, protocol::Clipboard{protocol::ClipboardText{"ignored"}});
  send(c, protocol::ListDir{1, ""});  // served after the clipboard message
  ASSERT_TRUE(next<protocol::DirListing>(c));
  EXPECT_FALSE(pasted_text(300ms));
}

TEST_F(Services, MicrophoneSwitchIsToldToTheController) {
  with_audio();
  start();
  auto c = join();
  const auto id = session_of(c);
  ASSERT_TRUE(run(handle_->set_mic(id, true)));
  auto state = next<protocol::AudioState>(c);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->mic_on);
}

TEST_F(Services, OlderControllersGetNoVoiceOrRecording) {
  with_audio();
  start();
  auto c = join(5);
  const auto id = session_of(c);
  // The audio devices are there, as in the test above that succeeds, so what differs is the
  // version.
  auto mic = run(handle_->set_mic(id, true));
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().to_string(), "Voice needs Tervalon to be updated on the other computer");
  auto rec = run(handle_->record_request(id, false));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().to_string(),
            "Recording needs Tervalon to be updated on the other computer");
}

TEST_F(Services, RecordingRequestGoesToTheController) {
  start();
  auto c = join();
  const auto id = session_of(c);
  auto req = run(handle_->record_request(id, true));
  ASSERT_TRUE(req) << req.error().to_string();
  auto msg = next<protocol::Recording>(c);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->known_kind(), protocol::RecordingKind::Request);
  // The id returned to the host's caller is the one the controller sees, and the answer below
  // carries it back.
  EXPECT_EQ(msg->id, *req);
  EXPECT_TRUE(msg->save_on_host);
  // A declined request is reported as a recording event of the session.
  send(c, protocol::Recording{.kind = static_cast<std::int32_t>(protocol::RecordingKind::Decline),
                              .id = *req});
  auto ev = events->wait_for<event::Recording>();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->session, id);
}

}  // namespace
}  // namespace tervalon::session::host::testing
