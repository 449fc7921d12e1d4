/*
 * Turns a command name and its JSON arguments into one answer. The constructor sorts the table,
 * lookups search it by halves, and both ways of calling a command end in `run`, which converts
 * exceptions into failure texts. The table is not changed after construction, so tasks can hold
 * plain pointers to its entries; the dispatcher must outlive them.
 */
#include "app/dispatcher.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/log.hpp"

namespace quelt::app {
namespace {

// Names compare first by length, then byte by byte.
bool name_less(std::string_view a, std::string_view b) {
  // "zip" sorts before "open" because 3 is less than 4; the bytes decide only between names of
  // equal length.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, error);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

Dispatcher::Dispatcher(std::vector<CommandEntry> table, AppHandle& app, TaskRuntime& runtime)
    : table_(std::move(table)), app_(app), runtime_(runtime) {
  std::sort(table_.begin(), table_.end(), [](const auto& a, const auto& b) { return name_less(a.name, b.name); });
  // Sorting has put equal names side by side, so comparing neighbours finds any duplicate.
  const auto dup = std::adjacent_find(table_.begin(), table_.end(),
                                      [](const auto& a, const auto& b) { return a.name == b.name; });
  if (dup != table_.end()) throw std::logic_error("command declared twice: " + std::string(dup->name));
}

const CommandEntry* Dispatcher::find(std::string_view name) const {
  auto it = std::lower_bound(table_.begin(), table_.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return name_less(e.name, n); });
  // The search yields the first entry not less than `name`, which may be a different command or
  // the end.
  if (it == table_.end() || it->name != name) return nullptr;
  return &*it;
}

shell::InvokeAnswer Dispatcher::run(const CommandEntry& entry, const CallContext& ctx) {
  // `ParameterError` has no `std::exception` base, so it needs its own handler; the last one would
  // not catch it.
  try {
    return entry.call(entry.declaration.get(), ctx);
  } catch (const ParameterError& e) {
    return shell::InvokeAnswer::failure(e.message);
  } catch (const AppError& e) {
    return shell::InvokeAnswer::failure(e.display());
  } catch (const PlainError& e) {
    return shell::InvokeAnswer::failure(e.text());
  } catch (const std::exception& e) {
    // A failure that is not ours (a library's exception) still reaches the page as one text.
    log::get(log::targets::kProgram)->error("Command {} failed unexpectedly: {}", entry.name, e.what());
    return shell::InvokeAnswer::failure(e.what());
  }
}

bool Dispatcher::dispatch(shell::InvokeRequest&& request) {
  const CommandEntry* entry = find(request.command);
  // Returns before anything is moved out of the request, so the caller can still use its reply.
  if (!entry) return false;
  if (entry->mode == Mode::InvokeThread) {
    const CallContext ctx{entry->name, request.args, app_};
    request.reply(run(*entry, ctx));
    return true;
  }
  // The task outlives this call, so it takes over the arguments and the reply. Its context is
  // built inside because `CallContext` only refers to the arguments.
  runtime_.spawn([entry, &app = app_, args = std::move(request.args), reply = std::move(request.reply)] {
    const CallContext ctx{entry->name, args, app};
    reply(run(*entry, ctx));
  });
  return true;
}

shell::InvokeAnswer Dispatcher::call_now(std::string_view name, const nlohmann::json& args) {
  const CommandEntry* entry = find(name);
  if (!entry) return shell::InvokeAnswer::failure(shell::command_not_found_text(name));
  return run(*entry, CallContext{entry->name, args, app_});
}

}  // namespace quelt::app
