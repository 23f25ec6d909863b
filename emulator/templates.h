#ifndef VYRA_EMULATOR_TEMPLATES_H_
#define VYRA_EMULATOR_TEMPLATES_H_

// Files the platform hands back for a definition: the starter files of a
// first RunDefine and the kickstarters of the templates service.

#include <map>
#include <string>
#include <vector>

#include "emulator/fixture.h"

namespace vyra::emulator {

// Placeholders filled into template content: "package", "language" and any
// the caller adds; "name" and "service" are derived from the package.
using TemplateVars = std::map<std::string, std::string>;

// The files of template `kind` (one of TemplateKinds()) for `vars`, taken from
// `overrides` when it has that kind and from the built-in set otherwise.
std::vector<TemplateFile> RenderTemplate(
    const std::string& kind, TemplateVars vars,
    const std::map<std::string, std::vector<TemplateFile>>& overrides);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_TEMPLATES_H_
