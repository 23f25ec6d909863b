/*
 * Turns YAML text into a Fixture of organisations, products, deployments, neurons, protocol
 * buffers and templates, or into one Error that says where the text is wrong. ParseFixture loads
 * the document and hands its root to a FixtureBuilder, which descends from organisation to product
 * to the parts of a product and passes each level the names it needs from above. Reader does the
 * checked access to nodes, and its first failed check throws and ends the whole parse. Full
 * resource names collect in one set, so a repeated resource is refused.
 */
#include "emulator/fixture.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <utility>

#include "emulator/demo_fixture.h"
#include "emulator/names.h"
#include "util/file_text.h"

namespace vyra::emulator {
namespace {

// Raised inside the reader only; ParseFixture turns it into an Error.
struct FixtureProblem {
  // Holds the line, path and message; the name of the source is added where it is caught.
  std::string text;
};

// Walks the document keeping the path of the node being read, so a problem
// names where it is ("organisations[0].products[1].id") and on which line.
class Reader {
 public:
  [[noreturn]] static void Fail(const YAML::Node& node, const std::string& where,
                                const std::string& what) {
    std::string text;
    // An absent key gives an undefined node, which has no position to ask for, so the message then
    // goes without a line number.
    YAML::Mark mark = node.IsDefined() ? node.Mark() : YAML::Mark::null_mark();
    // Marks count lines from 0, while editors count from 1.
    if (!mark.is_null()) text = fmt::format("line {}: ", mark.line + 1);
    if (!where.empty()) text += where + ": ";
    throw FixtureProblem{text + what};
  }

  static void ExpectMap(const YAML::Node& node, const std::string& where,
                        const std::set<std::string>& keys) {
    if (!node.IsMap()) Fail(node, where, "expected a mapping");
    for (const auto& entry : node) {
      // A key that is not plain text becomes an empty string, which is in none of the key sets, so
      // it fails as unknown too. Refusing unknown keys makes a misspelt one an error instead of a
      // silently missing value.
      std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "";
      if (keys.count(key) == 0) {
        std::string allowed;
        for (const auto& name : keys) allowed += (allowed.empty() ? "" : ", ") + name;
        Fail(entry.first, where, fmt::format("unknown key '{}' (known: {})", key, allowed));
      }
    }
  }

  // A sequence, or an empty one when the key is absent or null.
  static std::vector<YAML::Node> List(const YAML::Node& parent, const char* key,
                                      const std::string& where) {
    // The parent is const, so looking up a missing key yields an undefined node and does not add
    // the key to the document.
    YAML::Node node = parent[key];
    std::vector<YAML::Node> items;
    if (!node.IsDefined() || node.IsNull()) return items;
    if (!node.IsSequence()) Fail(node, Join(where, key), "expected a list");
    for (const auto& item : node) items.push_back(item);
    return items;
  }

  static std::string String(const YAML::Node& parent, const char* key, const std::string& where,
                            bool required = false) {
    YAML::Node node = parent[key];
    if (!node.IsDefined() || node.IsNull()) {
      // The missing key has no position of its own, so the problem is reported at its parent. A
      // key present with an empty string passes this check; callers that need text must test for
      // that themselves.
      if (required) Fail(parent, where, fmt::format("missing '{}'", key));
      return "";
    }
    if (!node.IsScalar()) Fail(node, Join(where, key), "expected a text value");
    // This is the text as written, with no number conversion: an unquoted 1.10 stays "1.10" and
    // does not turn into 1.1.
    return node.Scalar();
  }

  static std::string Join(const std::string& where, const std::string& key) {
    // At the top level there is no path yet, and the test avoids a leading dot.
    return where.empty() ? key : where + "." + key;
  }

  static std::string Index(const std::string& where, const char* key, std::size_t i) {
    // For "organisations[0]", "products" and 1 this gives "organisations[0].products[1]".
    return fmt::format("{}[{}]", Join(where, key), i);
  }
};

// An id is one path segment of a resource name.
void CheckId(const YAML::Node& node, const std::string& where, const std::string& id) {
  // Runs on the id of each organisation, product, deployment and neuron, since these ids are built
  // into resource names.
  if (!IsNameSegment(id)) {
    Reader::Fail(node, where, fmt::format("id '{}' must be letters, digits and dashes", id));
  }
}

template <typename Enum, typename ParseFn>
Enum ParseEnum(const YAML::Node& parent, const char* key, const std::string& where,
               const std::vector<std::string>& allowed, ParseFn parse, Enum fallback) {
  std::string text = Reader::String(parent, key, where);
  // Absent, null and empty text all take the fallback, so a caller for which the key is mandatory
  // must check before calling.
  if (text.empty()) return fallback;
  Enum value{};
  // Both tests must pass: the list limits what a fixture may say, even where the protobuf parser
  // knows more names, and the parser supplies the value.
  if (std::find(allowed.begin(), allowed.end(), text) == allowed.end() || !parse(text, &value)) {
    std::string names;
    for (const auto& name : allowed) names += (names.empty() ? "" : ", ") + name;
    Reader::Fail(parent[key], Reader::Join(where, key),
                 fmt::format("'{}' is not one of {}", text, names));
  }
  return value;
}

// Good for a single Build call, which moves the collected fixture out of the builder.
class FixtureBuilder {
 public:
  Fixture Build(const YAML::Node& root) {
    // An empty document loads as null and gives a fixture with its default values.
    if (root.IsNull()) return std::move(fixture_);
    Reader::ExpectMap(root, "", {"operation_polls", "organisations", "templates"});
    if (root["operation_polls"].IsDefined()) {
      YAML::Node polls = root["operation_polls"];
      int value = -1;
      // decode returns false for text that is not an int, so "many", -1 and 1001 all end in the
      // same message. Unlike most other keys, a key written with no value is an error here,
      // because null is not a scalar. Leaving the key out keeps the default.
      if (!polls.IsScalar() || !YAML::convert<int>::decode(polls, value) || value < 0 ||
          value > 1000) {
        Reader::Fail(polls, "operation_polls", "expected a whole number from 0 to 1000");
      }
      fixture_.operation_polls = value;
    }
    auto organisations = Reader::List(root, "organisations", "");
    for (std::size_t i = 0; i < organisations.size(); ++i) {
      Organisation(organisations[i], Reader::Index("", "organisations", i));
    }
    Templates(root["templates"]);
    return std::move(fixture_);
  }

 private:
  void Unique(const YAML::Node& node, const std::string& where, const std::string& name) {
    // Names include their parents, so two products may each have a deployment "dev", but one
    // product may not have it twice.
    if (!names_.insert(name).second) Reader::Fail(node, where, fmt::format("{} twice", name));
  }

  void Organisation(const YAML::Node& node, const std::string& where) {
    Reader::ExpectMap(node, where,
                      {"id", "display_name", "domain", "google_project_id", "owner",
                       "billing_account", "products"});
    std::string id = Reader::String(node, "id", where, true);
    CheckId(node["id"], Reader::Join(where, "id"), id);
    products_v1::Organisation org;
    org.set_name(OrganisationName(id));
    org.set_display_name(Reader::String(node, "display_name", where));
    org.set_domain(Reader::String(node, "domain", where));
    org.set_google_project_id(Reader::String(node, "google_project_id", where));
    org.set_owner(Reader::String(node, "owner", where));
    org.set_billing_account(Reader::String(node, "billing_account", where));
    org.set_state(products_v1::Organisation::ACTIVE);
    Unique(node, where, org.name());
    // Added before its products are read, so parents come before their children in document order.
    fixture_.organisations.push_back(org);
    auto products = Reader::List(node, "products", where);
    for (std::size_t i = 0; i < products.size(); ++i) {
      // Products get the bare id, not the full name, because package names are later compared with
      // it.
      Product(products[i], Reader::Index(where, "products", i), id);
    }
  }

  void Product(const YAML::Node& node, const std::string& where, const std::string& org) {
    Reader::ExpectMap(node, where,
                      {"id", "display_name", "google_project_id", "version", "billing_account",
                       "build_config", "deployments", "neurons", "protocol_buffers"});
    std::string id = Reader::String(node, "id", where, true);
    CheckId(node["id"], Reader::Join(where, "id"), id);
    products_v1::Product product;
    product.set_name(ProductName(org, id));
    product.set_display_name(Reader::String(node, "display_name", where));
    product.set_google_project_id(Reader::String(node, "google_project_id", where));
    product.set_version(Reader::String(node, "version", where));
    product.set_billing_account(Reader::String(node, "billing_account", where));
    product.set_state(products_v1::Product::ACTIVE);
    // Without the key the message field stays unset; an empty mapping sets it with an empty
    // repository. A null value is refused by ExpectMap.
    if (node["build_config"].IsDefined()) {
      std::string build_where = Reader::Join(where, "build_config");
      Reader::ExpectMap(node["build_config"], build_where, {"repository"});
      product.mutable_build_config()->set_repository(
          Reader::String(node["build_config"], "repository", build_where));
    }
    Unique(node, where, product.name());
    fixture_.products.push_back(product);

    auto deployments = Reader::List(node, "deployments", where);
    for (std::size_t i = 0; i < deployments.size(); ++i) {
      // Deployments take the whole product because they fall back on its version and project and
      // copy its billing account.
      Deployment(deployments[i], Reader::Index(where, "deployments", i), product);
    }
    auto neurons = Reader::List(node, "neurons", where);
    for (std::size_t i = 0; i < neurons.size(); ++i) {
      Neuron(neurons[i], Reader::Index(where, "neurons", i), product.name());
    }
    auto buffers = Reader::List(node, "protocol_buffers", where);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      ProtocolBuffer(buffers[i], Reader::Index(where, "protocol_buffers", i), org, id);
    }
  }

  void Deployment(const YAML::Node& node, const std::string& where,
                  const products_v1::Product& product) {
    Reader::ExpectMap(
        node, where,
        {"id", "display_name", "environment", "state", "version", "google_project_id"});
    std::string id = Reader::String(node, "id", where, true);
    CheckId(node["id"], Reader::Join(where, "id"), id);
    products_v1::ProductDeployment deployment;
    deployment.set_name(product.name() + "/deployments/" + id);
    deployment.set_display_name(Reader::String(node, "display_name", where));
    // The required flag catches an absent or null key, and the test for empty catches "". Without
    // both, ParseEnum would quietly make the deployment DEV.
    if (Reader::String(node, "environment", where, true).empty()) {
      Reader::Fail(node, where, "missing 'environment'");
    }
    deployment.set_environment(ParseEnum(node, "environment", where, {"DEV", "STAGING", "PROD"},
                                         products_v1::ProductDeployment::EnvironmentType_Parse,
                                         products_v1::ProductDeployment::DEV));
    deployment.set_state(ParseEnum(
        node, "state", where,
        {"RUNNING", "ARCHIVED", "DELETED", "CREATING", "FAILED", "UPDATING", "LOCKED"},
        products_v1::ProductDeployment::State_Parse, products_v1::ProductDeployment::RUNNING));
    std::string version = Reader::String(node, "version", where);
    // A deployment that names no version runs the product's own.
    deployment.set_version(version.empty() ? product.version() : version);
    std::string project = Reader::String(node, "google_project_id", where);
    // With product project "acme-shop" and id "dev", the default is "acme-shop-dev".
    deployment.set_google_project_id(project.empty() ? product.google_project_id() + "-" + id
                                                     : project);
    deployment.set_billing_account(product.billing_account());
    Unique(node, where, deployment.name());
    fixture_.deployments.push_back(deployment);
  }

  void Neuron(const YAML::Node& node, const std::string& where, const std::string& product) {
    Reader::ExpectMap(node, where, {"id", "type", "versions"});
    std::string id = Reader::String(node, "id", where, true);
    CheckId(node["id"], Reader::Join(where, "id"), id);
    products_v1::Neuron neuron;
    neuron.set_name(product + "/neurons/" + id);
    // When the fixture gives no type, it is derived from the id.
    neuron.set_type(ParseEnum(node, "type", where, {"RESOURCE", "SERVICE"},
                              products_v1::Neuron::Type_Parse, NeuronTypeFromId(id)));
    neuron.set_state(products_v1::Neuron::ACTIVE);
    Unique(node, where, neuron.name());
    fixture_.neurons.push_back(neuron);
    auto versions = Reader::List(node, "versions", where);
    for (std::size_t i = 0; i < versions.size(); ++i) {
      std::string version_where = Reader::Index(where, "versions", i);
      const YAML::Node& item = versions[i];
      Reader::ExpectMap(item, version_where, {"version", "commit_sha", "proto_commit_sha"});
      std::string number = Reader::String(item, "version", version_where, true);
      // Checked only for its form; the name below uses the text exactly as written.
      if (!ParseVersion(number)) {
        Reader::Fail(item["version"], Reader::Join(version_where, "version"),
                     fmt::format("'{}' is not a version like 1.0.0", number));
      }
      products_v1::NeuronVersion version;
      version.set_name(neuron.name() + "/versions/" + number);
      version.set_version(number);
      version.set_commit_sha(Reader::String(item, "commit_sha", version_where));
      version.set_proto_commit_sha(Reader::String(item, "proto_commit_sha", version_where));
      version.set_state(products_v1::NeuronVersion::ACTIVE);
      Unique(item, version_where, version.name());
      fixture_.neuron_versions.push_back(version);
    }
  }

  void ProtocolBuffer(const YAML::Node& node, const std::string& where, const std::string& org,
                      const std::string& product) {
    Reader::ExpectMap(node, where, {"package", "commit_sha"});
    std::string package = Reader::String(node, "package", where, true);
    auto parsed = ParsePackage(package);
    // The package must belong to the product it is listed under: below org "acme" and product
    // "shop", one that parses to product "blog" is refused. The first test also guards the two
    // that read the parsed value.
    if (!parsed || parsed->org != org || parsed->product != product) {
      Reader::Fail(node["package"], Reader::Join(where, "package"),
                   fmt::format("'{}' is not a package of {}.{} like {}.{}.resources.users.v1",
                               package, org, product, org, product));
    }
    products_v1::ProtocolBuffer buffer;
    // The name comes from the package alone, so listing a package twice is caught by Unique.
    buffer.set_name(ProtocolBufferName(package));
    buffer.set_commit_sha(Reader::String(node, "commit_sha", where));
    buffer.set_state(products_v1::ProtocolBuffer::ACTIVE);
    Unique(node, where, buffer.name());
    fixture_.protocol_buffers.push_back(buffer);
  }

  void Templates(const YAML::Node& node) {
    if (!node.IsDefined() || node.IsNull()) return;
    // Both calls return the same static vector, which is what makes begin and end a valid pair.
    // Returning it by value would break this.
    std::set<std::string> kinds(TemplateKinds().begin(), TemplateKinds().end());
    Reader::ExpectMap(node, "templates", kinds);
    for (const auto& entry : node) {
      // ExpectMap has already shown that each key is a scalar and a known kind.
      std::string kind = entry.first.Scalar();
      std::string where = "templates." + kind;
      auto files = Reader::List(node, kind.c_str(), "templates");
      // Indexing creates the entry even when the list is empty or null, so a kind that is
      // mentioned is present in the map with no files.
      std::vector<TemplateFile>& out = fixture_.templates[kind];
      for (std::size_t i = 0; i < files.size(); ++i) {
        std::string file_where = fmt::format("{}[{}]", where, i);
        Reader::ExpectMap(files[i], file_where, {"name", "path", "content"});
        // Only the name is required; path and content default to empty text. Files keep their
        // order, and their names are not checked for duplicates.
        out.push_back({Reader::String(files[i], "name", file_where, true),
                       Reader::String(files[i], "path", file_where),
                       Reader::String(files[i], "content", file_where)});
      }
    }
  }

  Fixture fixture_;
  // Shared by all kinds of resource, but not by template files.
  std::set<std::string> names_;
};

}  // namespace

const std::vector<std::string>& TemplateKinds() {
  static const std::vector<std::string> kinds = {"define", "proto",     "server",
                                                 "client", "excel",     "console",
                                                 "rshiny", "streamlit", "script_job"};
  return kinds;
}

Result<Fixture> ParseFixture(std::string_view text, const std::string& source) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // The builder is a temporary, so a failure part of the way through discards what was collected
    // and no partial fixture gets out.
    return FixtureBuilder().Build(root);
  } catch (const FixtureProblem& problem) {
    // FixtureProblem does not derive from std::exception and needs its own handler. Its text
    // already carries the line where one is known.
    return Errorf("fixture {}: {}", source, problem.text);
  } catch (const YAML::Exception& e) {
    // Reached for YAML errors such as bad syntax; the line is again counted from 0 in the mark.
    return Errorf("fixture {}: line {}: {}", source, e.mark.line + 1, e.msg);
  }
}

Result<Fixture> LoadFixtureFile(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text) return Errorf("fixture {}: cannot be read", path);
  // The path doubles as the source name shown in errors.
  return ParseFixture(*text, path);
}

std::string_view DemoFixtureText() { return kDemoFixture; }

}  // namespace vyra::emulator
