#pragma once
// The shared services commands take by injection. Each is defined by its own subsystem; the
// command table only names them.

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}
namespace quelt::transfer {
class TransferManager;
class SyncPlans;
class QuickUpload;
}  // namespace quelt::transfer
namespace quelt::syncjobs {
class SyncService;
}
namespace quelt::update {
class Updates;
}
namespace quelt::app {
class Desktop;
}  // namespace quelt::app
