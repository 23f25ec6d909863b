#ifndef VYRA_EMULATOR_EMULATOR_H_
#define VYRA_EMULATOR_EMULATOR_H_

// The local platform: every service the client talks to, served over TLS on
// one loopback port with in-memory state loaded from a fixture. Tests run it
// in-process; the vyra-emulator binary runs it for the demo.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "vyra/emulator/v1/control.pb.h"

namespace vyra::emulator {

// Fault switches; see control.proto for what each one does.
using Faults = ::vyra::emulator::v1::Faults;

struct EmulatorOptions {
  // Folder that receives ca.pem, env and emulator.pid; created when missing.
  std::string data_dir;
  // Fixture file; empty loads the built-in demo fixture.
  std::string fixture_path;
  // Fixture text; when non-empty it is used instead of any file.
  std::string fixture_text;
  // 0 picks a free port.
  int grpc_port = 0;
};

// One request as it arrived at a platform service.
struct RecordedRequest {
  std::string method;         // "/vyra.os.resources.products.v1.Service/GetProduct"
  std::string authorization;  // the "authorization" metadata, empty when absent
  std::string type_name;      // full name of the request message type
  std::string payload;        // the serialized request

  // The bare RPC name, e.g. "GetProduct".
  std::string MethodName() const;
  // The request in protobuf text format; empty when the type is unknown.
  std::string Text() const;
};

class Runtime;

class Emulator {
 public:
  static Result<std::unique_ptr<Emulator>> Start(const EmulatorOptions& options);

  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Stops serving and removes the env and pid files; safe to call twice.
  void Stop();

  int grpc_port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string host() const;
  // Absolute path of DIR/ca.pem.
  std::string ca_file() const { return ca_file_; }
  // The shell export lines written to DIR/env.
  std::string EnvText() const;
  // VYRA_... setting name -> value, the same settings as EnvText.
  std::map<std::string, std::string> EnvVars() const;

  // Replaces the active fault switches.
  void SetFaults(const Faults& faults);
  // Every request received by the platform services, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  // Neuron id -> version now running on a deployment (by its full name).
  std::map<std::string, std::string> DeployedVersions(const std::string& deployment) const;

 private:
  Emulator();

  std::string data_dir_;
  std::string ca_file_;
  int port_ = 0;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_EMULATOR_H_
