/*
 * Turns a libopus error code into an AudioError carrying libopus's own message.
 */
#include "tervalon/audio/error.h"

#include <opus/opus.h>

#include <fmt/format.h>

namespace tervalon::audio {

AudioError AudioError::opus(int code) {
  return {Kind::Opus, fmt::format("opus: {}", opus_strerror(code))};
}

}  // namespace tervalon::audio
