#pragma once
// What a backup plan backs up: `Source`, tagged by "kind" like `Place` (local, connection,
// storage with the same keys and rules) plus a database server (`DatabaseSource`) and server
// disk images (`ImageSource`). No key holds a secret: the database password and the OpenStack
// credential secret live in the credential store under "sync-source-" and the plan id.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/backup/places.hpp"
#include "records/record.hpp"

namespace quelt::records {

enum class DbEngine : std::uint8_t { Postgres, Mysql, Sqlserver, Mongodb };
constexpr auto enum_names(std::type_identity<DbEngine>) {
  return std::to_array<std::string_view>({"postgres", "mysql", "sqlserver", "mongodb"});
}

enum class TlsMode : std::uint8_t { Off, Prefer, Require, Verify };
constexpr auto enum_names(std::type_identity<TlsMode>) {
  return std::to_array<std::string_view>({"off", "prefer", "require", "verify"});
}

enum class ImagePlatform : std::uint8_t { Kvm, Openstack, Lvm, Collector };
constexpr auto enum_names(std::type_identity<ImagePlatform>) {
  return std::to_array<std::string_view>({"kvm", "openstack", "lvm", "collector"});
}

/// A folder on this computer.
struct LocalSource {
  std::string path;
  friend bool operator==(const LocalSource&, const LocalSource&) = default;
};
constexpr auto record_layout(std::type_identity<LocalSource>) {
  return variant_record<LocalSource>("Source::Local", field<&LocalSource::path>("path"));
}

/// A folder on a saved connection; "" is its top folder.
struct ConnectionSource {
  std::string connection_id;
  std::string path;
  friend bool operator==(const ConnectionSource&, const ConnectionSource&) = default;
};
constexpr auto record_layout(std::type_identity<ConnectionSource>) {
  using C = ConnectionSource;
  return variant_record<C>("Source::Connection", field<&C::connection_id>("connection_id"),
                           field<&C::path>("path").defaulted());
}

/// The databases of one server, dumped and then backed up. Only engine, host and port are
/// required; the readers check no value further (that is the plan check's).
struct DatabaseSource {
  DbEngine engine = DbEngine::Postgres;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  TlsMode tls = TlsMode::Prefer;
  /// Empty: every user database of the server.
  std::vector<std::string> databases;
  bool windows_auth = false;
  std::string server_folder;
  std::string local_folder;
  std::string auth_database;
  friend bool operator==(const DatabaseSource&, const DatabaseSource&) = default;
};
constexpr auto record_layout(std::type_identity<DatabaseSource>) {
  using D = DatabaseSource;
  return record<D>("DatabaseSource", field<&D::engine>("engine"), field<&D::host>("host"), field<&D::port>("port"),
                   field<&D::user>("user").defaulted(), field<&D::tls>("tls").defaulted(),
                   field<&D::databases>("databases").defaulted(), field<&D::windows_auth>("windows_auth").defaulted(),
                   field<&D::server_folder>("server_folder").defaulted(),
                   field<&D::local_folder>("local_folder").defaulted(),
                   field<&D::auth_database>("auth_database").defaulted());
}

/// Servers or virtual machines taken as disk images; only "platform" is required.
struct ImageSource {
  ImagePlatform platform = ImagePlatform::Kvm;
  std::string connection_id;
  std::vector<std::string> machines;
  std::string temp_dir;
  bool sudo = false;
  /// Text such as "10G", never a number.
  std::string snapshot_size;
  std::string auth_url;
  std::string credential_id;
  std::string region;
  /// Kept for stored plans; certificates are always verified (`tls_ca_file`, `tls_fingerprint`).
  bool tls_insecure = false;
  /// A PEM file of certificates trusted for the OpenStack addresses besides the system's.
  std::string tls_ca_file;
  /// The SHA-256 fingerprint of the identity host's certificate, accepted for that host alone.
  std::string tls_fingerprint;
  std::string collector_id;
  std::vector<std::string> exclude;
  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};
constexpr auto record_layout(std::type_identity<ImageSource>) {
  using I = ImageSource;
  return record<I>("ImageSource", field<&I::platform>("platform"), field<&I::connection_id>("connection_id").defaulted(),
                   field<&I::machines>("machines").defaulted(), field<&I::temp_dir>("temp_dir").defaulted(),
                   field<&I::sudo>("sudo").defaulted(), field<&I::snapshot_size>("snapshot_size").defaulted(),
                   field<&I::auth_url>("auth_url").defaulted(), field<&I::credential_id>("credential_id").defaulted(),
                   field<&I::region>("region").defaulted(), field<&I::tls_insecure>("tls_insecure").defaulted(),
                   field<&I::tls_ca_file>("tls_ca_file").defaulted(),
                   field<&I::tls_fingerprint>("tls_fingerprint").defaulted(), field<&I::collector_id>("collector_id").defaulted(), field<&I::exclude>("exclude").defaulted());
}

/// Tagged by "kind": "local", "connection", "storage", "database", "image".
using Source = std::variant<LocalSource, ConnectionSource, QueltPlace, DatabaseSource, ImageSource>;
constexpr auto tagged_layout(std::type_identity<Source>) {
  return tagged<Source>("Source", "kind", {"local", "connection", "storage", "database", "image"});
}

/// The source of the same kind as a place (local, connection or storage).
Source source_of_place(const Place& place);

}  // namespace quelt::records
