/*
 * Deploys to several targets at the same time, with one thread and one display line for each, and
 * blocks until all have ended. RunDeployWorkers adds the lines, starts the display and the
 * threads, joins them and then tallies the outcomes. Each thread runs DeployWorker, which starts a
 * platform operation and polls it to its end, passing progress to its line. Failures come back as
 * a count, but a cancelled deploy turns the whole result into an error.
 */
#include "cmd/deploy/workers.h"

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/multi_spinner.h"
#include "util/text.h"

namespace vyra::deploy {
namespace {

namespace dbd_v1 = platform::dbd_v1;

// Cancelled is kept apart from failed because failures are counted, while cancelled deploys are
// gathered by project id into one error.
enum class Outcome { kDeployed, kFailed, kCancelled };

// One deployment's deploy, on its own thread and its own display line, which
// ends with the outcome set in `outcome`. A deploy the cancellation ended
// leaves its line unmarked; the caller reports every such deploy in one error.
void DeployWorker(const Context& ctx, const DeployWorkersOptions& options,
                  const DeployTarget& target, console::MultiSpinner& display, std::size_t line,
                  Outcome& outcome) {
  // Asks the context and not the error, so whatever error arrives after cancellation is recorded
  // as cancelled.
  auto fail = [&](const Error& error) {
    if (ctx.Cancelled()) {
      outcome = Outcome::kCancelled;
      return;
    }
    outcome = Outcome::kFailed;
    display.Fail(line, error.Text());
  };
  const auto& deployment = target.deployment;
  display.UpdateText(line, "Initialising deployment for " + options.package + " (v" +
                               options.version + ") to " +
                               PrintablePeerText(deployment.display_name()) + " (" +
                               deployment.google_project_id() + ")");
  dbd_v1::RunDeployRequest request;
  request.set_proto_package(options.package);
  request.set_product_deployment(deployment.name());
  request.set_validate_only(options.dry);
  request.set_version(options.version);
  request.set_terraform_tfvars(target.tfvars);
  auto started = options.dbd_client->RunDeploy(ctx, request);
  if (!started) {
    fail(started.error());
    return;
  }
  auto finished =
      platform::WaitOperation(ctx, *started, *options.dbd_client,
                              platform::ReadProgress<dbd_v1::RunDeployMetadata>(
                                  "deployment",
                                  [&display, line](const dbd_v1::RunDeployMetadata& progress) {
                                    display.UpdateText(line, PrintablePeerText(progress.message()));
                                  }),
                              options.timing);
  if (!finished) {
    fail(finished.error());
    return;
  }
  dbd_v1::RunDeployResponse response;
  // Does not go through `fail`: the operation has already finished, so an unreadable answer is a
  // failure even if the context was cancelled meanwhile.
  if (Error unreadable = platform::ReadAnswer(*finished, response, "deployment")) {
    outcome = Outcome::kFailed;
    display.Fail(line, unreadable.Text());
    return;
  }
  outcome = Outcome::kDeployed;
  // Reads the line's current text back, so the last progress message stays visible beside the
  // success mark.
  display.Success(line, display.Text(line));
}

}  // namespace

Result<std::size_t> RunDeployWorkers(const Context& ctx, const DeployWorkersOptions& options,
                                     const std::vector<DeployTarget>& targets) {
  console::MultiSpinner display(*options.console);
  std::vector<std::size_t> lines;
  for (const DeployTarget& target : targets) {
    lines.push_back(display.AddLine("Reading variable definition file for deployment " +
                                    PrintablePeerText(target.deployment.display_name())));
  }
  display.Start();
  std::vector<std::thread> workers;
  workers.reserve(targets.size());
  // One outcome a worker, each written by its own thread and read after the
  // joins.
  std::vector<Outcome> outcomes(targets.size(), Outcome::kFailed);
  // Threads copy their arguments unless wrapped, so the references are passed with std::ref and
  // std::cref. They stay valid because everything they refer to outlives the joins, and `outcomes`
  // has its full size before the first thread starts.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    workers.emplace_back(DeployWorker, std::cref(ctx), std::cref(options), std::cref(targets[i]),
                         std::ref(display), lines[i], std::ref(outcomes[i]));
  }
  // Joining before Stop means no worker can still be updating a line when the display ends.
  for (auto& worker : workers) worker.join();
  display.Stop();

  std::string unfinished;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (outcomes[i] == Outcome::kFailed) ++failed;
    if (outcomes[i] != Outcome::kCancelled) continue;
    if (!unfinished.empty()) unfinished += ", ";
    unfinished += targets[i].deployment.google_project_id();
  }
  // Without cancellations the count is returned, 0 when all succeeded or there were no targets. If
  // one deploy failed and another was cancelled, the error names only the cancelled one and the
  // count is dropped.
  if (unfinished.empty()) return failed;
  return Errorf(ErrorKind::kCancelled, "deploying to {}: cancelled", unfinished);
}

}  // namespace vyra::deploy
