/*
 * Produces the random suffixes of unique names. Each thread lazily builds its own ChaCha generator
 * with 12 rounds, keyed from getrandom. The generator computes four blocks per refill into a word
 * buffer and hands the words out one at a time, taking a new key from its key source once enough
 * output has been produced. draw_unique_name_char maps words onto the 62-character alphabet by
 * rejection. A pthread_atfork child handler bumps a generation counter, so a forked child's thread
 * rekeys before its next name.
 */
#include "dsl/unique_name.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tavlo {

namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int n) noexcept {
  // Only called with 16, 12, 8 and 7, so neither shift is ever by 32 bits.
  return (v << n) | (v >> (32 - n));
}

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 8);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 7);
}

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds,
                  std::array<std::uint32_t, 16>& out) noexcept {
  std::array<std::uint32_t, 16> x = input;
  // Each pass is one double round: four column quarter rounds, then four diagonal ones. With 12
  // rounds the loop makes six passes, so `rounds` must be even.
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Adding the input words back in is the feed-forward that the ChaCha output requires.
  for (std::size_t i = 0; i < 16; ++i) out[i] = x[i] + input[i];
}

ChaCha12Rng::ChaCha12Rng(const Key& key, KeySource source) noexcept : source_(source) {
  set_key(key);
}

void ChaCha12Rng::set_key(const Key& key) noexcept {
  // "expand 32-byte k"
  state_[0] = 0x61707865;
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  // Key bytes become words little endian. Words 12-15 (counter and stream id) start at zero for
  // each new key.
  for (std::size_t i = 0; i < 8; ++i) state_[4 + i] = load_le32(key.data() + 4 * i);
  for (std::size_t i = 12; i < 16; ++i) state_[i] = 0;
  bytes_since_key_ = 0;
}

void ChaCha12Rng::refill() noexcept {
  // The check runs before generating. Each refill adds 256 bytes, so after 256 refills the count
  // reaches 65,536 and the next refill rekeys.
  if (bytes_since_key_ >= kRekeyBytes) {
    Key key;
    if (source_ != nullptr && source_(key)) {
      set_key(key);
    } else {
      // On failure the count is reset, so the next attempt comes after another 65,536 bytes rather
      // than on every refill.
      bytes_since_key_ = 0;  // keep the current key; try again later
    }
    std::memset(key.data(), 0, key.size());
  }
  for (std::size_t b = 0; b < kBlocksPerRefill; ++b) {
    std::array<std::uint32_t, 16> block;
    chacha_block(state_, kRounds, block);
    for (std::size_t i = 0; i < 16; ++i) buffer_[16 * b + i] = block[i];
    // A carry into word 13 makes words 12 and 13 one 64-bit block counter.
    if (++state_[12] == 0) ++state_[13];
  }
  bytes_since_key_ += 4 * kWordsPerRefill;
  index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() noexcept {
  // index_ starts at kWordsPerRefill, so the first call always refills.
  if (index_ >= kWordsPerRefill) refill();
  return buffer_[index_++];
}

bool ChaCha12Rng::os_random_key(Key& key) noexcept {
  std::size_t filled = 0;
  while (filled < key.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from `filled`.
    // Interruption by a signal is retried; any other error gives false.
    ssize_t n = ::getrandom(key.data() + filled, key.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

char draw_unique_name_char(ChaCha12Rng& rng) noexcept {
  for (;;) {
    std::uint32_t x = rng.next_u32();
    // The top six bits give 0 to 63. Values 62 and 63 are redrawn, so each of the 62 characters is
    // equally likely, at an expected 64/62 words per character.
    std::uint32_t index = x >> 26;
    if (index < 62) return kUniqueNameAlphabet[index];
  }
}

namespace {

// Counts the forks this process came out of as the child. A child starts
// with a copy of its parent's generators; the thread that forked finds the
// count changed on its next draw and takes a fresh key, so parent and child
// do not draw the same names.
std::atomic<std::uint64_t> g_fork_generation{0};

void note_fork_in_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

bool fork_hook_registered() {
  // A function-local static is initialised exactly once even with concurrent callers. Registration
  // failure is recorded, not thrown, and leaves forks undetected.
  static const bool registered = ::pthread_atfork(nullptr, nullptr, &note_fork_in_child) == 0;
  return registered;
}

ChaCha12Rng& thread_rng() {
  static_cast<void>(fork_hook_registered());
  // A thread-local's guard is the thread's own: a fork cannot find it half
  // built by another thread.
  thread_local std::unique_ptr<ChaCha12Rng> rng;
  thread_local std::uint64_t keyed_in_generation = 0;
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (!rng || keyed_in_generation != generation) {
    // The old generator is released before keying. If the read below throws, the thread is left
    // with no generator and a later call tries again.
    rng.reset();
    ChaCha12Rng::Key key;
    if (!ChaCha12Rng::os_random_key(key))
      throw std::runtime_error("could not read the operating system's random source");
    rng = std::make_unique<ChaCha12Rng>(key);
    keyed_in_generation = generation;
    // The key is wiped once the generator has copied it into its state.
    std::memset(key.data(), 0, key.size());
  }
  return *rng;
}

}  // namespace

void prepare_unique_names() { static_cast<void>(fork_hook_registered()); }

std::string unique_name(std::string_view prefix) {
  ChaCha12Rng& rng = thread_rng();
  std::string out;
  // The prefix, one '@' and seven characters make exactly prefix.size() + 8 bytes.
  out.reserve(prefix.size() + 8);
  out.append(prefix);
  out.push_back('@');
  for (int i = 0; i < 7; ++i) out.push_back(draw_unique_name_char(rng));
  return out;
}

}  // namespace tavlo
