// The tool's temporary storage factory with its registered directory.
#include "command/ToolStorageFactory.h"

#include <cstring>

#include "base/SignalCleanup.h"

namespace QZSortTool {

ToolStatus ToolStorageFactory::Create(const std::string& parentDirectory,
                                      std::unique_ptr<ToolStorageFactory>* factory) {
  std::unique_ptr<ToolStorageFactory> made(new ToolStorageFactory());
  SignalCleanup& cleanup = SignalCleanup::Instance();
  // Held from before the directory is made until it is registered, so no other holder of the lock
  // sees it unregistered. Declared after `made`, it is released first on a failed return; the
  // destructor of `made` then calls Hold() itself.
  std::unique_lock<std::mutex> held = cleanup.Hold();
  made->factory_ = std::make_unique<QZCommon_931::QZFileStorageFactory>(parentDirectory);
  if (!made->factory_->IsReady()) {
    int error = made->factory_->LastError();
    std::string where =
        parentDirectory.empty() ? std::string("the temporary directory") : parentDirectory;
    return ToolStatus::Failure("cannot make a private directory in " + where + ": " +
                               std::strerror(error));
  }
  made->recording_ = std::make_unique<RecordingStorageFactory>(made->factory_.get());
  // Set only on success, so the destructor of a failed object has nothing to unregister.
  made->directory_ = made->factory_->Directory();
  cleanup.AddDirectory(made->directory_, held);
  *factory = std::move(made);
  return ToolStatus::OK();
}

ToolStorageFactory::~ToolStorageFactory() {
  SignalCleanup& cleanup = SignalCleanup::Instance();
  std::unique_lock<std::mutex> held = cleanup.Hold();
  // recording_ was built on a raw pointer to factory_, so it must go first.
  recording_.reset();
  factory_.reset();
  if (!directory_.empty()) cleanup.RemoveDirectory(directory_, held);
}

}  // namespace QZSortTool
