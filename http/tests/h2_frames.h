// The bits of HTTP/2 framing that the test servers speak (no flow control,
// no HPACK decoding): writing a frame, and reading the client's connection
// preface and the header of each frame it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "loopback_tls.h"

namespace tavlo::testing::h2 {

inline constexpr unsigned char kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7;
inline constexpr unsigned char kEndStream = 1, kAck = 1, kEndHeaders = 4;

inline std::string frame(unsigned char type, unsigned char flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xFF);
  out += payload;
  return out;
}

// A received frame, without its payload.
struct Frame {
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t stream = 0;
};

// Sends our SETTINGS (none set) and reads the client's preface; `buf` keeps
// what was read past it. False when the connection ends first.
inline bool start(ServerStream& stream, std::string& buf) {
  if (!stream.write_all(frame(kSettings, 0, 0, ""))) return false;
  while (buf.size() < 24)
    if (!stream.read_more(buf)) return false;
  buf.erase(0, 24);
  return true;
}

// Reads the next frame from `buf` and the stream; its payload is skipped.
// False when the connection ends first.
inline bool next_frame(ServerStream& stream, std::string& buf, Frame& out) {
  while (buf.size() < 9)
    if (!stream.read_more(buf)) return false;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buf[i])); };
  const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  out.type = byte(3);
  out.flags = byte(4);
  out.stream = ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7FFFFFFFu;
  while (buf.size() < 9 + length)
    if (!stream.read_more(buf)) return false;
  buf.erase(0, 9 + length);
  return true;
}

}  // namespace tavlo::testing::h2
