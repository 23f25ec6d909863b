#ifndef VYRA_RESOURCE_NAMER_H_
#define VYRA_RESOURCE_NAMER_H_

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vyra::resource {

// Where the workspace lives and which console the links point at; every
// namer carries a copy.
struct Workspace {
  std::string root_dir;     // home directory joined with the workspace root name
  std::string console_url;  // the platform console base address
};

// Joins path pieces with "/", leaving out empty pieces.
std::string JoinPath(const std::vector<std::string>& pieces);

// True when something (file or directory) exists at `path`.
bool DirExists(const std::string& path);

class Organisation;
class Product;
class Neuron;
class Proto;

// Names derived from the first one, two or three dot-separated parts of a
// resource path. Constructors check the number of dots; methods are pure text
// operations and never look at the disk.
class Organisation {
 public:
  Organisation(Workspace workspace, std::string path)
      : workspace_(std::move(workspace)), path_(std::move(path)) {}
  std::string GetId() const;
  std::string GetName() const;
  std::string GetDir(std::string_view kind, const std::vector<std::string>& sub = {}) const;
  const std::string& Path() const { return path_; }

 private:
  Workspace workspace_;
  std::string path_;
};

class Product {
 public:
  Product(Workspace workspace, std::string path)
      : workspace_(std::move(workspace)), path_(std::move(path)) {}
  std::string GetId() const;
  Organisation GetOrg() const { return {workspace_, path_}; }
  std::string GetName() const;
  // "build" gives the product's build repository (sub is ignored); "define"
  // its definitions inside the organisation's definitions repository.
  std::string GetDir(std::string_view kind, const std::vector<std::string>& sub = {}) const;
  const std::string& Path() const { return path_; }

 private:
  Workspace workspace_;
  std::string path_;
};

class Neuron {
 public:
  Neuron(Workspace workspace, std::string path)
      : workspace_(std::move(workspace)), path_(std::move(path)) {}
  // The microservice part (resources-users-v1): with "." its dotted lower-case
  // form, with "/" one directory per hyphen-separated piece, otherwise as is.
  std::string GetId(std::string_view separator) const;
  Organisation GetOrg() const { return {workspace_, path_}; }
  Product GetProduct() const { return {workspace_, path_}; }
  Proto GetProto() const;
  std::string GetName() const;
  std::string GetDir(std::string_view kind, const std::vector<std::string>& sub = {}) const;
  // The platform console page of the given kind, or "" for an unknown kind.
  std::string GetConsoleUri(std::string_view kind) const;
  const std::string& Path() const { return path_; }
  // The workspace root the folders are under.
  const std::string& RootDir() const { return workspace_.root_dir; }

 private:
  Workspace workspace_;
  std::string path_;
};

class Proto {
 public:
  Proto(Workspace workspace, std::string path)
      : workspace_(std::move(workspace)), path_(std::move(path)) {}
  // acme.pr.resources-users-v1 gives acme.pr.resources.users.v1.
  std::string GetPackage() const;
  std::string GetName() const;
  Neuron GetNeuron() const { return {workspace_, path_}; }
  Organisation GetOrg() const { return {workspace_, path_}; }
  Product GetProduct() const { return {workspace_, path_}; }
  std::string GetDir(std::string_view kind, const std::vector<std::string>& sub = {}) const {
    return GetNeuron().GetDir(kind, sub);
  }
  std::string GetConsoleUri(std::string_view kind) const { return GetNeuron().GetConsoleUri(kind); }
  const std::string& Path() const { return path_; }

 private:
  Workspace workspace_;
  std::string path_;
};

Result<Organisation> NewOrgArg(const Workspace& workspace, const std::string& path);
Result<Product> NewProductArg(const Workspace& workspace, const std::string& path);
Result<Neuron> NewNeuronArg(const Workspace& workspace, const std::string& path);
Result<Proto> NewProtoArg(const Workspace& workspace, const std::string& path);

// ssh://<email>@<host>:2022/p/<project>/r/<repository>
std::string NewSourceRepoSshUrl(std::string_view ssh_host, std::string_view project,
                                std::string_view repository, std::string_view email);

}  // namespace vyra::resource

#endif  // VYRA_RESOURCE_NAMER_H_
