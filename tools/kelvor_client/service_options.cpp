// StartService's options; the platform's StartService reads them.
#include <vector>

#include "tools/kelvor_client/channel.h"

namespace tether_kelvor {

// Records how the service is to be started and hands it to the platform's StartService through
// ServiceOptionsAccess. Environment changes pile up in call order, while standard error has at
// most one destination, file or descriptor, the latest setter winning. The setters open and check
// nothing.
struct ServiceOptions::Impl {
  std::vector<detail::ServiceOptionsAccess::Setting> environment;
  std::string standardErrorFile;
  intptr_t standardErrorDescriptor = -1;
};

ServiceOptions::ServiceOptions() : impl_(new Impl) {}
// Deep copy. Declaring it suppresses the implicit move, so even std::move copies and impl_ stays
// non-null.
ServiceOptions::ServiceOptions(const ServiceOptions& other) : impl_(new Impl(*other.impl_)) {}
ServiceOptions& ServiceOptions::operator=(const ServiceOptions& other) {
  *impl_ = *other.impl_;
  return *this;
}
ServiceOptions::~ServiceOptions() = default;

ServiceOptions& ServiceOptions::SetEnvironment(const std::string& name, const std::string& value) {
  impl_->environment.push_back({name, value, false});
  return *this;
}

ServiceOptions& ServiceOptions::UnsetEnvironment(const std::string& name) {
  // Recorded as an entry, since the name may come from the caller's environment: setting A, then
  // unsetting it, leaves two entries.
  impl_->environment.push_back({name, "", true});
  return *this;
}

ServiceOptions& ServiceOptions::SetStandardErrorFile(const std::string& path) {
  impl_->standardErrorFile = path;
  impl_->standardErrorDescriptor = -1;
  return *this;
}

ServiceOptions& ServiceOptions::SetStandardErrorDescriptor(intptr_t descriptor) {
  // Passing -1 leaves both destinations unset, as in a new object.
  impl_->standardErrorDescriptor = descriptor;
  impl_->standardErrorFile.clear();
  return *this;
}

namespace detail {

// The reference points into options, so it must not outlive it.
const std::vector<ServiceOptionsAccess::Setting>& ServiceOptionsAccess::Environment(
    const ServiceOptions& options) {
  return options.impl_->environment;
}

const std::string& ServiceOptionsAccess::StandardErrorFile(const ServiceOptions& options) {
  return options.impl_->standardErrorFile;
}

intptr_t ServiceOptionsAccess::StandardErrorDescriptor(const ServiceOptions& options) {
  return options.impl_->standardErrorDescriptor;
}

}  // namespace detail
}  // namespace tether_kelvor
