#include "records/profile.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "base/uuid.hpp"

namespace quelt::records {
namespace {

constexpr std::string_view kProfilesFileExpected = "struct ProfilesData, a sequence of Profile or a map of Profile";

}  // namespace

std::string take_secret_access_key(CredentialType& credential) noexcept {
  if (auto* manual = std::get_if<credential::Manual>(&credential)) return manual->secret_access_key.take();
  if (auto* custom = std::get_if<credential::CustomEndpoint>(&credential)) return custom->secret_access_key.take();
  return {};
}

std::string secret_entry_name(const Profile& profile) { return profile.secret_ref.value_or(profile.id); }

std::expected<ProfilesData, std::string> read_profiles_file(std::string_view text) {
  // The shape decides the layout; the chosen layout is then read from the text itself, so that
  // its errors carry a place and a key given twice is refused.
  const auto value = read_text<Json>(text);
  if (!value) return std::unexpected(value.error());

  if (value->is_object()) {
    if (value->contains("profiles") || value->contains("active_profile_id")) return read_text<ProfilesData>(text);
    auto by_name = read_text<std::map<std::string, Profile>>(text);
    if (!by_name) return std::unexpected(std::move(by_name.error()));
    return ProfilesData{std::move(*by_name), std::nullopt, {}};
  }

  if (value->is_array()) {
    auto list = read_text<std::vector<Profile>>(text);
    if (!list) return std::unexpected(std::move(list.error()));
    ProfilesData data;
    for (auto& profile : *list) {
      // Profiles without an id would all meet under the empty key and all but the last be lost.
      std::string key = profile.id.empty() ? random_uuid_v4() : profile.id;
      data.profiles.insert_or_assign(std::move(key), std::move(profile));
    }
    return data;
  }

  return std::unexpected(invalid_type_text(describe_unexpected(*value), kProfilesFileExpected));
}

std::expected<std::string, std::string> write_profiles_file(const ProfilesData& data) { return write_pretty(data); }

std::string invalid_profiles_file_name(std::string_view uuid) { return fmt::format("profiles.invalid-{}.json", uuid); }

}  // namespace quelt::records
