// libFuzzer target for the configuration file: the TOML reader on the bytes,
// then the whole loader on the same bytes as a file. Nothing may crash; a
// document the reader refuses has its fault's place inside the text, and
// gives the default record with exactly one warning; an `engine` table with
// a text `url` and nothing malformed gives that URL.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config_fuzz_support.h"
#include "config_toml.h"

namespace toml = tavlo::api_client::toml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavlo_fuzz::Scene scene;
  static const std::string path = scene.dir + "/tavlo.toml";
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  toml::SyntaxError error;
  std::optional<toml::Document> doc = toml::parse(text, &error);
  if (!doc) {
    std::size_t lines = 1;
    for (char ch : text) lines += ch == '\n';
    if (!error.reason || !*error.reason || error.line < 1 || error.line > lines || error.column < 1 ||
        error.column > size + 1)
      std::abort();
  }

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
  tavlo_fuzz::DiscardSink& sink = tavlo_fuzz::DiscardSink::instance();
  const std::size_t records_before = sink.records;
  tavlo::api_client::TavloClientConfig c = scene.load({}, std::nullopt);

  if (!doc && (!(c == tavlo::api_client::TavloClientConfig{}) || sink.records != records_before + 1)) std::abort();
  if (doc) {
    std::optional<toml::NodeId> engine = doc->find(toml::Document::kRoot, "engine");
    if (engine && doc->node(*engine).kind == toml::Kind::Table) {
      std::optional<toml::NodeId> url = doc->find(*engine, "url");
      if (url && doc->node(*url).kind == toml::Kind::String && c.url != doc->text(*url) &&
          c.url != tavlo::api_client::kDefaultApiUrl)
        std::abort();
    }
  }
  return 0;
}
