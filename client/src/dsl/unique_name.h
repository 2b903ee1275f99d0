// Generated names for nodes, tables, forks and temporary columns: a prefix,
// "@" and seven characters drawn uniformly from A-Z, a-z and 0-9 by a random
// source that each thread owns (no lock is involved).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared_name.h"

namespace tavlo {

// The ChaCha block function with a configurable number of rounds (an even
// number: 20 for ChaCha20, 12 for ChaCha12). `input` holds the sixteen state
// words: four constants, eight key words, then counter and nonce words.
// `out` receives the sixteen keystream words (to be serialised little endian).
void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds,
                  std::array<std::uint32_t, 16>& out) noexcept;

// The per-thread generator of unique names: ChaCha with 12 rounds keyed from
// the operating system, a 64-bit block counter in words 12-13 and a zero
// stream id in words 14-15. Each refill computes four blocks and hands out
// their 64 words in order; after every 65,536 bytes of output it takes a new
// key from the operating system (keeping the current one if that fails).
class ChaCha12Rng {
 public:
  static constexpr int kRounds = 12;
  static constexpr std::size_t kBlocksPerRefill = 4;
  static constexpr std::size_t kWordsPerRefill = 16 * kBlocksPerRefill;
  static constexpr std::uint64_t kRekeyBytes = 65536;

  using Key = std::array<std::uint8_t, 32>;
  // Reads one key from the operating system; false when it cannot.
  using KeySource = bool (*)(Key& key);

  // A generator keyed with `key`, which takes later keys from `source`.
  explicit ChaCha12Rng(const Key& key, KeySource source = &os_random_key) noexcept;

  std::uint32_t next_u32() noexcept;

  // Fills `key` from the operating system's random source.
  static bool os_random_key(Key& key) noexcept;

 private:
  void set_key(const Key& key) noexcept;
  void refill() noexcept;

  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, kWordsPerRefill> buffer_{};
  std::size_t index_ = kWordsPerRefill;
  std::uint64_t bytes_since_key_ = 0;
  KeySource source_;
};

// The alphabet of the generated characters.
inline constexpr std::string_view kUniqueNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// One character of a unique name drawn from `rng`: a word whose top six bits
// are 62 or 63 is discarded, otherwise those bits index the alphabet.
char draw_unique_name_char(ChaCha12Rng& rng) noexcept;

// `prefix`, "@" and seven random characters, drawn from the calling thread's
// generator. The thread's first call keys the generator from the operating
// system; if that read fails it throws std::runtime_error (an internal error:
// the operation that wanted the name cannot go on) and the thread keeps no
// generator, so a later call tries again.
std::string unique_name(std::string_view prefix);

// Registers, once, the fork handler that gives a forked child's generators
// fresh keys. A fork() must not find that registration half made by another
// thread: call this before any other thread can draw a name or fork (the
// Python module does at import). Later calls do nothing.
void prepare_unique_names();

// The same as a shared name.
inline SharedName unique_shared_name(std::string_view prefix) {
  return SharedName(unique_name(prefix));
}

}  // namespace tavlo
