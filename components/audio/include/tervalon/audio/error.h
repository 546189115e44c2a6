#pragma once

#include <expected>
#include <string>

#include "tervalon/base/error.h"

namespace tervalon::audio {

// Failures of the sound devices and of Opus; each kind has a fixed text (Device and Opus carry
// theirs).
enum class AudioErrorKind { NoMicrophone, NoSpeaker, MicPermission, Device, Opus };

class AudioError : public KindedError<AudioErrorKind> {
 public:
  using Kind = AudioErrorKind;

  static AudioError no_microphone() { return {Kind::NoMicrophone, "no microphone found"}; }
  static AudioError no_speaker() { return {Kind::NoSpeaker, "no speaker found"}; }
  static AudioError mic_permission() {
    return {Kind::MicPermission, "microphone permission is not granted"};
  }
  static AudioError device(std::string text) { return {Kind::Device, std::move(text)}; }
  // libopus's description of `code` after "opus: ".
  static AudioError opus(int code);

 private:
  using KindedError::KindedError;
};

// A device-layer failure as the audio error that carries its text.
inline AudioError dev(const Error& e) { return AudioError::device(e.to_string()); }

template <class T>
using AudioResult = std::expected<T, AudioError>;

}  // namespace tervalon::audio
