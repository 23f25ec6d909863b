/*
 * Emulates the platform's resource and build services in memory, with maps keyed by resource name
 * that are filled from a fixture and guarded by one mutex. Reads check the name and the read mask
 * first, then take the lock and copy the stored resource out. Writes check the request and hand a
 * plan with a finish callback to StartOperation; the change to the maps happens when that callback
 * runs in Complete, on the poll that ends the operation or at once if no polls are needed. The
 * usual order is define, build, deploy, since each step looks for what the one before stored.
 */
#include "emulator/platform.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/field_mask_util.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "emulator/git_repos.h"
#include "emulator/git_shell.h"
#include "emulator/names.h"
#include "emulator/tls.h"

namespace vyra::emulator {
namespace {

using google::protobuf::FieldMask;
using google::protobuf::util::FieldMaskUtil;
using google::protobuf::util::TimeUtil;

grpc::Status NotFound(std::string_view kind, std::string_view name) {
  return {grpc::StatusCode::NOT_FOUND, fmt::format("{} \"{}\" not found", kind, name)};
}

grpc::Status InvalidName(std::string_view kind, std::string_view name, std::string_view pattern) {
  return {grpc::StatusCode::INVALID_ARGUMENT,
          fmt::format("invalid {} name \"{}\": expected {}", kind, name, pattern)};
}

grpc::Status InvalidArgument(std::string message) {
  return {grpc::StatusCode::INVALID_ARGUMENT, std::move(message)};
}

// Checks a read mask against the resource type; an empty mask reads all.
template <typename T>
grpc::Status CheckReadMask(const FieldMask& mask) {
  // The valid case covers nested paths too, as IsValidFieldMask resolves each path against the
  // descriptor of T. Callers run this before they take the lock, so a bad mask is reported even
  // when the resource does not exist.
  if (mask.paths_size() == 0 || FieldMaskUtil::IsValidFieldMask<T>(mask)) return grpc::Status::OK;
  return InvalidArgument(fmt::format("invalid read_mask \"{}\" for {}",
                                     FieldMaskUtil::ToString(mask), T::descriptor()->full_name()));
}

// Clears the fields outside the mask in place. Callers pass the copy that already sits in the
// response, never the stored resource, which would lose those fields for good.
template <typename T>
void ApplyReadMask(const FieldMask& mask, T* resource) {
  if (mask.paths_size() > 0) FieldMaskUtil::TrimMessage(mask, resource);
}

// Packs metadata of type T, putting the text in its `message` field when it
// has one.
template <typename T>
void PackMetadataOf(const std::string& message, google::protobuf::Any* any) {
  T metadata;
  // The requires-expression is decided per type at compile time, so one template serves metadata
  // with and without a `message` field; for a type without one the text is dropped.
  if constexpr (requires(T m) { m.set_message(message); }) metadata.set_message(message);
  any->PackFrom(metadata);
}

// These patterns are only text for InvalidName. The matching is done with the segment lists below,
// so a change to a name's shape has to be made in both places.
constexpr char kOrganisationPattern[] = "organisations/{organisation}";
constexpr char kProductPattern[] = "organisations/{organisation}/products/{product}";
constexpr char kNeuronPattern[] =
    "organisations/{organisation}/products/{product}/neurons/{neuron}";
constexpr char kVersionPattern[] =
    "organisations/{organisation}/products/{product}/neurons/{neuron}/versions/{version}";
constexpr char kDeploymentPattern[] =
    "organisations/{organisation}/products/{product}/deployments/{deployment}";

// A "*" stands for an id. MatchName hands the ids back in order, and ListNeuronVersions and
// RunDeploy read them by index: 0 is the organisation, 1 the product, 2 the neuron or deployment.
const std::vector<std::string_view> kOrganisationName = {"organisations", "*"};
const std::vector<std::string_view> kProductName = {"organisations", "*", "products", "*"};
const std::vector<std::string_view> kNeuronName = {"organisations", "*", "products", "*",
                                                   "neurons",       "*"};
const std::vector<std::string_view> kVersionName = {"organisations", "*", "products", "*",
                                                    "neurons",       "*", "versions", "*"};
const std::vector<std::string_view> kDeploymentName = {"organisations", "*", "products", "*",
                                                       "deployments",   "*"};

// The parent part of "a/b/c/d": "a/b".
std::string ParentOf(const std::string& name) {
  // Two searches from the right drop the last two segments, the collection and the id. A name with
  // fewer than two slashes, such as "a/b" or "a", gives an empty string.
  std::size_t slash = name.rfind('/');
  slash = slash == std::string::npos ? 0 : name.rfind('/', slash - 1);
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

// Lower-case letters, digits and single dashes made from a display name.
std::string Slug(std::string_view text) {
  // "My Shop (EU)" becomes "my-shop-eu": the space and the bracket after "shop" yield one dash,
  // and the dash from the closing bracket is removed at the end. Text without ASCII letters or
  // digits gives an empty slug, for which the callers use a random id instead.
  std::string slug;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.substr(0, 40);
}

// Orders versions newest first, comparing numbers and not text, so 1.10.0 comes before 1.9.0. A
// version that does not parse goes after those that do, and two such versions count as equal.
// Because "newer" plays the part of "less" for the standard algorithms, std::min_element with this
// function finds the newest version.
bool NewerVersion(const products_v1::NeuronVersion& a, const products_v1::NeuronVersion& b) {
  auto left = ParseVersion(a.version());
  auto right = ParseVersion(b.version());
  if (left && right) return *left > *right;
  return static_cast<bool>(left) && !right;
}

// The package's protocol buffer name, or an error naming what is wrong.
// Where a package's definition lives, relative to the workspace root of a
// client: acme.pr.resources.users.v1 in acme/define/acme/pr/resources/users/v1.
std::string DefineDir(const std::string& package) {
  std::string dir = package;
  std::replace(dir.begin(), dir.end(), '.', '/');
  return package.substr(0, package.find('.')) + "/define/" + dir;
}

// Where a package's microservice code lives in a client's workspace:
// acme.pr.resources.users.v1 in acme/build/pr/resources/users/v1.
std::string BuildDir(const std::string& package) {
  // Unlike the define path, this one has no organisation after "/build/": the part up to the first
  // dot is cut off before the dots become slashes.
  std::string dir = package.substr(package.find('.') + 1);
  std::replace(dir.begin(), dir.end(), '.', '/');
  return package.substr(0, package.find('.')) + "/build/" + dir;
}

// Fills `parsed` only on success. An empty package gets its own message, so a client can tell a
// field it left out from one it wrote wrongly.
grpc::Status CheckPackage(const std::string& package, Package* parsed) {
  if (package.empty()) return InvalidArgument("proto_package is required");
  auto result = ParsePackage(package);
  if (!result) {
    return InvalidArgument(fmt::format(
        "invalid proto_package \"{}\": expected organisation.product.kind.name.version", package));
  }
  *parsed = *result;
  return grpc::Status::OK;
}

}  // namespace

// Loads the fixture into the maps. The resources share one update time, taken once, and a later
// entry with the same name replaces an earlier one, except for neuron versions, which are appended
// to a list.
Platform::Platform(Fixture fixture, std::function<Faults()> faults)
    : faults_(std::move(faults)),
      operation_polls_(fixture.operation_polls),
      random_(std::random_device{}()),
      templates_(std::move(fixture.templates)) {
  auto now = TimeUtil::GetCurrentTime();
  for (auto& org : fixture.organisations) {
    *org.mutable_update_time() = now;
    organisations_[org.name()] = org;
  }
  for (auto& product : fixture.products) {
    *product.mutable_update_time() = now;
    products_[product.name()] = product;
  }
  for (auto& deployment : fixture.deployments) {
    *deployment.mutable_update_time() = now;
    deployments_[deployment.name()] = deployment;
  }
  for (auto& neuron : fixture.neurons) {
    *neuron.mutable_update_time() = now;
    neurons_[neuron.name()] = neuron;
    // Indexing creates an empty version list, so a neuron without versions in the fixture still
    // has its entry.
    versions_[neuron.name()];
  }
  for (auto& version : fixture.neuron_versions) {
    *version.mutable_update_time() = now;
    // Versions are filed under the full name of their neuron, which ParentOf gets by cutting
    // "/versions/{version}". They stay in fixture order; readers that need the newest first sort
    // or search for themselves.
    versions_[ParentOf(version.name())].push_back(version);
  }
  for (auto& buffer : fixture.protocol_buffers) {
    *buffer.mutable_update_time() = now;
    protocol_buffers_[buffer.name()] = buffer;
  }
}

// Draws from the shared generator `random_`, so the caller must hold `mutex_`. Ids may repeat:
// StartOperation draws again on a clash, and CreateProductDeployment refuses a name already in
// use.
std::string Platform::NewId(int length) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string id;
  for (int i = 0; i < length; ++i) id += kAlphabet[pick(random_)];
  return id;
}

// The caller must hold `mutex_` and go on holding it while it uses the pointer, which points into
// the map itself. A missing product gives nullptr, which callers turn into NOT_FOUND.
const products_v1::Product* Platform::FindProduct(const std::string& name) const {
  auto found = products_.find(name);
  return found == products_.end() ? nullptr : &found->second;
}

// Organisations and products.

grpc::Status Platform::GetOrganisation(const products_v1::GetOrganisationRequest& request,
                                       products_v1::Organisation* response) {
  if (!MatchName(request.name(), kOrganisationName)) {
    return InvalidName("organisation", request.name(), kOrganisationPattern);
  }
  if (auto status = CheckReadMask<products_v1::Organisation>(request.read_mask()); !status.ok()) {
    return status;
  }
  std::lock_guard lock(mutex_);
  // A resource in state DELETED is still returned when asked for by name; the show_deleted switch
  // matters only to the list methods.
  auto found = organisations_.find(request.name());
  if (found == organisations_.end()) return NotFound("organisation", request.name());
  *response = found->second;
  ApplyReadMask(request.read_mask(), response);
  return grpc::Status::OK;
}

grpc::Status Platform::ListOrganisations(const products_v1::ListOrganisationsRequest& request,
                                         products_v1::ListOrganisationsResponse* response) {
  if (auto status = CheckReadMask<products_v1::Organisation>(request.read_mask()); !status.ok()) {
    return status;
  }
  std::lock_guard lock(mutex_);
  for (const auto& [name, org] : organisations_) {
    if (org.state() == products_v1::Organisation::DELETED && !request.show_deleted()) continue;
    auto* out = response->add_organisations();
    *out = org;
    ApplyReadMask(request.read_mask(), out);
  }
  return grpc::Status::OK;
}

grpc::Status Platform::GetProduct(const products_v1::GetProductRequest& request,
                                  products_v1::Product* response) {
  if (!MatchName(request.name(), kProductName)) {
    return InvalidName("product", request.name(), kProductPattern);
  }
  if (auto status = CheckReadMask<products_v1::Product>(request.read_mask()); !status.ok()) {
    return status;
  }
  std::lock_guard lock(mutex_);
  const auto* product = FindProduct(request.name());
  if (product == nullptr) return NotFound("product", request.name());
  *response = *product;
  ApplyReadMask(request.read_mask(), response);
  return grpc::Status::OK;
}

grpc::Status Platform::ListProducts(const products_v1::ListProductsRequest& request,
                                    products_v1::ListProductsResponse* response) {
  if (!MatchName(request.parent(), kOrganisationName)) {
    return InvalidName("organisation", request.parent(), kOrganisationPattern);
  }
  if (auto status = CheckReadMask<products_v1::Product>(request.read_mask()); !status.ok()) {
    return status;
  }
  std::lock_guard lock(mutex_);
  // An unknown organisation is an error, while a known one without products gives an empty list
  // and OK.
  if (organisations_.count(request.parent()) == 0) {
    return NotFound("organisation", request.parent());
  }
  // The map is sorted by name, so the products of one organisation lie next to each other: the
  // scan starts at the first key not below the prefix and stops at the first key without it.
  // Ending the prefix in "/products/" keeps "organisations/acme" from taking in those of
  // "organisations/acme2".
  std::string prefix = request.parent() + "/products/";
  for (auto it = products_.lower_bound(prefix);
       it != products_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->second.state() == products_v1::Product::DELETED && !request.show_deleted()) continue;
    auto* out = response->add_products();
    *out = it->second;
    ApplyReadMask(request.read_mask(), out);
  }
  return grpc::Status::OK;
}

// Changes only the version and the documentation, and only those named in the update mask. An
// empty mask is refused instead of being read as "all fields".
grpc::Status Platform::UpdateProduct(const products_v1::UpdateProductRequest& request,
                                     longrunning::Operation* response) {
  const auto& update = request.product();
  if (!MatchName(update.name(), kProductName)) {
    return InvalidName("product", update.name(), kProductPattern);
  }
  const auto& paths = request.update_mask().paths();
  if (paths.empty())
    return InvalidArgument("update_mask must name \"version\" or \"documentation\"");
  // A set, so a path named twice counts once and the finish callback can simply ask whether a
  // field is in it.
  std::set<std::string> fields;
  for (const auto& path : paths) {
    if (path != "version" && path != "documentation") {
      return InvalidArgument(fmt::format(
          "update_mask path \"{}\" cannot be updated; only \"version\" and \"documentation\"",
          path));
    }
    fields.insert(path);
  }
  // The version is checked only if the mask names it; otherwise whatever the request carries there
  // is ignored.
  if (fields.count("version") > 0 && !ParseVersion(update.version())) {
    return InvalidArgument(
        fmt::format("product.version \"{}\" is not a version like 1.2.3", update.version()));
  }
  std::lock_guard lock(mutex_);
  if (FindProduct(update.name()) == nullptr) return NotFound("product", update.name());
  // The callback may run on a later poll, when the request is gone, so it captures what it needs
  // by value. It looks the product up again and changes only the masked fields of its current
  // state: if a version update and a documentation update are pending together, both survive,
  // whichever finishes first.
  Finish finish = [this, update, fields,
                   validate_only = request.validate_only()](google::protobuf::Any* out) {
    auto found = products_.find(update.name());
    if (found == products_.end()) return NotFound("product", update.name());
    products_v1::Product product = found->second;
    if (fields.count("version") > 0) product.set_version(update.version());
    if (fields.count("documentation") > 0) {
      *product.mutable_documentation() = update.documentation();
    }
    *product.mutable_update_time() = TimeUtil::GetCurrentTime();
    // With validate_only the response shows the product as it would become, and the stored one is
    // left alone.
    if (!validate_only) found->second = product;
    out->PackFrom(product);
    return grpc::Status::OK;
  };
  StartOperation(
      {Poller::kProducts, "UpdateProduct", PackMetadataOf<products_v1::UpdateProductMetadata>, "",
       "", "", "", std::move(finish)},
      response);
  return grpc::Status::OK;
}

// Protocol buffers and neurons.

grpc::Status Platform::GetProtocolBuffer(const products_v1::GetProtocolBufferRequest& request,
                                         products_v1::ProtocolBuffer* response) {
  constexpr std::string_view kPrefix = "protocolBuffers/";
  const std::string& name = request.name();
  // The prefix test must come first. For a name shorter than the prefix, compare() reports a
  // difference and the || stops there; substr() would throw std::out_of_range for such a name.
  if (name.compare(0, kPrefix.size(), kPrefix) != 0 ||
      !ParsePackage(std::string_view(name).substr(kPrefix.size()))) {
    return InvalidName("protocol buffer", name, "protocolBuffers/{package}");
  }
  if (auto status = CheckReadMask<products_v1::ProtocolBuffer>(request.read_mask()); !status.ok()) {
    return status;
  }
  std::lock_guard lock(mutex_);
  auto found = protocol_buffers_.find(name);
  if (found == protocol_buffers_.end()) return NotFound("protocol buffer", name);
  *response = found->second;
  ApplyReadMask(request.read_mask(), response);
  return grpc::Status::OK;
}

grpc::Status Platform::GetNeuron(const products_v1::GetNeuronRequest& request,
                                 products_v1::Neuron* response) {
  if (!MatchName(request.name(), kNeuronName)) {
    return InvalidName("neuron", request.name(), kNeuronPattern);
  }
  if (auto status = CheckReadMask<products_v1::Neuron>(request.read_mask()); !status.ok()) {
    return status;
  }
  std::lock_guard lock(mutex_);
  auto found = neurons_.find(request.name());
  if (found == neurons_.end()) return NotFound("neuron", request.name());
  *response = found->second;
  ApplyReadMask(request.read_mask(), response);
  return grpc::Status::OK;
}

grpc::Status Platform::GetNeuronVersion(const products_v1::GetNeuronVersionRequest& request,
                                        products_v1::NeuronVersion* response) {
  if (!MatchName(request.name(), kVersionName)) {
    return InvalidName("neuron version", request.name(), kVersionPattern);
  }
  if (auto status = CheckReadMask<products_v1::NeuronVersion>(request.read_mask()); !status.ok()) {
    return status;
  }
  std::lock_guard lock(mutex_);
  // Versions have no map of their own, so the lookup goes through the neuron's list. An unknown
  // neuron and an unknown version of a known neuron end in the same NOT_FOUND.
  auto versions = versions_.find(ParentOf(request.name()));
  if (versions != versions_.end()) {
    for (const auto& version : versions->second) {
      if (version.name() != request.name()) continue;
      *response = version;
      ApplyReadMask(request.read_mask(), response);
      return grpc::Status::OK;
    }
  }
  return NotFound("neuron version", request.name());
}

// Lists versions newest first. A neuron without an entry is told apart by its definition: with
// one, the answer is an empty list; without one, NOT_FOUND.
grpc::Status Platform::ListNeuronVersions(const products_v1::ListNeuronVersionsRequest& request,
                                          products_v1::ListNeuronVersionsResponse* response) {
  auto parts = MatchName(request.parent(), kNeuronName);
  if (!parts) return InvalidName("neuron", request.parent(), kNeuronPattern);
  if (auto status = CheckReadMask<products_v1::NeuronVersion>(request.read_mask()); !status.ok()) {
    return status;
  }
  std::lock_guard lock(mutex_);
  if (neurons_.count(request.parent()) == 0) {
    // A microservice that is defined but was never built has no versions
    // yet; one without a definition does not exist.
    std::string package = (*parts)[0] + "." + (*parts)[1] + "." + (*parts)[2];
    // Turns the neuron's resource name back into its package: organisation "acme", product "pr"
    // and neuron "resources-users-v1" give "acme.pr.resources.users.v1", the form protocol buffers
    // are stored under.
    std::replace(package.begin(), package.end(), '-', '.');
    if (protocol_buffers_.count(ProtocolBufferName(package)) == 0) {
      return NotFound("neuron", request.parent());
    }
    return grpc::Status::OK;
  }
  // Sorts a copy, so the stored list keeps the order in which versions were added. The stable sort
  // also keeps that order among versions that do not parse.
  std::vector<products_v1::NeuronVersion> versions = versions_[request.parent()];
  std::stable_sort(versions.begin(), versions.end(), NewerVersion);
  for (const auto& version : versions) {
    if (version.state() == products_v1::NeuronVersion::DELETED && !request.show_deleted()) {
      continue;
    }
    auto* out = response->add_neuron_versions();
    *out = version;
    ApplyReadMask(request.read_mask(), out);
  }
  return grpc::Status::OK;
}

// Deployments.

grpc::Status Platform::ListProductDeployments(
    const products_v1::ListProductDeploymentsRequest& request,
    products_v1::ListProductDeploymentsResponse* response) {
  if (!MatchName(request.parent(), kProductName)) {
    return InvalidName("product", request.parent(), kProductPattern);
  }
  if (auto status = CheckReadMask<products_v1::ProductDeployment>(request.read_mask());
      !status.ok()) {
    return status;
  }
  std::lock_guard lock(mutex_);
  if (FindProduct(request.parent()) == nullptr) return NotFound("product", request.parent());
  // The same sorted range scan as in ListProducts, here bounded by the product's name and
  // "/deployments/".
  std::string prefix = request.parent() + "/deployments/";
  for (auto it = deployments_.lower_bound(prefix);
       it != deployments_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->second.state() == products_v1::ProductDeployment::DELETED && !request.show_deleted()) {
      continue;
    }
    auto* out = response->add_product_deployments();
    *out = it->second;
    ApplyReadMask(request.read_mask(), out);
  }
  return grpc::Status::OK;
}

// Settles the name, the project id and the defaults now, but stores the deployment only when the
// operation completes. Until then it cannot be listed, deployed to or given a key.
grpc::Status Platform::CreateProductDeployment(
    const products_v1::CreateProductDeploymentRequest& request, longrunning::Operation* response) {
  if (!MatchName(request.parent(), kProductName)) {
    return InvalidName("product", request.parent(), kProductPattern);
  }
  if (!request.has_product_deployment()) return InvalidArgument("product_deployment is required");
  std::lock_guard lock(mutex_);
  const auto* product = FindProduct(request.parent());
  if (product == nullptr) return NotFound("product", request.parent());
  // The id comes from the display name, so two display names with the same slug collide and the
  // second gets ALREADY_EXISTS. The random id is only for display names that leave an empty slug.
  std::string id = Slug(request.product_deployment().display_name());
  if (id.empty()) id = NewId(8);
  std::string name = request.parent() + "/deployments/" + id;
  if (deployments_.count(name) > 0) {
    return {grpc::StatusCode::ALREADY_EXISTS,
            fmt::format("product deployment \"{}\" already exists", name)};
  }
  products_v1::ProductDeployment deployment = request.product_deployment();
  // Name, state and project id replace whatever the client sent; version and billing account are
  // taken from the product only where the client left them empty.
  deployment.set_name(name);
  deployment.set_state(products_v1::ProductDeployment::RUNNING);
  // The random ending gives each deployment a project id of its own beside the product's: product
  // project "acme-pr" could give "acme-pr-x7k2q9".
  deployment.set_google_project_id(fmt::format("{}-{}", product->google_project_id(), NewId(6)));
  if (deployment.version().empty()) deployment.set_version(product->version());
  if (deployment.billing_account().empty()) {
    deployment.set_billing_account(product->billing_account());
  }
  Finish finish = [this, deployment](google::protobuf::Any* out) mutable {
    // Checked a second time because another create, or a RunDeploy with a new deployment, may have
    // stored the same name while this operation was pending. Without it the later one would
    // overwrite the earlier. The lambda is mutable since it stamps the update time on its own
    // copy.
    if (deployments_.count(deployment.name()) > 0) {
      return grpc::Status(
          grpc::StatusCode::ALREADY_EXISTS,
          fmt::format("product deployment \"{}\" already exists", deployment.name()));
    }
    *deployment.mutable_update_time() = TimeUtil::GetCurrentTime();
    deployments_[deployment.name()] = deployment;
    out->PackFrom(deployment);
    return grpc::Status::OK;
  };
  StartOperation({Poller::kProducts, "CreateProductDeployment",
                  PackMetadataOf<products_v1::CreateProductDeploymentMetadata>, "", "", "", "",
                  std::move(finish)},
                 response);
  return grpc::Status::OK;
}

// Makes a new key on each call and keeps no record of it, so the response is the only place the
// private key appears. The mutex is taken twice, for the lookup and for the random digits, and
// released in between.
grpc::Status Platform::GenerateProductDeploymentServiceAccountKey(
    const products_v1::GenerateProductDeploymentServiceAccountKeyRequest& request,
    products_v1::GenerateProductDeploymentServiceAccountKeyResponse* response) {
  const std::string& name = request.product_deployment();
  if (!MatchName(name, kDeploymentName)) {
    return InvalidName("product deployment", name, kDeploymentPattern);
  }
  // Copied out under the lock, because a reference into the map must not be used after the lock is
  // released.
  std::string project;
  {
    std::lock_guard lock(mutex_);
    auto found = deployments_.find(name);
    if (found == deployments_.end()) return NotFound("product deployment", name);
    project = found->second.google_project_id();
  }
  // Key generation is slow; it runs outside the lock.
  auto pem = MakeRsaPrivateKeyPem(2048);
  if (!pem) return {grpc::StatusCode::INTERNAL, pem.error().Text()};
  std::string key_id;
  std::string client_id;
  {
    // The shared generator needs the lock again. The key id gets 40 hexadecimal digits, the client
    // id 21 decimal ones: a leading "1" and 20 drawn digits.
    std::lock_guard lock(mutex_);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<int> hex(0, 15);
    for (int i = 0; i < 40; ++i) key_id += "0123456789abcdef"[hex(random_)];
    client_id = "1";
    for (int i = 0; i < 20; ++i) client_id += static_cast<char>('0' + digit(random_));
  }
  std::string email = fmt::format("vyra-deployer@{}.iam.gserviceaccount.com", project);
  // An ordered_json keeps the fields in the order written here when it is dumped; the plain json
  // type would sort them by key.
  nlohmann::ordered_json key = {
      {"type", "service_account"},
      {"project_id", project},
      {"private_key_id", key_id},
      {"private_key", *pem},
      {"client_email", email},
      {"client_id", client_id},
      {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
      {"token_uri", "https://oauth2.googleapis.com/token"},
      {"auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs"},
      {"client_x509_cert_url",
       fmt::format("https://www.googleapis.com/robot/v1/metadata/x509/{}", email)},
      {"universe_domain", "googleapis.com"},
  };
  auto* out = response->mutable_service_account_key();
  out->set_name(fmt::format("projects/{}/serviceAccounts/{}/keys/{}", project, email, key_id));
  out->set_private_key_type(google::iam::admin::v1::TYPE_GOOGLE_CREDENTIALS_FILE);
  out->set_key_algorithm(google::iam::admin::v1::KEY_ALG_RSA_2048);
  // The field carries the whole JSON key file, not just the PEM, in line with the credentials-file
  // type set above.
  out->set_private_key_data(key.dump(2) + "\n");
  *out->mutable_valid_after_time() = TimeUtil::GetCurrentTime();
  return grpc::Status::OK;
}

// Define, build and deploy.

grpc::Status Platform::RunDefine(const dbd_v1::RunDefineRequest& request,
                                 longrunning::Operation* response) {
  Package package;
  if (auto status = CheckPackage(request.proto_package(), &package); !status.ok()) return status;
  std::lock_guard lock(mutex_);
  std::string org = OrganisationName(package.org);
  if (organisations_.count(org) == 0) return NotFound("organisation", org);
  std::string product = ProductName(package.org, package.product);
  if (FindProduct(product) == nullptr) return NotFound("product", product);
  // Whether this is the first define is decided at completion, not at the call. If two defines of
  // a new package are pending, the one that finishes first creates the buffer and returns the
  // template files; the other gets the standard response without files.
  Finish finish = [this, request](google::protobuf::Any* out) {
    std::string name = ProtocolBufferName(request.proto_package());
    dbd_v1::RunDefineResponse define;
    auto found = protocol_buffers_.find(name);
    if (found == protocol_buffers_.end()) {
      products_v1::ProtocolBuffer buffer;
      buffer.set_name(name);
      buffer.set_state(products_v1::ProtocolBuffer::ACTIVE);
      // Pointing `found` at the new entry lets the lines after the branch set the commit and the
      // update time for both cases.
      found = protocol_buffers_.emplace(name, buffer).first;
      auto* proto_template = define.mutable_initial_define_response()->mutable_proto_template();
      for (const auto& file : RenderTemplate("define",
                                             {{"package", request.proto_package()},
                                              {"define_dir", DefineDir(request.proto_package())}},
                                             templates_)) {
        auto* out_file = proto_template->add_files();
        out_file->set_name(file.name);
        out_file->set_path(file.path);
        out_file->set_content(file.content);
      }
    } else {
      define.mutable_standard_define_response();
    }
    found->second.set_commit_sha(request.commit_sha());
    *found->second.mutable_update_time() = TimeUtil::GetCurrentTime();
    out->PackFrom(define);
    return grpc::Status::OK;
  };
  StartOperation(
      {Poller::kDefineBuildDeploy, "RunDefine", PackMetadataOf<dbd_v1::RunDefineMetadata>,
       "Definition queued", "Compiling definitions ({}/{})", "Definition complete",
       "Definition failed", std::move(finish)},
      response);
  return grpc::Status::OK;
}

void Platform::ServeRepositoriesFrom(std::string git_root) {
  std::lock_guard lock(mutex_);
  git_root_ = std::move(git_root);
}

// Takes `mutex_` itself, so it must be called without it. `field` only names the request field in
// the error message. A repository that cannot be examined gives INTERNAL, while a commit without a
// tag gives FAILED_PRECONDITION.
grpc::Status Platform::CheckReleaseCommit(const std::string& org, const std::string& repo,
                                          const std::string& field, const std::string& commit) {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    // No root means that no repositories are served, so there is nothing to check against and any
    // commit passes.
    if (git_root_.empty()) return grpc::Status::OK;
    auto found = organisations_.find(OrganisationName(org));
    if (found == organisations_.end()) return NotFound("organisation", OrganisationName(org));
    const std::string& project = found->second.google_project_id();
    // Both parts are tested before they become part of a file system path.
    if (!IsRepoNamePart(project) || !IsRepoNamePart(repo)) {
      return {grpc::StatusCode::FAILED_PRECONDITION,
              fmt::format("organisation {} has no repository {}", org, repo)};
    }
    path = RepoPathUnder(git_root_, project, repo);
  }
  // Runs outside the lock, so that other calls need not wait for the look into the repository.
  auto tagged = IsTaggedCommit(path, commit);
  if (!tagged) return {grpc::StatusCode::INTERNAL, tagged.error().Text()};
  if (!*tagged) {
    return {
        grpc::StatusCode::FAILED_PRECONDITION,
        fmt::format("{} \"{}\" is not a tagged commit of the repository {}", field, commit, repo)};
  }
  return grpc::Status::OK;
}

grpc::Status Platform::RunBuild(const dbd_v1::RunBuildRequest& request,
                                longrunning::Operation* response) {
  Package package;
  if (auto status = CheckPackage(request.proto_package(), &package); !status.ok()) return status;
  // A build is made from released commits only: the client tags both heads
  // and pushes the tags before it asks.
  if (auto status = CheckReleaseCommit(package.org, "product." + package.product, "commit_sha",
                                       request.commit_sha());
      !status.ok()) {
    return status;
  }
  if (auto status =
          CheckReleaseCommit(package.org, "proto", "proto_commit_sha", request.proto_commit_sha());
      !status.ok()) {
    return status;
  }
  // Locked only now, because CheckReleaseCommit locks the same mutex for itself.
  std::lock_guard lock(mutex_);
  // A define that is still pending does not count, as the protocol buffer is stored when its
  // operation completes.
  if (protocol_buffers_.count(ProtocolBufferName(request.proto_package())) == 0) {
    return {grpc::StatusCode::FAILED_PRECONDITION,
            fmt::format("protocol buffer \"{}\" is not defined; run define first",
                        request.proto_package())};
  }
  // Creates the neuron on its first build and adds a version. The number is worked out at
  // completion, so two builds pending together get different numbers.
  Finish finish = [this, request, package](google::protobuf::Any* out) {
    std::string neuron_name = NeuronName(package.org, package.product, package.neuron);
    if (neurons_.count(neuron_name) == 0) {
      products_v1::Neuron neuron;
      neuron.set_name(neuron_name);
      neuron.set_type(NeuronTypeFromId(package.neuron));
      neuron.set_state(products_v1::Neuron::ACTIVE);
      *neuron.mutable_update_time() = TimeUtil::GetCurrentTime();
      neurons_[neuron_name] = neuron;
    }
    auto& versions = versions_[neuron_name];
    std::string number = FirstVersion(package.neuron);
    // Takes the highest version and raises its last part: with 1.9.9 and 1.10.0 stored, the next
    // is 1.10.1. Deleted versions count as well, so their numbers are not used again. Versions
    // that do not parse are passed over, and if none parses the number from FirstVersion stands.
    std::optional<std::array<int, 3>> newest;
    for (const auto& version : versions) {
      auto parsed = ParseVersion(version.version());
      if (parsed && (!newest || *parsed > *newest)) newest = parsed;
    }
    if (newest) number = fmt::format("{}.{}.{}", (*newest)[0], (*newest)[1], (*newest)[2] + 1);
    products_v1::NeuronVersion version;
    version.set_name(neuron_name + "/versions/" + number);
    version.set_version(number);
    version.set_state(products_v1::NeuronVersion::ACTIVE);
    version.set_commit_sha(request.commit_sha());
    version.set_proto_commit_sha(request.proto_commit_sha());
    *version.mutable_dockerfile_paths() = request.dockerfile_paths();
    *version.mutable_update_time() = TimeUtil::GetCurrentTime();
    versions.push_back(version);
    out->PackFrom(dbd_v1::RunBuildResponse());
    return grpc::Status::OK;
  };
  StartOperation({Poller::kDefineBuildDeploy, "RunBuild", PackMetadataOf<dbd_v1::RunBuildMetadata>,
                  "Build queued", "Building images ({}/{})", "Build complete", "Build failed",
                  std::move(finish)},
                 response);
  return grpc::Status::OK;
}

// Deploys one neuron version to an existing deployment or to one created along the way. All
// checks, and the choice of version, happen at the call; the finish callback only records the
// result.
grpc::Status Platform::RunDeploy(const dbd_v1::RunDeployRequest& request,
                                 longrunning::Operation* response) {
  Package package;
  if (auto status = CheckPackage(request.proto_package(), &package); !status.ok()) return status;
  std::string product = ProductName(package.org, package.product);
  products_v1::ProductDeployment target;
  bool create = false;
  switch (request.deployment_case()) {
    case dbd_v1::RunDeployRequest::kProductDeployment:
      target.set_name(request.product_deployment());
      break;
    case dbd_v1::RunDeployRequest::kNewProductDeployment:
      target = request.new_product_deployment();
      create = true;
      break;
    default:
      return InvalidArgument("product_deployment or new_product_deployment is required");
  }
  std::lock_guard lock(mutex_);
  // Needs the lock already, since NewId uses the shared generator. A name sent by the client is
  // kept, and passes the same checks below as the name of an existing deployment.
  if (create) {
    std::string id = Slug(target.display_name());
    if (target.name().empty())
      target.set_name(product + "/deployments/" + (id.empty() ? NewId(8) : id));
  }
  auto ids = MatchName(target.name(), kDeploymentName);
  if (!ids) return InvalidName("product deployment", target.name(), kDeploymentPattern);
  // Compares the organisation and product in the deployment's name with those of the package, so a
  // neuron cannot be deployed into another product's deployment.
  if (ProductName((*ids)[0], (*ids)[1]) != product) {
    return InvalidArgument(
        fmt::format("product deployment \"{}\" is not a deployment of {}", target.name(), product));
  }
  if (create && deployments_.count(target.name()) > 0) {
    return {grpc::StatusCode::ALREADY_EXISTS,
            fmt::format("product deployment \"{}\" already exists", target.name())};
  }
  if (!create && deployments_.count(target.name()) == 0) {
    return NotFound("product deployment", target.name());
  }
  // Progress names the deployment's project, so parallel deployments can
  // be told apart.
  const std::string project =
      create ? target.display_name() : deployments_.at(target.name()).google_project_id();
  std::string neuron_name = NeuronName(package.org, package.product, package.neuron);
  if (neurons_.count(neuron_name) == 0) return NotFound("neuron", neuron_name);
  std::vector<products_v1::NeuronVersion> versions = versions_[neuron_name];
  std::string version = request.version();
  // No version in the request means the newest one: of 1.2.0 and 1.10.0, 1.10.0 is taken. A
  // version that is named must be in the neuron's list.
  if (version.empty()) {
    if (versions.empty()) {
      return {grpc::StatusCode::FAILED_PRECONDITION,
              fmt::format("neuron \"{}\" has no version; run build first", neuron_name)};
    }
    version = std::min_element(versions.begin(), versions.end(), NewerVersion)->version();
  } else if (std::none_of(versions.begin(), versions.end(),
                          [&](const auto& v) { return v.version() == version; })) {
    return NotFound("neuron version", neuron_name + "/versions/" + version);
  }
  // The version was fixed at the call, so a build that completes while this operation is pending
  // does not change what gets deployed. With validate_only the operation runs its full course but
  // neither creates the deployment nor records the version.
  Finish finish = [this, target, create, version, neuron_id = package.neuron,
                   validate_only = request.validate_only()](google::protobuf::Any* out) mutable {
    if (!validate_only) {
      if (create) {
        target.set_state(products_v1::ProductDeployment::RUNNING);
        *target.mutable_update_time() = TimeUtil::GetCurrentTime();
        // emplace leaves an entry alone that another operation stored under this name in the
        // meantime; the version is then recorded for that one.
        deployments_.emplace(target.name(), target);
      }
      deployed_[target.name()][neuron_id] = version;
    }
    out->PackFrom(dbd_v1::RunDeployResponse());
    return grpc::Status::OK;
  };
  // The last value of the plan is its target, the deployment name, which lets a fault switch fail
  // the operation for one deployment and spare others running beside it.
  StartOperation(
      {Poller::kDefineBuildDeploy, "RunDeploy", PackMetadataOf<dbd_v1::RunDeployMetadata>,
       "Deployment to " + project + " queued", "Applying infrastructure to " + project + " ({}/{})",
       (request.validate_only() ? "Validation of " : "Deployment to ") + project + " complete",
       "Deployment to " + project + " failed", std::move(finish), target.name()},
      response);
  return grpc::Status::OK;
}

// Generation and templates.

grpc::Status Platform::DeployProductDocumentation(
    const gen_v1::DeployProductDocumentationRequest& request, longrunning::Operation* response) {
  if (!MatchName(request.product(), kProductName)) {
    return InvalidName("product", request.product(), kProductPattern);
  }
  std::lock_guard lock(mutex_);
  if (FindProduct(request.product()) == nullptr) return NotFound("product", request.product());
  // Changes no state; the operation exists only to be polled to its end.
  Finish finish = [](google::protobuf::Any* out) {
    out->PackFrom(gen_v1::DeployProductDocumentationResponse());
    return grpc::Status::OK;
  };
  StartOperation({Poller::kProducts, "DeployProductDocumentation",
                  PackMetadataOf<gen_v1::DeployProductDocumentationMetadata>, "", "", "", "",
                  std::move(finish)},
                 response);
  return grpc::Status::OK;
}

// Answers directly with rendered files, without an operation. The package must have been defined,
// and the three variables set here replace any of the same name passed in by the caller.
grpc::Status Platform::Kickstarter(const std::string& kind, const std::string& package,
                                   TemplateVars vars, templates_v1::Template* response) {
  Package parsed;
  if (auto status = CheckPackage(package, &parsed); !status.ok()) return status;
  std::lock_guard lock(mutex_);
  if (protocol_buffers_.count(ProtocolBufferName(package)) == 0) {
    return NotFound("protocol buffer", ProtocolBufferName(package));
  }
  vars["package"] = package;
  vars["define_dir"] = DefineDir(package);
  vars["build_dir"] = BuildDir(package);
  for (const auto& file : RenderTemplate(kind, std::move(vars), templates_)) {
    auto* out = response->add_files();
    out->set_name(file.name);
    out->set_path(file.path);
    out->set_content(file.content);
  }
  return grpc::Status::OK;
}

// Returns a copy, keyed by neuron id and not by full resource name. Deployments that are pending,
// failed or only validated do not show up, and an unknown deployment gives an empty map.
std::map<std::string, std::string> Platform::DeployedVersions(const std::string& deployment) const {
  std::lock_guard lock(mutex_);
  auto found = deployed_.find(deployment);
  return found == deployed_.end() ? std::map<std::string, std::string>{} : found->second;
}

// Operations.

void Platform::StartOperation(OperationPlan plan, longrunning::Operation* response) {
  Faults faults = faults_();
  PendingOperation pending;
  // The fault switch wins whenever it is set, even to 0, which completes the operation at once.
  // The count is fixed here for the life of the operation.
  pending.polls_needed = faults.has_operation_polls() ? faults.operation_polls() : operation_polls_;
  std::string name;
  do {
    name = "operations/" + NewId(20);
  } while (operations_.count(name) > 0);
  pending.operation.set_name(name);
  // The plan is still read here, so it is moved into `pending` only afterwards.
  plan.metadata(plan.queued, pending.operation.mutable_metadata());
  pending.plan = std::move(plan);
  // With no polls to wait for, the client gets a finished operation straight from the call that
  // started it.
  if (pending.polls_needed <= 0) Complete(pending);
  *response = pending.operation;
  // Comes after the copy into the response, since the move empties `pending`.
  operations_.emplace(name, std::move(pending));
}

// Ends an operation with either a response or an error. It must run once per operation, as a
// second run would repeat the finish callback, for example adding another version; GetOperation
// sees to that by testing done(). The caller holds `mutex_`.
void Platform::Complete(PendingOperation& pending) {
  Faults faults = faults_();
  const OperationPlan& plan = pending.plan;
  auto& operation = pending.operation;
  // The switch is on if it has a message or a nonzero code. Method and target narrow it down, and
  // an empty one matches everything.
  bool error_switch =
      (!faults.operation_error_message().empty() || faults.operation_error_code() != 0) &&
      (faults.operation_error_method().empty() || faults.operation_error_method() == plan.method) &&
      (faults.operation_error_target().empty() || faults.operation_error_target() == plan.target);
  grpc::Status status;
  // An injected error skips the finish callback, so the failed operation leaves the maps
  // unchanged.
  if (error_switch) {
    int code = faults.operation_error_code();
    status = grpc::Status(
        static_cast<grpc::StatusCode>(code > 0 && code <= 16 ? code : grpc::StatusCode::UNKNOWN),
        faults.operation_error_message());
  } else {
    google::protobuf::Any response;
    status = plan.finish(&response);
    if (status.ok()) {
      // Replaces only the packed response; the changes made by the finish callback stay in place.
      if (faults.wrong_response_method() == plan.method) {
        response.PackFrom(google::protobuf::Empty());
      }
      *operation.mutable_response() = response;
    }
  }
  if (!status.ok()) {
    operation.mutable_error()->set_code(status.error_code());
    operation.mutable_error()->set_message(status.error_message());
  }
  // Errors from the finish callback and injected ones both end here with the plan's "failed" text.
  plan.metadata(status.ok() ? plan.done : plan.failed, operation.mutable_metadata());
  operation.set_done(true);
}

grpc::Status Platform::GetOperation(Poller poller, const longrunning::GetOperationRequest& request,
                                    longrunning::Operation* response) {
  std::lock_guard lock(mutex_);
  auto found = operations_.find(request.name());
  // An operation asked for through the wrong service looks the same as one that does not exist.
  if (found == operations_.end() || found->second.plan.poller != poller) {
    return NotFound("operation", request.name());
  }
  PendingOperation& pending = found->second;
  // Two counters are kept: this one counts every poll, `polls_advanced` only those that move the
  // operation on. With two polls needed and the fault set to poll 1, poll 1 is refused, poll 2
  // reports 1 of 2 and poll 3 completes.
  ++pending.polls_received;
  int unauthenticated_on = faults_().unauthenticated_on_poll();
  if (unauthenticated_on > 0 && pending.polls_received == unauthenticated_on) {
    return {grpc::StatusCode::UNAUTHENTICATED, "the access token has expired"};
  }
  // A finished operation is returned as it stands, however often it is polled.
  if (!pending.operation.done()) {
    ++pending.polls_advanced;
    if (pending.polls_advanced >= pending.polls_needed) {
      Complete(pending);
    } else {
      // The progress text comes from the plan at run time, so fmt cannot check it at compile time
      // and needs fmt::runtime. Plans with an empty text simply yield an empty message.
      pending.plan.metadata(fmt::format(fmt::runtime(pending.plan.progress), pending.polls_advanced,
                                        pending.polls_needed),
                            pending.operation.mutable_metadata());
    }
  }
  *response = pending.operation;
  return grpc::Status::OK;
}

}  // namespace vyra::emulator
