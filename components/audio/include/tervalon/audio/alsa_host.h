#pragma once

#include <memory>
#include <string>

#include "tervalon/audio/host.h"

namespace tervalon::audio {

// The sound devices of this build: ALSA PCMs, by default ALSA's "default" capture and playback
// devices (which the sound server, when there is one, provides). A device that cannot be opened
// counts as absent, so the microphone and speaker report "no microphone found" / "no speaker
// found" instead of failing later. Streams run on threads of their own ("tervalon-alsa-in",
// "tervalon-alsa-out") in periods of 10 ms.
std::shared_ptr<AudioHost> alsa_host(std::string capture = "default",
                                     std::string playback = "default");

// The host the voice channel and recorder use on this build.
std::shared_ptr<AudioHost> system_host();

}  // namespace tervalon::audio
