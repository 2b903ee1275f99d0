#include "dsl/unique_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavlo {
namespace {

std::array<std::uint32_t, 16> state_for(const ChaCha12Rng::Key& key, std::uint32_t w12,
                                        std::uint32_t w13, std::uint32_t w14, std::uint32_t w15) {
  std::array<std::uint32_t, 16> s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i)
    s[4 + i] = std::uint32_t{key[4 * i]} | std::uint32_t{key[4 * i + 1]} << 8 |
               std::uint32_t{key[4 * i + 2]} << 16 | std::uint32_t{key[4 * i + 3]} << 24;
  s[12] = w12;
  s[13] = w13;
  s[14] = w14;
  s[15] = w15;
  return s;
}

std::string hex_le(const std::array<std::uint32_t, 16>& words) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint32_t w : words)
    for (int b = 0; b < 4; ++b) {
      unsigned byte = (w >> (8 * b)) & 0xff;
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 15]);
    }
  return out;
}

// The block function test vector of RFC 8439, section 2.3.2 (20 rounds):
// key 00..1f, block count 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
TEST(ChaChaBlock, Rfc8439TwentyRounds) {
  ChaCha12Rng::Key key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  auto input = state_for(key, 1, 0x09000000, 0x4a000000, 0);
  std::array<std::uint32_t, 16> out;
  chacha_block(input, 20, out);
  EXPECT_EQ(hex_le(out),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

// ChaCha12 with an all-zero key, zero counter and zero nonce: the published
// 12-round keystream of that key, the first block.
TEST(ChaChaBlock, TwelveRoundsZeroKey) {
  ChaCha12Rng::Key key{};
  std::array<std::uint32_t, 16> out;
  chacha_block(state_for(key, 0, 0, 0, 0), 12, out);
  EXPECT_EQ(hex_le(out),
            "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
            "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be");
}

// The generator hands out the words of four consecutive 12-round blocks in
// order, with a 64-bit counter starting at zero.
TEST(ChaCha12Rng, WordsFollowTheBlocksInOrder) {
  ChaCha12Rng::Key key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(7 * i + 3);
  ChaCha12Rng rng(key, nullptr);
  for (std::uint32_t block = 0; block < 9; ++block) {
    std::array<std::uint32_t, 16> expected;
    chacha_block(state_for(key, block, 0, 0, 0), 12, expected);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(rng.next_u32(), expected[i]) << block << "/" << i;
  }
}

int rekeys = 0;
bool counting_source(ChaCha12Rng::Key& key) {
  ++rekeys;
  key.fill(static_cast<std::uint8_t>(rekeys));
  return true;
}
bool failing_source(ChaCha12Rng::Key&) {
  ++rekeys;
  return false;
}

// After 65,536 bytes (16,384 words) the generator takes a new key and starts
// its counter again; a failed read keeps the old key and stream.
TEST(ChaCha12Rng, RekeysAfterSixtyFourKiB) {
  ChaCha12Rng::Key key{};
  rekeys = 0;
  ChaCha12Rng rng(key, &counting_source);
  for (int i = 0; i < 16384; ++i) rng.next_u32();
  EXPECT_EQ(rekeys, 0);
  std::uint32_t next = rng.next_u32();
  EXPECT_EQ(rekeys, 1);
  ChaCha12Rng::Key fresh;
  fresh.fill(1);
  std::array<std::uint32_t, 16> expected;
  chacha_block(state_for(fresh, 0, 0, 0, 0), 12, expected);
  EXPECT_EQ(next, expected[0]);

  rekeys = 0;
  ChaCha12Rng stuck(key, &failing_source);
  for (int i = 0; i < 16384; ++i) stuck.next_u32();
  std::uint32_t continued = stuck.next_u32();
  EXPECT_EQ(rekeys, 1);
  chacha_block(state_for(key, 1024, 0, 0, 0), 12, expected);  // 256 refills of four blocks
  EXPECT_EQ(continued, expected[0]);
  for (int i = 1; i < 16384; ++i) stuck.next_u32();
  EXPECT_EQ(rekeys, 1);
  stuck.next_u32();
  EXPECT_EQ(rekeys, 2);  // tried again after the next 65,536 bytes
}

bool is_alphabet(char c) { return kUniqueNameAlphabet.find(c) != std::string_view::npos; }

TEST(UniqueName, Shape) {
  struct Case {
    std::string prefix;
  };
  for (const Case& c : {Case{"group_by"}, Case{""}, Case{"a@b"}, Case{"tbl_from_source_nodes_"},
                        Case{"\xc3\xa9t\xc3\xa9_"}}) {
    std::string name = unique_name(c.prefix);
    ASSERT_EQ(name.size(), c.prefix.size() + 8) << c.prefix;
    EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(name[c.prefix.size()], '@');
    for (std::size_t i = c.prefix.size() + 1; i < name.size(); ++i) EXPECT_TRUE(is_alphabet(name[i]));
  }
  EXPECT_EQ(unique_name("group_by").rfind("group_by@", 0), 0u);
}

TEST(UniqueName, DrawsDistinctNamesAndEveryCharacter) {
  std::set<std::string> names;
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string n = unique_name("p");
    names.insert(n);
    for (char c : n.substr(2)) seen.insert(c);
  }
  EXPECT_EQ(names.size(), 2000u);
  EXPECT_EQ(seen.size(), 62u);
}

// Words whose top six bits are 62 or 63 are discarded.
TEST(UniqueName, RejectsTheTopTwoSixBitValues) {
  // Find a key whose first word is rejected, and check the draw skips it.
  for (std::uint8_t k = 0;; ++k) {
    ChaCha12Rng::Key key;
    key.fill(k);
    ChaCha12Rng probe(key, nullptr);
    std::uint32_t first = probe.next_u32();
    if ((first >> 26) < 62) continue;
    std::uint32_t second = probe.next_u32();
    if ((second >> 26) >= 62) continue;
    ChaCha12Rng rng(key, nullptr);
    EXPECT_EQ(draw_unique_name_char(rng), kUniqueNameAlphabet[second >> 26]);
    break;
  }
}

TEST(UniqueName, ThreadsDrawFromTheirOwnGenerators) {
  std::vector<std::string> a(200), b(200);
  std::thread t1([&] { for (auto& s : a) s = unique_name("t"); });
  std::thread t2([&] { for (auto& s : b) s = unique_name("t"); });
  t1.join();
  t2.join();
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 400u);
}

}  // namespace
}  // namespace tavlo
