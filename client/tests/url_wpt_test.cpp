// The URL parser against the web-platform-tests URL data (TAVLO_WPT_URL_DIR):
// urltestdata.json for whole URLs, alone or against a base, toascii.json and
// IdnaTestV2.json for hosts, each tried as the host of "https://{input}/x".
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "text/url.h"
#include "text/utf8.h"

#ifndef TAVLO_WPT_URL_DIR
#error "TAVLO_WPT_URL_DIR must name the directory of the web-platform-tests URL data"
#endif

namespace {

using tavlo::json::Value;

// The data is JavaScript's text, in which an escape may name a lone
// surrogate; a URL parser sees such text with U+FFFD in its place, and so
// does the reader here.
std::string without_lone_surrogates(const std::string& json) {
  auto escape_at = [&](std::size_t i) -> long {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
    return std::strtol(json.substr(i + 2, 4).c_str(), nullptr, 16);
  };
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i++];
      continue;
    }
    const long unit = escape_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escape_at(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(json, i, 12);
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.append(json, i, 2);
      i += 2;
    }
  }
  return out;
}

// The data file's entries (the objects of its top-level array; the strings
// between them are comments). Skips the test when the data is absent.
std::optional<std::vector<Value>> read_entries(const std::string& name) {
  const std::filesystem::path dir(TAVLO_WPT_URL_DIR);
  if (!std::filesystem::is_directory(dir)) return std::nullopt;
  std::ifstream in(dir / name, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << (dir / name);
    return std::vector<Value>{};
  }
  std::stringstream text;
  text << in.rdbuf();
  tavlo::json::ParseResult doc = tavlo::json::parse(without_lone_surrogates(text.str()));
  if (!doc || !doc.value.is_array()) {
    ADD_FAILURE() << name << ": " << doc.error.to_string();
    return std::vector<Value>{};
  }
  std::vector<Value> entries;
  for (Value& v : doc.value.as_array())
    if (v.is_object()) entries.push_back(std::move(v));
  return entries;
}

const std::string* string_member(const Value& entry, std::string_view key) {
  const Value* v = entry.as_object().find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

#define WPT_ENTRIES(var, name)                                                                        \
  auto var##_read = read_entries(name);                                                              \
  if (!var##_read) GTEST_SKIP() << "no URL test data in " TAVLO_WPT_URL_DIR " (configure with "     \
                                   "-DTAVLO_WPT_URL_DIR=<dir>)";                                      \
  const std::vector<Value>& var = *var##_read

// A parse as the entry says: refused when the data says "failure", else
// accepted with the data's serialization, which parses again (without a
// base) to itself.
void check_entry(const Value& entry, const tavlo::UrlParseResult& r) {
  const Value* failure = entry.as_object().find("failure");
  if (failure && failure->is_bool() && failure->as_bool()) {
    EXPECT_FALSE(r.url) << "accepted as " << tavlo::serialize_url(*r.url);
    return;
  }
  ASSERT_TRUE(r.url) << r.error;
  const std::string href = tavlo::serialize_url(*r.url);
  EXPECT_EQ(href, *string_member(entry, "href"));
  tavlo::UrlParseResult again = tavlo::parse_url(href);
  ASSERT_TRUE(again.url) << again.error;
  EXPECT_EQ(tavlo::serialize_url(*again.url), href);
}

// Every entry that needs no base URL (its base is null).
TEST(UrlTestData, EntriesWithoutBase) {
  WPT_ENTRIES(entries, "urltestdata.json");
  int checked = 0;
  for (const Value& entry : entries) {
    const Value* base = entry.as_object().find("base");
    const std::string* input = string_member(entry, "input");
    if (!input || (base && !base->is_null())) continue;
    ++checked;
    SCOPED_TRACE(*input);
    check_entry(entry, tavlo::parse_url(*input));
  }
  EXPECT_GT(checked, 0);
  std::printf("urltestdata.json: %d entries without a base, each as the data says\n", checked);
}

// Every entry with a base URL: the base (which always parses), then the
// input against it.
TEST(UrlTestData, EntriesWithBase) {
  WPT_ENTRIES(entries, "urltestdata.json");
  int checked = 0;
  for (const Value& entry : entries) {
    const std::string* input = string_member(entry, "input");
    const std::string* base_text = string_member(entry, "base");
    if (!input || !base_text) continue;
    ++checked;
    SCOPED_TRACE(*input + " against " + *base_text);
    tavlo::UrlParseResult base = tavlo::parse_url(*base_text);
    ASSERT_TRUE(base.url) << base.error;
    check_entry(entry, tavlo::parse_url(*input, *base.url));
  }
  EXPECT_GT(checked, 0);
  std::printf("urltestdata.json: %d entries with a base, each as the data says\n", checked);
}

// ---- Hosts ----

// The code points of a domain, Punycode labels decoded (RFC 3492); a label
// that does not decode counts as itself.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp;
    std::size_t len;
    if (!tavlo::utf8::decode(text, pos, cp, len)) cp = 0xFFFD;
    out.push_back(cp);
    pos += len;
  }
  return out;
}

std::u32string punycode_decode(std::string_view in) {
  constexpr std::uint64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::u32string out;
  std::size_t b = in.rfind('-');
  std::size_t p = 0;
  if (b != std::string_view::npos) {
    for (char c : in.substr(0, b)) out.push_back(static_cast<unsigned char>(c));
    p = b + 1;
  }
  std::uint64_t n = 128, i = 0, bias = 72;
  while (p < in.size()) {
    std::uint64_t old_i = i, w = 1;
    for (std::uint64_t k = base;; k += base) {
      if (p >= in.size()) return {};
      char c = in[p++];
      std::uint64_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0') + 26;
      else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint64_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint64_t>(c - 'A');
      else return {};
      i += digit * w;
      std::uint64_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      w *= base - t;
      if (i > 0xFFFFFFFFu || w > 0xFFFFFFFFu) return {};
    }
    std::uint64_t len = out.size() + 1, delta = old_i == 0 ? (i - old_i) / damp : (i - old_i) / 2;
    delta += delta / len;
    std::uint64_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    bias = k + (base - tmin + 1) * delta / (delta + skew);
    n += i / len;
    i %= len;
    if (n > 0x10FFFF) return {};
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::u32string domain_code_points(std::string_view domain) {
  std::u32string out;
  for (std::size_t start = 0;;) {
    std::size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::u32string points = code_points(label);
    if (label.size() > 4 && (label.substr(0, 4) == "xn--" || label.substr(0, 4) == "XN--")) {
      std::u32string decoded = punycode_decode(label.substr(4));
      points.insert(points.end(), decoded.begin(), decoded.end());
    }
    out += points;
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    start = dot + 1;
  }
}

// Code points that UTS #46 disallowed up to Unicode 15.0 and that Unicode
// 15.1 maps or ignores, its mapping table being derived from NFKC_Casefold
// since: capital letters whose lower case was added later (Georgian
// Asomtavruli, Palochka, turned F, reversed C), five CJK compatibility
// ideographs, and invisible fillers and format characters. (U+1E9E, also
// changed by 15.1, is mapped by the parser itself.)
bool status_changed_after_unicode_15(char32_t cp) {
  return cp == 0x04C0 || (cp >= 0x10A0 && cp <= 0x10C5) || cp == 0x10C7 || cp == 0x10CD || cp == 0x2132 ||
         cp == 0x2183 || cp == 0x2F868 || cp == 0x2F874 || cp == 0x2F91F || cp == 0x2F95F || cp == 0x2F9BF ||
         cp == 0x115F || cp == 0x1160 || cp == 0x17B4 || cp == 0x17B5 || cp == 0x180E ||
         (cp >= 0x206A && cp <= 0x206F) || cp == 0x3164 || cp == 0xFFA0 || (cp >= 0x1D173 && cp <= 0x1D17A);
}

// Why ICU may refuse a host that the data accepts: ICU's Unicode data is
// older than the data's. Such a host holds a code point that ICU's Unicode
// version does not assign yet, or one whose UTS #46 status changed since, or
// U+1171E, of bidi class L since Unicode 16.0, which the parser refuses
// while ICU's data has it as a nonspacing mark.
bool newer_than_icu(std::string_view input) {
  UVersionInfo unicode;
  u_getUnicodeVersion(unicode);
  for (char32_t cp : domain_code_points(input)) {
    if (u_charType(static_cast<UChar32>(cp)) == U_UNASSIGNED && !(cp >= 0xE000 && cp <= 0xF8FF)) return true;
    if (unicode[0] < 15 || (unicode[0] == 15 && unicode[1] == 0))
      if (status_changed_after_unicode_15(cp)) return true;
    if (unicode[0] < 16 && cp == 0x1171E) return true;
  }
  return false;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool has_forbidden_domain_code_point(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
      return true;
  return false;
}

// NFKC_Casefold of UTF-8 text, by ICU.
std::string nfkc_casefold(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkc_cf = unorm2_getNFKCCasefoldInstance(&status);
  std::u16string in(text.size() + 1, u'\0'), out(text.size() * 18 + 16, u'\0');
  int32_t in_length = 0;
  u_strFromUTF8Lenient(in.data(), static_cast<int32_t>(in.size()), &in_length, text.data(),
                       static_cast<int32_t>(text.size()), &status);
  const int32_t out_length =
      unorm2_normalize(nfkc_cf, in.data(), in_length, out.data(), static_cast<int32_t>(out.size()), &status);
  std::string result(static_cast<std::size_t>(out_length) * 3 + 1, '\0');
  int32_t result_length = 0;
  u_strToUTF8(result.data(), static_cast<int32_t>(result.size()), &result_length, out.data(), out_length, &status);
  EXPECT_FALSE(U_FAILURE(status)) << u_errorName(status);
  result.resize(U_FAILURE(status) ? 0 : static_cast<std::size_t>(result_length));
  return result;
}

struct HostCounts {
  int agree = 0;
  int refused_for_version = 0;
};

// One host case: `output` is the data's host, or none when the data refuses
// the host. The host is never another than the data's, and a refusal names
// the failing step: an ASCII host cannot fail domain to ASCII (it is only
// lower-cased), so it fails on a forbidden code point or as an IPv4
// address.
void check_host(const std::string& input, const std::string* output, HostCounts& counts) {
  SCOPED_TRACE("host " + input);
  tavlo::UrlParseResult r = tavlo::parse_url("https://" + input + "/x");
  if (r.url) {
    if (!output) {
      ADD_FAILURE() << "accepted as " << *r.url->host << ", the data refuses it";
      return;
    }
    EXPECT_EQ(*r.url->host, *output);
    EXPECT_EQ(r.url->path, "/x");
    EXPECT_EQ(tavlo::serialize_url(*r.url), "https://" + *output + "/x");
    if (*r.url->host == *output) ++counts.agree;
    return;
  }
  const std::string& e = r.error;
  if (is_ascii(input)) {  // (no '%' in the data starts an escape)
    EXPECT_EQ(e, has_forbidden_domain_code_point(input) ? "invalid domain character" : "invalid IPv4 address");
  } else if (e == "invalid domain character" || e == "invalid IPv4 address") {
    // Domain to ASCII passed: the mapped host (near enough, its
    // compatibility case folding) holds the forbidden code point, or is an
    // ASCII name ending in a number.
    const std::string folded = nfkc_casefold(input);
    if (e == "invalid domain character") EXPECT_TRUE(has_forbidden_domain_code_point(folded)) << folded;
    else EXPECT_TRUE(is_ascii(folded)) << folded;
  } else {
    EXPECT_EQ(e, "invalid international domain name");
  }
  if (!output) {
    ++counts.agree;
  } else if (newer_than_icu(input)) {
    EXPECT_EQ(e, "invalid international domain name");
    ++counts.refused_for_version;
  } else {
    ADD_FAILURE() << "refused (" << e << "), the data accepts " << *output;
  }
}

void check_host_file(const std::string& name) {
  WPT_ENTRIES(entries, name);
  HostCounts counts;
  int cases = 0;
  for (const Value& entry : entries) {
    const std::string* input = string_member(entry, "input");
    const Value* output = entry.as_object().find("output");
    // The empty domain is no URL's host.
    if (!input || !output || input->empty()) continue;
    ++cases;
    check_host(*input, output->is_string() ? &output->as_string() : nullptr, counts);
  }
  UVersionInfo unicode;
  u_getUnicodeVersion(unicode);
  std::printf("%s: %d hosts, %d as the data says, %d refused for ICU's Unicode %d.%d\n", name.c_str(),
              cases, counts.agree, counts.refused_for_version, unicode[0], unicode[1]);
}

TEST(ToAsciiData, Hosts) { check_host_file("toascii.json"); }

TEST(IdnaTestV2Data, Hosts) { check_host_file("IdnaTestV2.json"); }

}  // namespace
