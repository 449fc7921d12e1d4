#pragma once
// The media type of an object from its key's file extension.

#include <string_view>

namespace quelt::transfer {

/// The media type a key's file extension stands for (ASCII case ignored), or
/// "application/octet-stream" when it has none or an unknown one. A leading dot of the last
/// segment (".bashrc") is not an extension.
std::string_view guess_content_type(std::string_view key);

}  // namespace quelt::transfer
