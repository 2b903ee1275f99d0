// Shared set-up of the configuration loader's fuzz targets: an empty home
// and working directory, and a log sink that takes every record, so that the
// loader's warning is formatted too.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "log/log.h"

namespace tavlo_fuzz {

class DiscardSink : public tavlo::log::Sink {
 public:
  bool enabled(tavlo::log::Level, std::string_view) const noexcept override { return true; }
  void log(const tavlo::log::Record& r) override {
    last_size = r.message.size();
    ++records;
  }
  std::size_t last_size = 0;
  std::size_t records = 0;

  static DiscardSink& instance() {
    static DiscardSink sink;
    return sink;
  }
};

struct Scene {
  std::string dir;  // empty home and working directory
  Scene() {
    // Memory-backed when possible: the TOML target rewrites its file on every run.
    char shm[] = "/dev/shm/tavlo-config-fuzz-XXXXXX";
    char tmp[] = "/tmp/tavlo-config-fuzz-XXXXXX";
    if (::mkdtemp(shm)) dir = shm;
    else if (::mkdtemp(tmp)) dir = tmp;
    else std::abort();
    tavlo::log::set_sink(&DiscardSink::instance());
    tavlo::log::set_max_level(tavlo::log::LevelFilter::Trace);
  }
  ~Scene() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  tavlo::api_client::TavloClientConfig load(std::vector<std::pair<std::string, std::string>> vars,
                                            const std::optional<std::string>& path) const {
    vars.emplace_back("HOME", dir);
    tavlo::api_client::ConfigEnvironment env{
        [&vars] { return vars; },
        [] { return std::optional<std::string>(); },
        [this] { return std::optional<std::string>(dir); },
    };
    return tavlo::api_client::load_config(path, env);
  }
};

}  // namespace tavlo_fuzz
