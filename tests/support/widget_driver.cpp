// Runs one console widget on the process's own terminal, for the tests that
// drive it through tmux:
//
//   widget_driver one [--rows N] OPTION...
//   widget_driver many [--rows N] [--chosen I,J,...] OPTION...
//   widget_driver spinners
//
// A list prints "chosen: " and the chosen indices (in the order chosen)
// when it ends, or its error; the status is 1 after an error.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "console/console.h"
#include "console/multi_spinner.h"
#include "console/select.h"
#include "util/environment.h"

namespace {

using vyra::console::Console;

int Usage(Console& console) {
  console.Error().Println("usage: widget_driver one|many [--rows N] [--chosen I,J] OPTION...");
  console.Error().Println("       widget_driver spinners");
  return 2;
}

std::vector<std::size_t> Indices(const std::string& text) {
  std::vector<std::size_t> indices;
  for (std::size_t start = 0; start <= text.size();) {
    const auto comma = text.find(',', start);
    indices.push_back(std::stoul(text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return indices;
}

int Report(Console& console, const vyra::Result<std::vector<std::size_t>>& chosen) {
  if (!chosen.ok()) {
    console.Write(fmt::format("error: {}\n", chosen.error().Text()));
    return 1;
  }
  std::string text = "chosen: ";
  for (std::size_t i = 0; i < chosen->size(); ++i) {
    text += fmt::format("{}{}", i > 0 ? "," : "", (*chosen)[i]);
  }
  console.Write(text + "\n");
  return 0;
}

// Three jobs on three lines, whose texts change several times a second, a
// message printed above them half way, and final lines of both kinds.
int Spinners(Console& console) {
  using namespace std::chrono_literals;
  vyra::console::MultiSpinner spinners(console);
  std::vector<std::size_t> lines;
  for (int job = 0; job < 3; ++job) lines.push_back(spinners.AddLine(fmt::format("job {}", job)));
  spinners.Start();
  std::vector<std::thread> workers;
  for (int job = 0; job < 3; ++job) {
    workers.emplace_back([&, job] {
      for (int step = 1; step <= 6; ++step) {
        std::this_thread::sleep_for(150ms);
        spinners.UpdateText(lines[job], fmt::format("job {} step {}", job, step));
      }
      if (job == 1) {
        spinners.Fail(lines[job], fmt::format("job {} failed", job));
      } else {
        spinners.Success(lines[job], fmt::format("job {} finished", job));
      }
    });
  }
  std::this_thread::sleep_for(450ms);
  console.Info().Println("halfway");
  for (std::thread& worker : workers) worker.join();
  spinners.Stop();
  console.Write("spinners: done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto console = Console::ForProcess(vyra::ProcessEnvironment());
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage(*console);
  const std::string mode = args.front();
  if (mode == "spinners") return Spinners(*console);
  if (mode != "one" && mode != "many") return Usage(*console);

  vyra::console::SelectOptions options;
  options.question = mode == "one" ? "Pick one:" : "Pick some:";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--rows" && i + 1 < args.size()) {
      options.max_rows = std::stoul(args[++i]);
    } else if (args[i] == "--chosen" && i + 1 < args.size()) {
      options.chosen_in_advance = Indices(args[++i]);
    } else {
      options.options.push_back(args[i]);
    }
  }
  if (mode == "many") return Report(*console, SelectMany(*console, options));
  vyra::Result<std::size_t> chosen = SelectOne(*console, options);
  if (!chosen.ok()) return Report(*console, chosen.error());
  return Report(*console, std::vector<std::size_t>{*chosen});
}
