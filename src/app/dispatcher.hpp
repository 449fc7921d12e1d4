#pragma once
// The command dispatcher. Each command is declared once, with its name, its mode and its
// parameters in order; that one declaration drives the name lookup, the decoding of the
// arguments, the injection of services and the conversion of the answer.
//
//   command<Mode::Task>("set_transfer_concurrency", set_transfer_concurrency,
//                       arg<std::uint32_t>("maxConcurrency"), service<TransferManager>("transferState"));
//
// The body is an ordinary named function taking the parameters' values in the same order (a
// service as `S&` or `std::shared_ptr<S>`). It returns its result (any type with a JSON form, or
// void for `null`) and ends a failed command by throwing `AppError`; its display text is what the
// page reads.

#include <concepts>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "base/app_error.hpp"
#include "base/json_text_list.hpp"
#include "base/task_runtime.hpp"
#include "records/value_reader.hpp"
#include "shell/invoke.hpp"

namespace quelt::app {

/// Where a command runs: on the thread that delivered the request, or as a task of the runtime.
enum class Mode { InvokeThread, Task };

/// What a parameter is filled from.
struct CallContext {
  std::string_view command;
  const nlohmann::json& args;
  AppHandle& app;
};

/// The first parameter that could not be filled ends the call with this text; the body never runs.
struct ParameterError {
  std::string message;
};

// ---- parameter descriptors ------------------------------------------------------------------

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

/// "invalid args `{key}` for command `{name}`: {error}".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view error);
/// "command {name} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);

/// An argument taken from the argument object by its camelCase key. A `std::optional` parameter
/// may be absent (or null); any other is required. The backup commands report a missing key
/// inside the invalid-args text (`wrap_missing`); the others report it alone.
template <class T>
struct Arg {
  using value_type = T;
  std::string_view key;
  bool wrap_missing = false;

  T resolve(const CallContext& ctx) const {
    const auto it = ctx.args.is_object() ? ctx.args.find(key) : ctx.args.end();
    if (it == ctx.args.end()) {
      if constexpr (is_optional<T>::value) {
        return T{};
      } else {
        std::string missing = missing_key_text(ctx.command, key);
        throw ParameterError{wrap_missing ? invalid_args_text(ctx.command, key, missing) : std::move(missing)};
      }
    }
    auto value = records::read_value<T>(*it);
    if (!value) throw ParameterError{invalid_args_text(ctx.command, key, value.error())};
    return std::move(*value);
  }
};

/// A service handed to a body, which takes it as `S&` or as `std::shared_ptr<S>` (to keep it
/// beyond the call); the call holds it either way.
template <class S>
struct ServiceRef {
  std::shared_ptr<S> held;
  operator S&() const noexcept { return *held; }  // NOLINT(google-explicit-constructor)
  operator const std::shared_ptr<S>&() const noexcept { return held; }  // NOLINT(google-explicit-constructor)
};

/// A registered shared service, found by its type; `param` is the parameter's own name.
template <class S>
struct Service {
  using value_type = ServiceRef<S>;
  std::string_view param;

  ServiceRef<S> resolve(const CallContext& ctx) const {
    auto service = ctx.app.services().template find<S>();
    if (!service) {
      throw ParameterError{fmt::format(
          "state not managed for field `{}` on command `{}`: no service of this type is registered", param,
          ctx.command)};
    }
    return ServiceRef<S>{std::move(service)};
  }
};

/// The running application.
struct AppParam {
  using value_type = AppHandle&;
  AppHandle& resolve(const CallContext& ctx) const { return ctx.app; }
};

template <class T>
constexpr Arg<T> arg(std::string_view key) {
  return Arg<T>{key, false};
}
/// An argument of a backup or collector command.
template <class T>
constexpr Arg<T> backup_arg(std::string_view key) {
  return Arg<T>{key, true};
}
template <class S>
constexpr Service<S> service(std::string_view param) {
  return Service<S>{param};
}
inline constexpr AppParam app_handle{};

// ---- commands -------------------------------------------------------------------------------

/// One entry of the command table, with its declaration erased into a call.
struct CommandEntry {
  std::string_view name;
  Mode mode;
  /// Argument keys in parameter order (injected values are not listed).
  std::vector<std::string_view> argument_keys;
  /// Fills the parameters and runs the body, answering its success; throws `ParameterError` or
  /// the body's failure.
  shell::InvokeAnswer (*call)(const void* declaration, const CallContext& ctx);
  std::shared_ptr<const void> declaration;
};

namespace detail {

template <class P>
void collect_key(std::vector<std::string_view>& keys, const P& p) {
  if constexpr (requires { p.key; }) keys.push_back(p.key);
}

/// The answer of a result: its compact JSON text. Records (and optionals and lists of them) are
/// written by the record toolkit in their own key order; anything else through an ordered JSON
/// value. An array of texts already written is handed on as it stands, never joined here.
template <class R>
shell::InvokeAnswer to_answer(R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::same_as<T, JsonTextList>) {
    return shell::InvokeAnswer::success(JsonTextList(std::forward<R>(result)));
  } else if constexpr (records::Writable<T>) {
    auto text = records::write_compact(result);
    if (!text) throw AppError::serialization(text.error());
    return shell::InvokeAnswer::success(std::move(*text));
  } else {
    return shell::InvokeAnswer::success(nlohmann::ordered_json(std::forward<R>(result))
                                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

template <class Body, class... Params>
struct Declaration {
  Body body;
  std::tuple<Params...> params;

  shell::InvokeAnswer call(const CallContext& ctx) const {
    // Fill the parameters in order; braces guarantee left-to-right evaluation, so the first
    // failure is the one reported.
    return std::apply(
        [&](const Params&... p) {
          using Values = std::tuple<typename Params::value_type...>;
          Values values{p.resolve(ctx)...};
          using Result = decltype(std::apply(body, std::move(values)));
          if constexpr (std::is_void_v<Result>) {
            std::apply(body, std::move(values));
            return shell::InvokeAnswer::success("null");
          } else {
            return to_answer(std::apply(body, std::move(values)));
          }
        },
        params);
  }
};

}  // namespace detail

/// Declares a command with a body.
template <Mode M, class Body, class... Params>
CommandEntry command(std::string_view name, Body body, Params... params) {
  using D = detail::Declaration<Body, Params...>;
  CommandEntry entry{name, M, {}, nullptr, nullptr};
  (detail::collect_key(entry.argument_keys, params), ...);
  entry.declaration = std::make_shared<const D>(D{std::move(body), std::tuple<Params...>{std::move(params)...}});
  entry.call = [](const void* d, const CallContext& ctx) { return static_cast<const D*>(d)->call(ctx); };
  return entry;
}

/// Routes requests to the commands of a table.
class Dispatcher {
 public:
  Dispatcher(std::vector<CommandEntry> table, AppHandle& app, TaskRuntime& runtime);

  /// Takes the request when it names a command of the table (exact, case-sensitive match of the
  /// whole name) and answers it, on this thread or from a task; returns false otherwise, leaving
  /// the reply unsent for the caller's not-found answer.
  bool dispatch(shell::InvokeRequest&& request);

  /// Runs a command on the calling thread whatever its mode and returns its answer.
  shell::InvokeAnswer call_now(std::string_view name, const nlohmann::json& args);

  /// The entry of a name, or null.
  const CommandEntry* find(std::string_view name) const;

  std::span<const CommandEntry> commands() const { return table_; }

 private:
  static shell::InvokeAnswer run(const CommandEntry& entry, const CallContext& ctx);

  std::vector<CommandEntry> table_;  // sorted by (length, bytes)
  AppHandle& app_;
  TaskRuntime& runtime_;
};

}  // namespace quelt::app
