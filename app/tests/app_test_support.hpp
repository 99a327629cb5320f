#pragma once
// What the app tests share: fresh flow states and a data directory read
// through a table instead of the data-protection seam.
#include <filesystem>
#include <optional>
#include <string>

#include <lockwren/app/flow_edges.hpp>
#include <lockwren/app/flow_state.hpp>

namespace lockwren::app::testing {

inline FlowState fresh_flow() {
  const std::filesystem::path data = "/home/anna/.local/share/lockwren";
  return new_flow_state(AppPaths{data, data / "toestand.sqlite", data / "tmp", "/home/anna/Lockwren"}, "werkplek",
                        "https://lockwren.nl");
}

// The files of a data directory as start_screen reads them.
struct TableFiles final : LocalFiles {
  bool profile = false;
  tl::expected<bool, client::account::FfiError> kek = false;
  std::optional<std::string> email;
  std::optional<std::string> writer_id;
  tl::expected<std::optional<std::string>, client::account::FfiError> device = std::optional<std::string>();

  bool profile_exists() const override { return profile; }
  tl::expected<bool, client::account::FfiError> load_kek() const override { return kek; }
  std::optional<std::string> read_profile_field(const std::string& key) const override {
    return key == "email" ? email : std::nullopt;
  }
  std::optional<std::string> read_writer_id() const override { return writer_id; }
  tl::expected<std::optional<std::string>, client::account::FfiError> load_device_secret() const override {
    return device;
  }
};

}  // namespace lockwren::app::testing
