/*
 * Derives ids, platform resource names, workspace folders and console links from a dotted path
 * such as acme.pr.resources-users-v1. The New...Arg functions check the number of dots before
 * building a namer, and the getters then cut out the parts they need. A namer built directly from
 * a longer path reads only its leading parts, which is how a Neuron hands its own path to an
 * Organisation or Product.
 */
#include "resource/namer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace vyra::resource {
namespace {

constexpr std::string_view kPathSeparator = "/";

// The n-th (from 1) dot-separated part of a path; "" when it has fewer.
std::string Part(const std::string& path, int n) {
  // For "acme.pr.resources-users-v1" and n = 2, start moves past the first dot to 5, the next dot
  // is at 7, and the result is "pr". For the last part no dot follows, and npos as the length
  // takes the rest.
  std::size_t start = 0;
  for (int i = 1; i < n; ++i) {
    auto dot = path.find('.', start);
    if (dot == std::string::npos) return {};
    start = dot + 1;
  }
  auto end = path.find('.', start);
  return path.substr(start, end == std::string::npos ? end : end - start);
}

// Lower-cases the other characters as well. The cast to unsigned char is needed because tolower is
// undefined for negative values.
std::string ReplaceHyphens(std::string text, std::string_view with) {
  std::string out;
  for (char c : text) {
    if (c == '-') {
      out += with;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

long DotCount(const std::string& path) { return std::count(path.begin(), path.end(), '.'); }

std::vector<std::string> Concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

std::string JoinPath(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    // A piece already ending in a slash gets no second one: {"/home/a/", "b"} gives "/home/a/b".
    if (!out.empty() && out.back() != '/') out += '/';
    out += piece;
  }
  return out;
}

bool DirExists(const std::string& path) {
  struct stat status {};
  // stat follows symbolic links, and any failure, a denied permission included, counts as not
  // existing.
  return stat(path.c_str(), &status) == 0;
}

std::string Organisation::GetId() const { return Part(path_, 1); }

std::string Organisation::GetName() const { return "organisations/" + GetId(); }

std::string Organisation::GetDir(std::string_view kind, const std::vector<std::string>& sub) const {
  return JoinPath(Concat({workspace_.root_dir, GetId(), std::string(kind)}, sub));
}

std::string Product::GetId() const { return Part(path_, 2); }

std::string Product::GetName() const {
  return "organisations/" + Part(path_, 1) + "/products/" + GetId();
}

std::string Product::GetDir(std::string_view kind, const std::vector<std::string>& sub) const {
  const std::string org = Part(path_, 1);
  if (kind == "build") return JoinPath({workspace_.root_dir, org, "build", GetId()});
  // The organisation appears twice: acme.pr gives <root>/acme/define/acme/pr, the second acme
  // lying inside the definitions repository.
  if (kind == "define") {
    return JoinPath(Concat({workspace_.root_dir, org, "define", org, GetId()}, sub));
  }
  return JoinPath(Concat({workspace_.root_dir, org, std::string(kind), GetId()}, sub));
}

std::string Neuron::GetId(std::string_view separator) const {
  std::string id = Part(path_, 3);
  // Other separators return the part untouched, with its hyphens and letter case.
  if (separator == "." || separator == kPathSeparator) return ReplaceHyphens(id, separator);
  return id;
}

Proto Neuron::GetProto() const { return {workspace_, path_}; }

std::string Neuron::GetName() const {
  return "organisations/" + Part(path_, 1) + "/products/" + Part(path_, 2) + "/neurons/" +
         Part(path_, 3);
}

std::string Neuron::GetDir(std::string_view kind, const std::vector<std::string>& sub) const {
  const std::string org = Part(path_, 1);
  const std::string id = GetId(kPathSeparator);
  if (kind == "define") {
    // The id has become several folders by now, so acme.pr.resources-users-v1 ends in
    // define/acme/pr/resources/users/v1.
    return JoinPath(Concat({workspace_.root_dir, org, "define", org, Part(path_, 2), id}, sub));
  }
  return JoinPath(Concat({workspace_.root_dir, org, std::string(kind), Part(path_, 2), id}, sub));
}

std::string Neuron::GetConsoleUri(std::string_view kind) const {
  std::string_view page;
  std::string_view area;
  if (kind == "build") {
    area = "build", page = "overview";
  } else if (kind == "define") {
    area = "define", page = "overview";
  } else if (kind == "deploy") {
    area = "deploy", page = "overview";
  } else if (kind == "build-artifacts") {
    // Artifacts are a page of the define area, so kind and area differ here.
    area = "define", page = "artifacts";
  } else {
    return {};
  }
  // Links keep the hyphenated part, unlike folders:
  // <console>/define/acme/pr/resources-users-v1/artifacts.
  return fmt::format("{}/{}/{}/{}/{}/{}", workspace_.console_url, area, Part(path_, 1),
                     Part(path_, 2), Part(path_, 3), page);
}

std::string Proto::GetPackage() const {
  return ReplaceHyphens(Part(path_, 1) + "." + Part(path_, 2) + "." + Part(path_, 3), ".");
}

std::string Proto::GetName() const { return "protocolBuffers/" + GetPackage(); }

Result<Organisation> NewOrgArg(const Workspace& workspace, const std::string& path) {
  if (DotCount(path) != 0) return Errorf(ErrorKind::kInvalidArgument, "invalid argument");
  return Organisation(workspace, path);
}

Result<Product> NewProductArg(const Workspace& workspace, const std::string& path) {
  if (DotCount(path) != 1) return Errorf(ErrorKind::kInvalidArgument, "invalid argument");
  return Product(workspace, path);
}

Result<Neuron> NewNeuronArg(const Workspace& workspace, const std::string& path) {
  if (DotCount(path) != 2) return Errorf(ErrorKind::kInvalidArgument, "invalid argument");
  return Neuron(workspace, path);
}

Result<Proto> NewProtoArg(const Workspace& workspace, const std::string& path) {
  // The hyphen form is expected. The package form acme.pr.resources.users.v1 has four dots and is
  // refused.
  if (DotCount(path) != 2)
    return Errorf(ErrorKind::kInvalidArgument, "invalid proto package argument");
  return Proto(workspace, path);
}

std::string NewSourceRepoSshUrl(std::string_view ssh_host, std::string_view project,
                                std::string_view repository, std::string_view email) {
  return fmt::format("ssh://{}@{}:2022/p/{}/r/{}", email, ssh_host, project, repository);
}

}  // namespace vyra::resource
