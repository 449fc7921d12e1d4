// What an upload does once every part is sent and recorded, before CompleteMultipartUpload
// (transfer/multipart_upload.hpp): nothing. Linked into every executable but the test build of
// the program, which can hold it there.
#include "transfer/multipart_upload.hpp"

namespace quelt::transfer {

void program_before_multipart_completion(std::string_view, const std::stop_token&) {}

}  // namespace quelt::transfer
