#ifndef VYRA_EMULATOR_FIXTURE_H_
#define VYRA_EMULATOR_FIXTURE_H_

// The starting state of the emulated platform, read from a YAML document whose
// format is described at the top of demo_fixture.yaml.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "vyra/os/resources/products/v1/products.pb.h"

namespace vyra::emulator {

namespace products_v1 = ::vyra::os::resources::products::v1;

struct TemplateFile {
  std::string name;
  std::string path;
  std::string content;
};

struct Fixture {
  std::vector<products_v1::Organisation> organisations;
  std::vector<products_v1::Product> products;
  std::vector<products_v1::ProductDeployment> deployments;
  std::vector<products_v1::Neuron> neurons;
  std::vector<products_v1::NeuronVersion> neuron_versions;
  std::vector<products_v1::ProtocolBuffer> protocol_buffers;
  int operation_polls = 2;
  // Template kind ("define", "proto", "server", ...) -> files replacing the
  // built-in ones.
  std::map<std::string, std::vector<TemplateFile>> templates;
};

// Parses fixture text; `source` names it in error messages.
Result<Fixture> ParseFixture(std::string_view text, const std::string& source);

// Reads and parses a fixture file.
Result<Fixture> LoadFixtureFile(const std::string& path);

// The demo fixture built into the binary.
std::string_view DemoFixtureText();

// Template kinds a fixture may replace.
const std::vector<std::string>& TemplateKinds();

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_FIXTURE_H_
