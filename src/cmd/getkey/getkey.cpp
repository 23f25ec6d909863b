/*
 * Creates a service account key for each chosen deployment of one product and saves it as a file
 * in the product's build folder. The command callback resolves the argument to a product and fills
 * GetKeyOptions. RunGetKey then checks the product, lists its deployments, lets the deploy
 * selection choose among them and handles the choices one after another. For each it requests a
 * key, writes the file, keeps that file out of git and prints the environment variable to set. The
 * order matters: a project id is checked before a key is requested, since it becomes part of the
 * file name.
 */
#include "cmd/getkey/getkey.h"

#include <filesystem>

#include "console/spinner.h"
#include "files/writer.h"
#include "git/repo.h"
#include "resource/path.h"
#include "resource/workspace.h"
#include "util/text.h"

namespace vyra::getkey {

namespace products_v1 = platform::products_v1;

namespace {

// A key file inside a git work tree is one `git add .` away from a commit:
// its name goes into the repository's exclude file, and the user is told.
void KeepKeyOutOfGit(console::Console& console, const std::string& key_path,
                     const std::string& file_name) {
  // Runs after the key has been written, so a failure here is reported as a warning and does not
  // undo or fail the command.
  auto excluded = git::KeepOutOfCommits(key_path);
  if (!excluded) {
    console.Warning().Printfln("Could not keep {} out of git: {}", file_name,
                               excluded.error().Text());
    return;
  }
  switch (excluded->outcome) {
    case git::ExcludeResult::Outcome::kAdded:
      console.Info().Printfln("Added {} to {} so git does not commit it.", file_name,
                              excluded->exclude_file);
      break;
    // An exclude entry has no effect on a file that git already tracks, so the user has to take it
    // out of the index.
    case git::ExcludeResult::Outcome::kTracked:
      console.Warning().Printfln(
          "{} is tracked by the git repository at {}: git will commit the new key unless you "
          "remove the file from the index (git rm --cached).",
          file_name, excluded->work_tree);
      break;
    // Nothing was changed and there is nothing for the user to do, so both outcomes stay silent.
    case git::ExcludeResult::Outcome::kNoWorkTree:
    case git::ExcludeResult::Outcome::kAlreadyListed:
      break;
  }
}

}  // namespace

// Needs product, console and products_client to be set. An error in generating or writing a key
// stops the loop at once; key files written for earlier deployments stay on disk.
Error RunGetKey(const Context& ctx, const GetKeyOptions& options) {
  console::Console& console = *options.console;
  const resource::Product& product = *options.product;
  const std::string org_product = product.GetOrg().GetId() + "." + product.GetId();
  const std::string name = product.GetName();
  const std::string build_dir = product.GetDir("build");

  console::Spinner spinner(console);
  spinner.Start("Validating parameters for " + org_product);
  products_v1::GetProductRequest lookup;
  lookup.set_name(name);
  // Checks that the product exists before its deployments are listed, so a mistyped name gets
  // advice of its own instead of a listing error.
  auto found = options.products_client->GetProduct(ctx, lookup);
  if (!found) {
    if (found.error().code() == StatusCode::kNotFound) {
      return Error::Wrap(found.error(),
                         name + " not found: please verify you have selected the correct product");
    }
    return found.error();
  }
  console.DebugPrinter().Printf("GetProduct:\n{}\n", found->DebugString());

  products_v1::ListProductDeploymentsRequest list;
  list.set_parent(name);
  auto listed = options.products_client->ListProductDeployments(ctx, list);
  if (!listed) {
    console.DebugPrinter().Println("ListProductDeployments error: " + listed.error().Text());
    return Errorf("could not get a list of product deployments: {}", listed.error().Text());
  }
  // Ends the spinner's line before the selection starts, which may print a table and wait for an
  // answer.
  spinner.Success("Validated parameters!");

  deploy::SelectionOptions selection;
  // The selection borrows a plain pointer; the shared pointer in options keeps the client alive
  // during the call.
  selection.products_client = options.products_client.get();
  selection.ops_client = options.operations_client;
  selection.console = &console;
  selection.timing = options.create_timing;
  // An empty list makes the selection ask the user, while names given with the flag are used
  // without a question.
  selection.named = options.deployments;
  auto chosen = deploy::SelectProductDeployments(
      ctx, name, selection,
      {listed->product_deployments().begin(), listed->product_deployments().end()});
  if (!chosen) return chosen.error();

  files::Parser writer = files::New(build_dir);
  // The file name depends only on the project, so a later run for the same deployment meets its
  // earlier file, and the new key has to replace it.
  writer.SetOverwrite(true);
  for (const auto& deployment : *chosen) {
    const std::string& project = deployment.google_project_id();
    // The identifier becomes the key file's name.
    if (!deploy::IsProjectId(project)) {
      console.Warning().Printfln(
          "No key for deployment {}: its project identifier \"{}\" is not a valid project id",
          PrintablePeerText(deployment.display_name()), PrintablePeerText(project));
      continue;
    }
    console::Spinner key_spinner(console);
    key_spinner.Start("Validating parameters for " + org_product);
    key_spinner.UpdateText("Generating key for " + project + "... ");
    console.DebugPrinter().Printf(
        "Making hit to GenerateProductDeploymentServiceAccountKey for:\n{}\n", deployment.name());
    products_v1::GenerateProductDeploymentServiceAccountKeyRequest request;
    request.set_product_deployment(deployment.name());
    auto generated =
        options.products_client->GenerateProductDeploymentServiceAccountKey(ctx, request);
    if (!generated) return generated.error();
    // The project acme-dev gives "key-acme-dev.json", so deployments in different projects do not
    // overwrite each other's keys.
    const std::string file_name = "key-" + project + ".json";
    // The key is written as received and never shown.
    const std::string& key = generated->service_account_key().private_key_data();
    // The writer gets a pointer into the reply, which lives until the end of this loop pass.
    if (Error error = writer.Generate(file_name, &key)) return error;
    key_spinner.Success("Retrieved Token: " + options.service_account_name + "@" + project + "." +
                        options.service_account_domain + "\nSaved at: " + build_dir + "\n");
    // Takes a relative build folder from the current directory and removes "." and ".." by text
    // alone: "./pr/build" run from /work gives /work/pr/build/key-acme-dev.json.
    const std::string key_path =
        (std::filesystem::absolute(build_dir) / file_name).lexically_normal().string();
    KeepKeyOutOfGit(console, key_path, file_name);
    // The variable names the file by its absolute path: it works from any
    // folder the IDE runs in.
    console.Hint().Print(
        "In your IDE, ensure that you have the following environmental variable "
        "set:\nGOOGLE_APPLICATION_CREDENTIALS=" +
        key_path + "\n");
  }
  // Stands after the loop so that it is printed once and not again for each key.
  console.Info().Println(
      "The keys expire after 7 days.\n If you suddenly experience 4xx errors, try to regenerate "
      "security keys ");
  return {};
}

cmdutil::Command NewCmdGetKey(cmdutil::Factory& factory) {
  cmdutil::Command command;
  command.use = "getkey";
  command.short_help = "Generates a service account key for a specific product.";
  command.long_help =
      "Generates a new JWT that is added to your product repo for use with cloud resources.";
  command.example = "vyra get play\nvyra get play.me";
  command.args = cmdutil::ArgsRule::Exactly(1);
  // The flag entry below holds only a plain pointer to this vector. The run callback captures the
  // shared pointer and so keeps the vector alive as long as the command can run.
  auto deployments = std::make_shared<std::vector<std::string>>();
  command.flags = {
      {"deployment", "",
       "Generate keys for these deployments without asking: a display name, project id or index "
       "as the table shows it; repeat the flag or separate them with commas.",
       nullptr, nullptr, deployments.get()},
  };
  command.complete_args = [&factory](const std::vector<std::string>&) {
    return resource::ListWorkspaceResources(factory.workspace.root_dir, true, true);
  };
  // The factory is held by reference and must outlive the command, while the flag values are read
  // when the command runs and not when it is built.
  command.run = [&factory, deployments](const Context& ctx,
                                        const std::vector<std::string>& args) -> Error {
    auto parsed = resource::ParsePath(args.front());
    if (!parsed) return parsed.error();
    auto products = cmdutil::OpenClient(factory.products_client);
    if (!products) return products.error();
    GetKeyOptions options;
    switch (parsed->Type()) {
      // A microservice has no key of its own here: it stands for the product that contains it.
      case resource::ResourceType::kNeuron: {
        auto neuron = resource::NewNeuronArg(factory.workspace, parsed->Path());
        if (!neuron) return neuron.error();
        options.product = neuron->GetProduct();
        break;
      }
      case resource::ResourceType::kProduct: {
        auto product = resource::NewProductArg(factory.workspace, parsed->Path());
        if (!product) return product.error();
        options.product = *product;
        break;
      }
      default:
        factory.console->DebugPrinter().Println("invalid type: " + std::string(parsed->TypeName()));
        return Errorf(
            "cannot generate a key for the specified resource. Ensure that you specify a valid "
            "product.");
    }
    options.products_client = *products;
    // The products client also serves as the operations client. This plain pointer stays valid
    // because products_client, set just above, shares ownership of the same object.
    options.operations_client = products->get();
    options.console = factory.console;
    options.service_account_name = factory.endpoints.service_account_name;
    options.service_account_domain = factory.endpoints.service_account_domain;
    options.deployments = *deployments;
    return RunGetKey(ctx, options);
  };
  return command;
}

}  // namespace vyra::getkey
