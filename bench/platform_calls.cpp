// Cost of one platform call and of one operation poll, made either through
// the client's own call path (connection settings, call context, error
// conversion, the operation wait) or through a minimal client written
// directly against the same stubs. Run against a vyra-emulator on loopback;
// prints CPU and wall time per call and the peak resident memory of this
// process, so each client is measured in its own process.
//
//   bench_platform_calls vyra|minimal HOST CA_FILE CALLS POLLS
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clients.h"
#include "platform/connection.h"
#include "platform/operations.h"
#include "vyra/emulator/v1/control.grpc.pb.h"
#include "vyra/os/services/dbd/v1/dbd.grpc.pb.h"

namespace {

namespace products_v1 = ::vyra::os::resources::products::v1;
namespace dbd_v1 = ::vyra::os::services::dbd::v1;
namespace longrunning = ::google::longrunning;

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long PeakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Span {
  double cpu = 0;
  double wall = 0;
};

template <typename Work>
Span Measure(int count, Work&& work) {
  double cpu = CpuSeconds();
  double wall = WallSeconds();
  for (int i = 0; i < count; ++i) work();
  return {(CpuSeconds() - cpu) / count, (WallSeconds() - wall) / count};
}

products_v1::GetProductRequest ProductRequest() {
  products_v1::GetProductRequest request;
  request.set_name("organisations/acme/products/pr");
  request.mutable_read_mask()->add_paths("name");
  request.mutable_read_mask()->add_paths("google_project_id");
  return request;
}

dbd_v1::RunBuildRequest BuildRequest() {
  dbd_v1::RunBuildRequest request;
  request.set_proto_package("acme.pr.resources.users.v1");
  request.set_commit_sha(std::string(40, 'b'));
  request.set_proto_commit_sha(std::string(40, 'c'));
  return request;
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The client's own path: a connection from NewServerConnection, the clients,
// and WaitOperation with a callback that decodes each progress message.
std::pair<Span, Span> RunVyra(const std::string& host, const std::string& ca_file, int calls,
                              int polls) {
  vyra::Context ctx;
  ctx.metadata.emplace_back("authorization", "Bearer bench-token");
  auto channel = vyra::platform::NewServerConnection(ctx, host, {ca_file});
  if (!channel) Fail(channel.error().Text());
  vyra::platform::ProductsClient products(*channel);
  vyra::platform::DbdClient dbd(*channel);
  products_v1::GetProductRequest request = ProductRequest();
  if (!products.GetProduct(ctx, request)) Fail("warm-up call failed");

  Span call = Measure(calls, [&] {
    if (!products.GetProduct(ctx, request)) Fail("GetProduct failed");
  });

  auto started = dbd.RunBuild(ctx, BuildRequest());
  if (!started) Fail(started.error().Text());
  std::string last;
  dbd_v1::RunBuildMetadata metadata;
  vyra::platform::PollTiming no_pause{std::chrono::nanoseconds(0),
                                      [](const vyra::Context&, std::chrono::nanoseconds) {}};
  double cpu = CpuSeconds();
  double wall = WallSeconds();
  auto done = vyra::platform::WaitOperation(
      ctx, *started, dbd,
      [&](const google::protobuf::Any& any) {
        if (!any.UnpackTo(&metadata)) return vyra::Error::Plain("bad metadata");
        last = metadata.message();
        return vyra::Error();
      },
      no_pause);
  if (!done) Fail(done.error().Text());
  Span poll{(CpuSeconds() - cpu) / polls, (WallSeconds() - wall) / polls};
  return {call, poll};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The least a client can do: one channel with the CA as its roots, the
// stubs, a context with the bearer entry per call, a loop polling until done.
std::pair<Span, Span> RunMinimal(const std::string& host, const std::string& ca_file, int calls,
                                 int polls) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ReadFile(ca_file);
  auto channel = grpc::CreateChannel(host, grpc::SslCredentials(tls));
  vyra::platform::BlockingStub products(channel);
  auto dbd = dbd_v1::DefineBuildDeploy::NewStub(channel);
  products_v1::GetProductRequest request = ProductRequest();
  products_v1::Product product;
  auto get_product = [&] {
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer bench-token");
    if (!products.Call(vyra::platform::rpc::kGetProduct, &context, request, &product).ok())
      Fail("GetProduct failed");
  };
  get_product();

  Span call = Measure(calls, get_product);

  longrunning::Operation op;
  {
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer bench-token");
    if (!dbd->RunBuild(&context, BuildRequest(), &op).ok()) Fail("RunBuild failed");
  }
  std::string last;
  dbd_v1::RunBuildMetadata metadata;
  double cpu = CpuSeconds();
  double wall = WallSeconds();
  while (!op.done()) {
    longrunning::GetOperationRequest poll;
    poll.set_name(op.name());
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer bench-token");
    if (!dbd->GetOperation(&context, poll, &op).ok()) Fail("GetOperation failed");
    if (op.has_metadata() && op.metadata().UnpackTo(&metadata)) last = metadata.message();
  }
  Span poll{(CpuSeconds() - cpu) / polls, (WallSeconds() - wall) / polls};
  return {call, poll};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s vyra|minimal HOST CA_FILE CALLS POLLS\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const std::string host = argv[2];
  const std::string ca_file = argv[3];
  const int calls = std::atoi(argv[4]);
  const int polls = std::atoi(argv[5]);

  // Operations take exactly `polls` polls to finish.
  {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ReadFile(ca_file);
    auto control =
        vyra::emulator::v1::Control::NewStub(grpc::CreateChannel(host, grpc::SslCredentials(tls)));
    vyra::emulator::v1::Faults faults;
    faults.set_operation_polls(polls);
    google::protobuf::Empty empty;
    grpc::ClientContext context;
    if (!control->SetFaults(&context, faults, &empty).ok()) Fail("cannot set the poll count");
  }

  auto [call, poll] = which == "vyra" ? RunVyra(host, ca_file, calls, polls)
                                      : RunMinimal(host, ca_file, calls, polls);
  std::printf(
      "%s call_cpu_us=%.1f call_wall_us=%.1f poll_cpu_us=%.1f poll_wall_us=%.1f peak_kb=%ld\n",
      which.c_str(), call.cpu * 1e6, call.wall * 1e6, poll.cpu * 1e6, poll.wall * 1e6,
      PeakKilobytes());
  return 0;
}
