#ifndef VYRA_EMULATOR_PLATFORM_H_
#define VYRA_EMULATOR_PLATFORM_H_

// The emulated platform's state and the behaviour of every RPC over it. The
// services in platform_services.h only admit calls and hand them here; all
// state sits behind one lock.

#include <grpcpp/support/status.h>

#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/fixture.h"
#include "emulator/templates.h"
#include "google/longrunning/operations.pb.h"
#include "vyra/os/resources/products/v1/products.pb.h"
#include "vyra/os/services/dbd/v1/dbd.pb.h"
#include "vyra/os/services/gen/v1/gen.pb.h"
#include "vyra/os/services/templates/v1/templates.pb.h"

namespace vyra::emulator {

namespace dbd_v1 = ::vyra::os::services::dbd::v1;
namespace gen_v1 = ::vyra::os::services::gen::v1;
namespace templates_v1 = ::vyra::os::services::templates::v1;
namespace longrunning = ::google::longrunning;

// The service whose GetOperation answers for an operation.
enum class Poller { kDefineBuildDeploy, kProducts };

class Platform {
 public:
  // `faults` gives the switches in force; operations read them as they go.
  Platform(Fixture fixture, std::function<Faults()> faults);

  grpc::Status GetOrganisation(const products_v1::GetOrganisationRequest& request,
                               products_v1::Organisation* response);
  grpc::Status ListOrganisations(const products_v1::ListOrganisationsRequest& request,
                                 products_v1::ListOrganisationsResponse* response);
  grpc::Status GetProduct(const products_v1::GetProductRequest& request,
                          products_v1::Product* response);
  grpc::Status UpdateProduct(const products_v1::UpdateProductRequest& request,
                             longrunning::Operation* response);
  grpc::Status ListProducts(const products_v1::ListProductsRequest& request,
                            products_v1::ListProductsResponse* response);
  grpc::Status GetProtocolBuffer(const products_v1::GetProtocolBufferRequest& request,
                                 products_v1::ProtocolBuffer* response);
  grpc::Status GetNeuron(const products_v1::GetNeuronRequest& request,
                         products_v1::Neuron* response);
  grpc::Status GetNeuronVersion(const products_v1::GetNeuronVersionRequest& request,
                                products_v1::NeuronVersion* response);
  grpc::Status ListNeuronVersions(const products_v1::ListNeuronVersionsRequest& request,
                                  products_v1::ListNeuronVersionsResponse* response);
  grpc::Status ListProductDeployments(const products_v1::ListProductDeploymentsRequest& request,
                                      products_v1::ListProductDeploymentsResponse* response);
  grpc::Status CreateProductDeployment(const products_v1::CreateProductDeploymentRequest& request,
                                       longrunning::Operation* response);
  grpc::Status GenerateProductDeploymentServiceAccountKey(
      const products_v1::GenerateProductDeploymentServiceAccountKeyRequest& request,
      products_v1::GenerateProductDeploymentServiceAccountKeyResponse* response);

  grpc::Status RunDefine(const dbd_v1::RunDefineRequest& request, longrunning::Operation* response);
  grpc::Status RunBuild(const dbd_v1::RunBuildRequest& request, longrunning::Operation* response);
  grpc::Status RunDeploy(const dbd_v1::RunDeployRequest& request, longrunning::Operation* response);

  grpc::Status DeployProductDocumentation(const gen_v1::DeployProductDocumentationRequest& request,
                                          longrunning::Operation* response);

  // Advances an operation by one poll and answers its state. An operation is
  // known only to the service it belongs to.
  grpc::Status GetOperation(Poller poller, const longrunning::GetOperationRequest& request,
                            longrunning::Operation* response);

  // The files of kickstarter `kind` for a defined package.
  grpc::Status Kickstarter(const std::string& kind, const std::string& package, TemplateVars vars,
                           templates_v1::Template* response);

  std::map<std::string, std::string> DeployedVersions(const std::string& deployment) const;

  // The bare repositories served over SSH; from then on a build's two
  // commits must be release tags there.
  void ServeRepositoriesFrom(std::string git_root);

 private:
  // What a long-running RPC does once its operation is done: applies its
  // effect and packs its response. Runs with the lock held.
  using Finish = std::function<grpc::Status(google::protobuf::Any* response)>;
  // Packs the RPC's metadata; `message` is dropped by metadata without text.
  using PackMetadata = std::function<void(const std::string& message, google::protobuf::Any*)>;

  struct OperationPlan {
    Poller poller;
    std::string method;
    PackMetadata metadata;
    // Texts of the metadata: when started, while running ("{}/{}" gets the
    // poll and the total), when done and when failed.
    std::string queued;
    std::string progress;
    std::string done;
    std::string failed;
    Finish finish;
    // The resource the operation acts on, for the switch that fails only its
    // operations; empty where no switch needs it.
    std::string target;
  };

  struct PendingOperation {
    OperationPlan plan;
    int polls_needed = 0;
    int polls_advanced = 0;
    int polls_received = 0;
    longrunning::Operation operation;
  };

  void StartOperation(OperationPlan plan, longrunning::Operation* response);
  void Complete(PendingOperation& pending);
  std::string NewId(int length);

  const products_v1::Product* FindProduct(const std::string& name) const;

  // Checks that `commit` is tagged in the repository `repo` of the
  // organisation's project; nothing when no repositories are served.
  grpc::Status CheckReleaseCommit(const std::string& org, const std::string& repo,
                                  const std::string& field, const std::string& commit);

  mutable std::mutex mutex_;
  std::function<Faults()> faults_;
  std::string git_root_;
  int operation_polls_;
  std::mt19937_64 random_;
  std::map<std::string, std::vector<TemplateFile>> templates_;

  // Resources by full name.
  std::map<std::string, products_v1::Organisation> organisations_;
  std::map<std::string, products_v1::Product> products_;
  std::map<std::string, products_v1::ProductDeployment> deployments_;
  std::map<std::string, products_v1::Neuron> neurons_;
  // Neuron name -> its versions in the order they were made.
  std::map<std::string, std::vector<products_v1::NeuronVersion>> versions_;
  std::map<std::string, products_v1::ProtocolBuffer> protocol_buffers_;
  // Deployment name -> neuron id -> version running there.
  std::map<std::string, std::map<std::string, std::string>> deployed_;
  std::map<std::string, PendingOperation> operations_;
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_PLATFORM_H_
