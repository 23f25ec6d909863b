/*
 * Probes the platform services, the sign-in service and the release bucket over the network and
 * turns each result into a Fact. NetworkFacts describes the services in a table, starts one
 * asynchronous task per probe and collects the facts in the order the tasks were started. A
 * service probe finds its route, opens the channel and then either makes one authenticated call
 * or, without a call or a sign-in, only waits for the connection. The tasks share the context, the
 * factory and the table by reference and only read them, so these must outlive the tasks.
 */
#include <grpcpp/channel.h>

#include <future>
#include <thread>

#include "cmd/status/facts.h"
#include "http/client.h"
#include "platform/clients.h"
#include "updater/update_check.h"

namespace vyra::status {
namespace {

using Clock = std::chrono::steady_clock;
using ChannelOpener = std::function<Result<std::shared_ptr<grpc::Channel>>()>;
// One authenticated call that changes nothing; the error of the call.
using ProbeCall =
    std::function<Error(const Context&, grpc::ChannelInterface&, const platform::CallSettings&)>;

// How often a connection wait looks at the cancellation switch.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

// One row of the table in NetworkFacts. The rows are written as positional lists, so the order of
// the members here must stay in step with them.
struct ServiceProbe {
  std::string name;
  std::string setting;
  std::string address;
  // No command calls the lite generation service; the cycle needs the
  // others.
  bool needed = true;
  // Run inside the probe's own task, so making the client is part of the side-by-side work and its
  // failure becomes that service's fact.
  ChannelOpener open;
  std::string call_name;  // empty: only the connection is tried
  ProbeCall call;
  // Why only the connection is tried, when it is.
  std::string connection_only;
};

template <typename Client>
ChannelOpener ChannelOf(const cmdutil::ClientConstructor<Client>& constructor) {
  // Copies the constructor so that the opener does not depend on the argument's lifetime. An unset
  // constructor becomes an ordinary error, where calling it would throw.
  return [constructor]() -> Result<std::shared_ptr<grpc::Channel>> {
    if (!constructor) return Error::Plain("no client for this service");
    Result<std::shared_ptr<Client>> client = constructor();
    if (!client) return client.error();
    return (*client)->Channel();
  };
}

template <typename Req, typename Resp>
ProbeCall CallOf(const platform::Rpc<Req, Resp>& rpc, Req request) {
  // Fixes the request and hides the request and response types, so that calls of different kinds
  // fit in one table. The response is dropped: a probe only asks whether and how the call was
  // answered.
  return [rpc, request](const Context& ctx, grpc::ChannelInterface& channel,
                        const platform::CallSettings& settings) {
    return platform::Call(ctx, channel, settings, rpc, request).error();
  };
}

// Measured on the steady clock, so setting the system time during a probe does not distort it.
// Part milliseconds are cut off: 1.9 ms gives 1.
long long Milliseconds(Clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// Waits until the connection is up (TLS included), it has failed, `wait`
// has passed or the command is cancelled.
Error WaitConnected(const Context& ctx, grpc::Channel& channel, std::chrono::milliseconds wait) {
  // On the system clock, unlike the latency, because that is the time type gRPC takes for the
  // deadline of WaitForStateChange.
  const auto deadline = std::chrono::system_clock::now() + wait;
  // Passing true asks an idle channel to start connecting; otherwise it would stay idle, as no
  // call is made on it here.
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // gRPC would keep retrying after a transient failure, but a status check takes the first
    // failure as its answer instead of using up the whole wait.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return Error(ErrorKind::kUnreachable, "no connection could be made");
    }
    if (ctx.Cancelled()) return Error(ErrorKind::kCancelled, "cancelled");
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) {
      return Error(ErrorKind::kUnreachable,
                   fmt::format("no connection within {} ms", wait.count()));
    }
    // Wakes on a state change or at the end of a short slice, whichever comes first, so that a
    // cancellation is noticed. With a wait of 250 ms the slices end at about 100, 200 and 250 ms,
    // and the next round reports the timeout.
    channel.WaitForStateChange(state, std::min(deadline, now + kCancelPoll));
    state = channel.GetState(true);
  }
  return {};
}

// Status codes the service gives a call it has let in: the probe names
// nothing that exists, so these show it reached the service as the user.
bool AnsweredAfterSignIn(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
    case StatusCode::kNotFound:
    case StatusCode::kInvalidArgument:
    case StatusCode::kFailedPrecondition:
    case StatusCode::kAlreadyExists:
    case StatusCode::kOutOfRange:
      return true;
    // Refusals, timeouts and lost connections end up here; ProbeService tells them apart
    // afterwards.
    default:
      return false;
  }
}

Fact ProbeService(const Context& ctx, const cmdutil::Factory& factory, const ServiceProbe& probe,
                  std::chrono::milliseconds wait) {
  // The fields start out as if nothing had been reached, and later steps change only what they
  // have shown, so an early return leaves a complete and truthful set.
  Fact fact{probe.name + "_service", probe.name + " service"};
  fact.array = "services";
  const bool from_env = factory.env && factory.env(probe.setting).has_value();
  fact.fields["name"] = probe.name;
  fact.fields["address"] = probe.address;
  fact.fields["setting"] = probe.setting;
  fact.fields["setting_source"] = from_env ? "environment" : "built-in";
  fact.fields["needed"] = probe.needed;
  fact.fields["route"] = "direct";
  fact.fields["call"] = "";
  fact.fields["reachable"] = false;
  fact.fields["authenticated"] = false;
  fact.fields["latency_ms"] = nullptr;
  fact.fields["error"] = "";
  fact.text = fmt::format("{} ({}{})", probe.address, probe.setting, from_env ? "" : ", built-in");
  // A service that no command needs can at worst cause a warning.
  const Verdict failed = probe.needed ? Verdict::kFail : Verdict::kWarn;
  // Records a failure in the verdict, the error field, the text and the hint, but leaves
  // "reachable" alone, so a caller that did get an answer sets that itself. An error that brings
  // its own hint keeps it; otherwise an empty error is passed through WithAddressHint just to
  // obtain the hint about the address and its setting.
  auto fail = [&](const Error& error, std::string what) {
    fact.verdict = failed;
    fact.fields["error"] = error.Text();
    fact.text += fmt::format(": {}: {}", what, error.Text());
    fact.hint = error.Hint().empty()
                    ? http::WithAddressHint(Error::Plain(""), "The " + probe.name + " service",
                                            probe.address, probe.setting)
                          .Hint()
                    : error.Hint();
  };

  // Worked out before the channel is opened, so that a bad proxy setting is reported as such and
  // not as an unreachable service.
  Result<http::ProxyRoute> route = http::RouteForTls(probe.address, factory.env);
  if (!route) {
    fail(route.error(), "no route");
    return fact;
  }
  if (route->via_proxy) {
    fact.fields["route"] = route->Via();
    fact.text += " " + route->Via();
  }
  Result<std::shared_ptr<grpc::Channel>> channel = probe.open();
  if (!channel) {
    fail(channel.error(), "unreachable");
    return fact;
  }

  const std::string token = factory.config->IdentityToken();
  const bool signed_in = cmdutil::HasIdentityToken(token);
  // Started after the channel object exists, so the latency leaves out making the client but
  // includes connecting.
  const Clock::time_point started = Clock::now();
  if (!probe.call || !signed_in) {
    Error error = WaitConnected(ctx, **channel, wait);
    if (error) {
      // Behind a proxy, the route's hint is put on the error first, and `fail` then prefers it to
      // the general one about the address.
      if (route->via_proxy) error = error.WithHint(route->Hint(probe.address));
      fail(error, "unreachable");
      return fact;
    }
    const long long latency = Milliseconds(Clock::now() - started);
    fact.fields["reachable"] = true;
    fact.fields["latency_ms"] = latency;
    fact.text += fmt::format(": reachable in {} ms", latency);
    // The service has a call, but there was no sign-in to make it with. That is a warning, since
    // the connection alone does not show that the service would accept the user.
    if (probe.call) {
      fact.verdict = Verdict::kWarn;
      fact.text += "; calls not tried without a sign-in";
    } else {
      fact.text += "; " + probe.connection_only;
    }
    return fact;
  }

  // A copy, because the token belongs to this call only and the original context is shared with
  // the probes running beside it.
  Context call_ctx = ctx;
  call_ctx.metadata = {{"authorization", "Bearer " + token}};
  platform::CallSettings settings;
  settings.deadline = wait;
  settings.host = probe.address;
  settings.host_setting = probe.setting;
  settings.proxy = *route;
  fact.fields["call"] = probe.call_name;
  const Error error = probe.call(call_ctx, **channel, settings);
  const long long latency = Milliseconds(Clock::now() - started);
  // An error without a status, one that did not come from the service's reply, counts as unknown,
  // and no error at all counts as OK. A "not found" reply therefore passes the next test as a
  // successful probe.
  const StatusCode code = error.IsStatus() || error.WrapsStatus() ? error.code()
                          : error                                 ? StatusCode::kUnknown
                                                                  : StatusCode::kOk;
  if (AnsweredAfterSignIn(code)) {
    fact.fields["reachable"] = true;
    fact.fields["authenticated"] = true;
    fact.fields["latency_ms"] = latency;
    fact.text += fmt::format(": {} answered in {} ms", probe.call_name, latency);
    return fact;
  }
  // A refusal is still an answer: the service is reachable, while "authenticated" stays false.
  if (code == StatusCode::kUnauthenticated || code == StatusCode::kPermissionDenied) {
    fact.fields["reachable"] = true;
    fact.fields["latency_ms"] = latency;
    fail(error, probe.call_name + " refused the sign-in");
    // Must come after `fail`, which sets a hint of its own; here signing in again is the remedy,
    // not checking the address.
    fact.hint = RunHint("vyra login");
    return fact;
  }
  // With a sign-in there was no separate wait for the connection, so a connection that failed
  // shows up here as the status of the call.
  fail(error, code == StatusCode::kDeadlineExceeded ? "no answer to " + probe.call_name
              : code == StatusCode::kUnavailable    ? std::string("unreachable")
                                                    : probe.call_name + " failed");
  return fact;
}

// An answer of any status shows the address takes HTTPS requests.
Fact ProbeSignInService(const Context& ctx, const cmdutil::Factory& factory,
                        std::chrono::milliseconds wait) {
  Fact fact{"sign_in_service", "sign-in service"};
  const std::string& base = factory.endpoints.google_token_url;
  fact.fields["address"] = base;
  fact.fields["setting"] = "VYRA_GOOGLE_TOKEN_URL";
  fact.fields["reachable"] = false;
  fact.fields["latency_ms"] = nullptr;
  fact.fields["error"] = "";
  fact.text = base + " (VYRA_GOOGLE_TOKEN_URL)";
  http::Request request;
  // Only the URL is filled in and no credentials are added, so the service may well reject the
  // request; that is enough, since the status of the answer is not examined.
  request.url = base + "/token";
  http::ClientOptions options;
  options.ca_file = factory.endpoints.ca_file;
  options.env = factory.env;
  // Both limits are the probe's wait, so neither a single step nor the whole exchange is given
  // more time than that.
  options.io_timeout = wait;
  options.overall_timeout = wait;
  options.max_body_bytes = std::size_t{64} * 1024;
  const Clock::time_point started = Clock::now();
  Result<http::Response> response = http::Send(ctx, request, options);
  const long long latency = Milliseconds(Clock::now() - started);
  if (!response) {
    const Error error = http::WithAddressHint(response.error(), "The sign-in service", request.url,
                                              "VYRA_GOOGLE_TOKEN_URL");
    fact.verdict = Verdict::kFail;
    fact.fields["error"] = error.Text();
    fact.text += ": unreachable: " + error.Text();
    fact.hint = error.Hint();
    return fact;
  }
  fact.fields["reachable"] = true;
  fact.fields["latency_ms"] = latency;
  fact.text += fmt::format(": reachable in {} ms", latency);
  return fact;
}

// The listing the update check reads; nothing is downloaded or stored.
Fact ProbeReleaseBucket(const Context& ctx, const cmdutil::Factory& factory,
                        std::chrono::milliseconds wait) {
  Fact fact{"release_bucket", "release bucket"};
  const settings::BuildSettings& build = factory.endpoints;
  fact.fields["address"] = build.storage_api_url;
  fact.fields["bucket"] = build.release_bucket;
  fact.fields["setting"] = "VYRA_STORAGE_API_URL";
  fact.fields["reachable"] = false;
  fact.fields["latency_ms"] = nullptr;
  fact.fields["error"] = "";
  fact.text = fmt::format("{} bucket {} (VYRA_STORAGE_API_URL, VYRA_RELEASE_BUCKET)",
                          build.storage_api_url, build.release_bucket);
  updater::BucketSettings bucket;
  bucket.api_url = build.storage_api_url;
  bucket.download_url = build.storage_download_url;
  bucket.bucket = build.release_bucket;
  bucket.http.ca_file = build.ca_file;
  bucket.http.env = factory.env;
  bucket.http.io_timeout = wait;
  bucket.http.overall_timeout = wait;
  // Uses the same checker as the update check, with this build's version and platform, so the
  // probe exercises the same listing. The version it finds is not used, only whether the listing
  // worked.
  updater::UpdateChecker checker(build.version, updater::RunningPlatform(), bucket);
  const Clock::time_point started = Clock::now();
  Result<updater::VersionFound> listed = checker.CheckForUpdates(ctx);
  const long long latency = Milliseconds(Clock::now() - started);
  if (!listed) {
    // Updates wait; the define, build and deploy cycle does not need them.
    fact.verdict = Verdict::kWarn;
    fact.fields["error"] = listed.error().Text();
    fact.text += ": unreachable: " + listed.error().Text();
    return fact;
  }
  fact.fields["reachable"] = true;
  fact.fields["latency_ms"] = latency;
  fact.text += fmt::format(": listed in {} ms", latency);
  return fact;
}

}  // namespace

std::vector<Fact> NetworkFacts(const Context& ctx, const cmdutil::Factory& factory,
                               std::chrono::milliseconds wait) {
  const settings::BuildSettings& build = factory.endpoints;
  platform::products_v1::ListOrganisationsRequest organisations;
  // One entry with only its name is enough to show that the call is let in, and it keeps the reply
  // small.
  organisations.set_page_size(1);
  organisations.mutable_read_mask()->add_paths("name");
  // A name no operation has: the service looks it up and says so.
  platform::longrunning::GetOperationRequest operation;
  operation.set_name("operations/vyra-status-probe");
  // The rows set the order of the service facts. This vector must not change while the tasks run,
  // as they hold references to its elements. It is declared before the futures, so it is destroyed
  // after them, and a future from std::async waits for its task when destroyed, even if an
  // exception leaves this function early.
  const std::vector<ServiceProbe> probes = {
      {"dbd", "VYRA_DBD_HOST", build.dbd_host, true, ChannelOf(factory.dbd_client), "GetOperation",
       CallOf(platform::rpc::kDbdGetOperation, operation)},
      {"products", "VYRA_PRODUCTS_HOST", build.products_host, true,
       ChannelOf(factory.products_client), "ListOrganisations",
       CallOf(platform::rpc::kListOrganisations, organisations)},
      {"gen",
       "VYRA_GEN_HOST",
       build.gen_host,
       true,
       ChannelOf(factory.gen_client),
       "",
       {},
       "its one call deploys documentation, so only the connection is tried"},
      {"genlite",
       "VYRA_GENLITE_HOST",
       build.genlite_host,
       false,
       ChannelOf(factory.gen_lite_client),
       "",
       {},
       "no command calls it, so only the connection is tried"},
      {"templates", "VYRA_TEMPLATES_HOST", build.templates_host, true,
       ChannelOf(factory.templates_client), "GenerateProtoKickstarter",
       CallOf(platform::rpc::kGenerateProtoKickstarter,
              platform::templates_v1::GenerateProtoKickstarterRequest())},
  };

  // Side by side, so that the slowest check alone sets how long this takes.
  std::vector<std::future<Fact>> pending;
  // One place for each row, plus the sign-in service and the release bucket: 5 + 2 = 7.
  pending.reserve(std::size(probes) + 2);
  for (const ServiceProbe& probe : probes) {
    // The launch policy is needed: by default the library may put a task off until get() is
    // called, and the probes would then run one after another.
    pending.push_back(std::async(std::launch::async, [&ctx, &factory, &probe, wait] {
      return ProbeService(ctx, factory, probe, wait);
    }));
  }
  pending.push_back(std::async(std::launch::async, [&ctx, &factory, wait] {
    return ProbeSignInService(ctx, factory, wait);
  }));
  pending.push_back(std::async(std::launch::async, [&ctx, &factory, wait] {
    return ProbeReleaseBucket(ctx, factory, wait);
  }));
  std::vector<Fact> facts;
  facts.reserve(pending.size());
  // get() waits for each task in the order it was started, so the order of the facts does not
  // depend on which probe finishes first. An exception thrown in a task is thrown again here.
  for (auto& fact : pending) facts.push_back(fact.get());
  return facts;
}

}  // namespace vyra::status
