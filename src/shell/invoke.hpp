#pragma once
// The contract between the command channel and whoever answers commands. The channel knows no
// command: it hands each request to one handler and sends back the one answer it receives.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_text_list.hpp"

namespace quelt::shell {

/// The answer to one command, already in its wire form: the compact JSON text of the result, or
/// on failure the JSON string of one message text. Records keep their own key order this way.
/// A result that is an array of texts kept elsewhere (the transfer queue's list) stays in
/// `texts`, and the channel sends its pieces through one small buffer used again for each
/// write: an answer of tens of MB is never copied into one text.
struct InvokeAnswer {
  bool ok = true;
  /// The wire text, unless `texts` holds the answer.
  std::string body = "null";
  /// A successful answer's array of element texts, sent in place of `body`.
  std::optional<JsonTextList> texts;

  static InvokeAnswer success(std::string json_text) { return {true, std::move(json_text), std::nullopt}; }
  static InvokeAnswer success(JsonTextList texts) { return {true, std::string(), std::move(texts)}; }
  static InvokeAnswer failure(std::string_view message) {
    return {false, nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            std::nullopt};
  }
  /// The whole wire text in one string (tests, the answers of calls made in-process).
  std::string text() const { return texts ? texts->joined() : body; }
  /// The message of a failure (the decoded JSON string), for logs and tests.
  std::string message() const { return ok ? std::string() : nlohmann::json::parse(body).get<std::string>(); }
};

/// One request from the page: the command name, its argument object, and a reply channel that
/// must be called exactly once.
struct InvokeRequest {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::function<void(InvokeAnswer)> reply;
};

/// Takes a request and answers it now or later; returns false when it does not know the command.
using InvokeHandler = std::function<bool(InvokeRequest&&)>;

/// The channel's answer to a command nobody took.
inline std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace quelt::shell
