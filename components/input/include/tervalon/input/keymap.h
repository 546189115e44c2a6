#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// W3C KeyboardEvent `code` names and what each platform needs to press that key.
namespace tervalon::input::keymap {

struct KeyIdentity {
  std::string_view code;                 // W3C code name, e.g. "KeyA"
  std::optional<std::uint16_t> virtual_key;  // layout-independent key number; none: ignored
  std::uint32_t x_keysym;                // X11 keysym on a US layout; 0 when X has none
  std::uint16_t evdev;                   // Linux input event code; X keycode = evdev + 8
};

// Every known code, in a fixed order.
std::span<const KeyIdentity> table();

// Exact, case-sensitive match; nullptr for an unknown code.
const KeyIdentity* find(std::string_view code);
const KeyIdentity* find_by_evdev(std::uint16_t evdev);

// The virtual key number of a code, if it has one.
std::optional<std::uint16_t> lookup(std::string_view code);

enum class Modifier : std::uint64_t {
  Shift = 0x20000,
  Control = 0x40000,
  Alt = 0x80000,
  Meta = 0x100000,
};

// Left and right keys give the same modifier; CapsLock is none.
std::optional<Modifier> modifier(std::string_view code);

}  // namespace tervalon::input::keymap
